// orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/models.hpp: the
// vocabulary the hybrid video captioner, its flows and its presets share.
//   auto ctx = std::make_shared<FlowContext>(logger);
//   ctx->image_captioner = captioner;
//   ctx->processor_factories[std::string(UTILITY_FRAME_SAMPLER)] = [] { return make_sampler(); };
//   ToolkitPtr sampler = ctx->get_processor(UTILITY_FRAME_SAMPLER);   // built once, then kept (none too)
// Pipeline modes and preset names are string enumerations (to_string / from_string); a mode is keyed by
// its text everywhere, so a member and its value select the same flow. The processor cache of a context is
// shared with the captioner that owns it and safe to use from several threads: each processor is built at
// most once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/schema/multimodal.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/schema/caption.hpp"

namespace orva_multimodal::media_toolkit::segmenter {
class BaseSegmenter;
}
namespace orva_multimodal::media_toolkit::keyframe_extractor {
class BaseKeyframeExtractor;
}
namespace orva_multimodal::modality_converter::audio_to_text {
class BaseAudioToText;
}
namespace orva_multimodal::modality_converter::image_to_text::image_to_caption {
class BaseImageToCaption;
}
namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {
class BaseVideoToCaption;
}

namespace orva_multimodal {
namespace modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {
// The built-in flows.
enum class PipelineMode { DIRECT_LM_CAPTION, E2E_COMPREHENSIVE };
// The hybrid presets.
enum class HybridPreset { E2E_LM_ONLY, E2E_AUDIO_DRIVEN, PELKIN_E2E_AUDIO_DRIVEN };
}  // namespace modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption

template <>
struct str_enum_traits<modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::PipelineMode> {
  using E = modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::PipelineMode;
  static constexpr std::string_view type_name = "PipelineMode";
  static constexpr StrEnumEntry<E> entries[] = {
      {E::DIRECT_LM_CAPTION, "DIRECT_LM_CAPTION", "direct_lm_caption"},
      {E::E2E_COMPREHENSIVE, "E2E_COMPREHENSIVE", "e2e_comprehensive"},
  };
};

template <>
struct str_enum_traits<modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::HybridPreset> {
  using E = modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::HybridPreset;
  static constexpr std::string_view type_name = "HybridPreset";
  static constexpr StrEnumEntry<E> entries[] = {
      {E::E2E_LM_ONLY, "E2E_LM_ONLY", "e2e_lm_only"},
      {E::E2E_AUDIO_DRIVEN, "E2E_AUDIO_DRIVEN", "e2e_audio_driven"},
      {E::PELKIN_E2E_AUDIO_DRIVEN, "PELKIN_E2E_AUDIO_DRIVEN", "pelkin_e2e_audio_driven"},
  };
};

namespace modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

// A member of E (keyed by its value) or any text: how a mode or a preset name is given.
template <StrEnum E>
class EnumKey {
 public:
  EnumKey(E member) : text_(to_string(member)) {}        // NOLINT(google-explicit-constructor)
  EnumKey(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  EnumKey(std::string_view text) : text_(text) {}        // NOLINT(google-explicit-constructor)
  EnumKey(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};
using ModeKey = EnumKey<PipelineMode>;
using PresetName = EnumKey<HybridPreset>;

// The JSON context attachments the flows hand to captioners.
inline constexpr std::string_view TRANSCRIPT_FILENAME = "transcripts.json";
inline constexpr std::string_view PREVIOUS_CAPTIONS_FILENAME = "previous_captions.json";
inline constexpr std::string_view PREVIOUS_KEYFRAME_CAPTIONS_FILENAME = "previous_keyframe_captions.json";
inline constexpr std::string_view PREVIOUS_SEGMENT_CAPTIONS_FILENAME = "previous_segment_captions.json";

// The component keys (also the names of the captioner's and the context's component fields).
inline constexpr std::string_view COMPONENT_VIDEO_CAPTIONER = "video_captioner";
inline constexpr std::string_view COMPONENT_IMAGE_CAPTIONER = "image_captioner";
inline constexpr std::string_view COMPONENT_SEGMENTER = "segmenter";
inline constexpr std::string_view COMPONENT_TRANSCRIBER = "transcriber";
inline constexpr std::string_view COMPONENT_KEYFRAME_EXTRACTOR = "keyframe_extractor";
// The five component keys (sorted, as a set iterates).
const std::set<std::string, std::less<>>& ALL_COMPONENTS();

// The utility processors of a flow context.
inline constexpr std::string_view UTILITY_AUDIO_EXTRACTOR = "audio_extractor";
inline constexpr std::string_view UTILITY_VIDEO_CLIPPER = "video_clipper";
inline constexpr std::string_view UTILITY_FRAME_SAMPLER = "frame_sampler";

using orva_core::VideoCaptionMetadata;
using orva_inference::Attachment;

// The five components of a hybrid captioner; each may be none.
struct HybridComponents {
  std::shared_ptr<BaseVideoToCaption> video_captioner;
  std::shared_ptr<image_to_text::image_to_caption::BaseImageToCaption> image_captioner;
  std::shared_ptr<media_toolkit::segmenter::BaseSegmenter> segmenter;
  std::shared_ptr<audio_to_text::BaseAudioToText> transcriber;
  std::shared_ptr<media_toolkit::keyframe_extractor::BaseKeyframeExtractor> keyframe_extractor;

  // Whether the component of that key is set; false for a key outside ALL_COMPONENTS.
  [[nodiscard]] bool has(std::string_view key) const noexcept;
};

// The utility processors built so far, by key; an entry of none records an unavailable processor. One
// cache is shared by a captioner and its flow context. Entries are only added, never replaced.
class ProcessorCache {
 public:
  [[nodiscard]] bool contains(std::string_view key) const;
  // The entry under `key` (none when absent or stored as none).
  [[nodiscard]] media_toolkit::ToolkitPtr get(std::string_view key) const;
  [[nodiscard]] std::size_t size() const;
  // The entry under `key` when there is one; else `build()`'s result, stored (none included) unless it
  // throws. One build at a time: concurrent callers of one key get the first build's entry.
  media_toolkit::ToolkitPtr get_or_build(std::string_view key,
                                         const std::function<media_toolkit::ToolkitPtr()>& build,
                                         bool store_none = true);

 private:
  mutable std::recursive_mutex mutex_;
  std::map<std::string, media_toolkit::ToolkitPtr, std::less<>> entries_;
};

// What every flow handler receives: the components, the shared utility processors and their builders, and
// the owning captioner's logger.
struct FlowContext : HybridComponents {
  // `logger` is required: none is orva_core::ValidationError ("missing" at "logger").
  explicit FlowContext(orva_core::LoggerPtr logger, HybridComponents components = {},
                       std::shared_ptr<ProcessorCache> processors = std::make_shared<ProcessorCache>());

  std::shared_ptr<ProcessorCache> processors;
  std::map<std::string, std::function<media_toolkit::ToolkitPtr()>, std::less<>> processor_factories;
  orva_core::LoggerPtr logger;

  // The processor under `name`, built by its factory the first time (a none result is stored too); none
  // when neither an entry nor a factory exists. A factory's error passes and nothing is stored.
  media_toolkit::ToolkitPtr get_processor(std::string_view name) const;
};
using FlowContextPtr = std::shared_ptr<FlowContext>;

// A flow: the context, the video, the caption options, then the keyword options ("video_duration" first,
// seconds or none, then the conversion's remaining options). Gives the caption metadata or none.
using FlowHandler = std::function<orva_core::Task<std::optional<VideoCaptionMetadata>>(
    FlowContextPtr ctx, Attachment video_attachment, schema::Caption caption_data, orva_core::Kwargs kwargs)>;

}  // namespace modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
}  // namespace orva_multimodal
