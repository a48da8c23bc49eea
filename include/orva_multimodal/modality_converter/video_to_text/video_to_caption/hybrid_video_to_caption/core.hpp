// orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp: the
// hybrid video captioner, which composes captioners, a transcriber and toolkit processors into a registered
// flow.
//   HybridVideoToCaption captioner({.image_captioner = image_captioner});      // mode "direct_lm_caption"
//   TextResult r = co_await captioner.convert(mp4_bytes, {{"language", "English"}});
//   HybridVideoToCaption::register_flow("my_flow", my_handler, Json::array({"segmenter"}));
//   class Mine : public HybridVideoToCaption {                  // a subclass with a registry of its own
//    public:
//     static FlowRegistry& flow_registry() { return declare_subclass<Mine, HybridVideoToCaption>(); }
//     explicit Mine(HybridComponents c = {}, ModeKey mode = "mine")
//         : HybridVideoToCaption(flow_registry(), std::move(c), std::move(mode)) {} };
// Construction refuses, before any video is read, a mode nobody registered, components the mode's flow
// needs, and audio extractor options the extractor would refuse (ComponentConfigError). Each conversion runs
// the mode's flow inside a guard that names foreign failures "hybrid video caption" / "caption flow". The
// audio extractor, video clipper and frame sampler are built at a flow's first request and kept.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/models.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/video_to_caption.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

// The component that the construction errors name, and the one the registration errors name.
inline constexpr std::string_view COMPONENT_NAME = "Hybrid video captioner";
inline constexpr std::string_view REGISTRY_NAME = "Hybrid flow registry";
// {"stage": "configure", "modality": "video"} (a fresh copy).
orva_core::Json CONFIG_DEBUG_INFO();

// A registered flow: its handler and its requirements, a JSON list whose items are component names (all
// needed) or lists of names (any one is enough).
struct FlowEntry {
  FlowHandler handler;
  std::shared_ptr<const orva_core::Json> requirements;
};

// The flows of one captioner class by mode, in registration order. Registering a mode again replaces its
// entry (with a warning); entries are never removed. Safe to use from several threads.
class FlowRegistry {
 public:
  explicit FlowRegistry(std::string class_name) : class_name_(std::move(class_name)) {}
  // A subclass's registry: a copy of `parent`'s entries as they are now, independent from then on.
  FlowRegistry(const FlowRegistry& parent, std::string class_name);
  FlowRegistry(const FlowRegistry&) = delete;
  FlowRegistry& operator=(const FlowRegistry&) = delete;

  // Checks every requirement item first (ComponentConfigError naming REGISTRY_NAME: an item that is no
  // text nor list of texts, or a name outside ALL_COMPONENTS); nothing is stored when one fails. `required`
  // none or empty: no requirement.
  void register_flow(const ModeKey& mode, FlowHandler handler, orva_core::Json required_components = nullptr);

  [[nodiscard]] bool contains(std::string_view mode) const;
  // The entry of `mode`; std::out_of_range for a mode not registered.
  [[nodiscard]] FlowEntry at(std::string_view mode) const;
  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] const std::string& class_name() const noexcept { return class_name_; }

 private:
  std::string class_name_;
  mutable std::shared_mutex mutex_;
  std::vector<std::pair<std::string, FlowEntry>> entries_;
};

class HybridVideoToCaption : public BaseVideoToCaption {
 public:
  static constexpr std::string_view kClassName = "HybridVideoToCaption";

  // `pipeline_mode` is stored as its text. `audio_extractor_config`: none or a mapping of the audio
  // extractor's options, kept as given. `further` goes to the base: "postprocessors" (a Postprocessors
  // object), "denormalize_time" (false when neither is given: flows give seconds), other names a warning.
  explicit HybridVideoToCaption(HybridComponents components = {}, ModeKey pipeline_mode = PipelineMode::DIRECT_LM_CAPTION,
                                orva_core::Json audio_extractor_config = nullptr,
                                std::optional<Transforms> transform = std::nullopt, orva_core::Kwargs further = {});

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // The constructor's parameters, which from_kwargs reads; any other name goes to the base.
  static constexpr std::array<orva_core::Parameter, 8> kParameters{{
      {"video_captioner", orva_core::ParameterKind::keyword_only, true},
      {"image_captioner", orva_core::ParameterKind::keyword_only, true},
      {"segmenter", orva_core::ParameterKind::keyword_only, true},
      {"transcriber", orva_core::ParameterKind::keyword_only, true},
      {"keyframe_extractor", orva_core::ParameterKind::keyword_only, true},
      {"pipeline_mode", orva_core::ParameterKind::keyword_only, true},
      {"audio_extractor_config", orva_core::ParameterKind::keyword_only, true},
      {"kwargs", orva_core::ParameterKind::var_keyword, false},
  }};
  // The constructor from keyword options: the five components (objects of their base classes, or none),
  // "pipeline_mode" (text), "audio_extractor_config" (a mapping or none), "transform" (a VideoTransforms
  // object or none) and the base's options. A component of the wrong class is orva_core::TypeError.
  static std::shared_ptr<HybridVideoToCaption> from_kwargs(const orva_core::Kwargs& kwargs);

  // A captioner from a named hybrid preset ("e2e_lm_only" when none). The option groups
  // "video_captioner_kwargs", "image_captioner_kwargs", "segmenter_kwargs", "transcriber_kwargs" and
  // "keyframe_extractor_kwargs" (mappings or none) go to get_preset_hybrid_video_to_caption; every other
  // option is laid over the preset's arguments, the caller's value winning, and the result is constructed by
  // from_kwargs. The errors of the taxonomy pass unchanged; a type or value error of the build (a group that
  // is no mapping, "preset_name" among the options, a component of the wrong class, an option a part
  // refuses) is ComponentConfigError (parameter "preset options") naming, redacted, what was refused.
  //   auto c = HybridVideoToCaption::from_preset(HybridPreset::E2E_AUDIO_DRIVEN,
  //       {{"transcriber_kwargs", {{"model_id", "openai/whisper-1"}}}});
  static std::shared_ptr<HybridVideoToCaption> from_preset(std::optional<PresetName> preset_name = std::nullopt,
                                                           orva_core::Kwargs options = {});

  // The flows of this class: "direct_lm_caption" is registered on first use.
  static FlowRegistry& flow_registry();
  // Registers on HybridVideoToCaption's own registry (a subclass: `Sub::flow_registry().register_flow`).
  static void register_flow(const ModeKey& mode, FlowHandler handler, orva_core::Json required_components = nullptr) {
    flow_registry().register_flow(mode, std::move(handler), std::move(required_components));
  }
  // The registry of the instance's class (the one its constructor was given).
  [[nodiscard]] virtual FlowRegistry& _flow_registry() const { return *registry_; }

  // The components; read when the flow context is built (the first conversion).
  HybridComponents components;
  const std::string& pipeline_mode() const noexcept { return pipeline_mode_; }
  const orva_core::Json& audio_extractor_config() const noexcept { return audio_extractor_config_; }
  // The utility processor cache, shared with the flow context.
  [[nodiscard]] const std::shared_ptr<ProcessorCache>& _internal_processors() const noexcept { return processors_; }

  // The construction checks (ComponentConfigError); they change nothing.
  void _validate_audio_extractor_config() const;
  void _validate_mode_and_components() const;

  // The context of every flow, built on the first call and kept.
  FlowContextPtr _get_flow_context();
  // The audio extractor, or none (one warning, nothing stored) when GStreamer is unavailable.
  media_toolkit::ToolkitPtr _get_audio_extractor();
  media_toolkit::ToolkitPtr _get_video_clipper();
  // The cached sampler whatever rate is asked later.
  media_toolkit::ToolkitPtr _get_frame_sampler(std::int64_t target_fps = 1);

 protected:
  // A subclass with a registry of its own (declare_subclass) hands it over here: the checks run against it.
  HybridVideoToCaption(FlowRegistry& registry, HybridComponents components, ModeKey pipeline_mode,
                       orva_core::Json audio_extractor_config = nullptr, std::optional<Transforms> transform = std::nullopt,
                       orva_core::Kwargs further = {});

  orva_core::Task<std::optional<VideoCaptionMetadata>> _get_captions(Attachment video_attachment, Caption caption_data,
                                                                     VideoDuration video_duration,
                                                                     orva_core::Kwargs kwargs) override;

 private:
  FlowRegistry* registry_;
  std::string pipeline_mode_;
  orva_core::Json audio_extractor_config_;
  std::shared_ptr<ProcessorCache> processors_ = std::make_shared<ProcessorCache>();
  std::once_flag context_once_;
  FlowContextPtr flow_context_;
};

// The registry of `Derived`, a class deriving from `Base` (HybridVideoToCaption or one of its subclasses):
// made on the first call as a copy of Base's registry as it stands then, and Derived's own from then on.
template <class Derived, class Base = HybridVideoToCaption>
FlowRegistry& declare_subclass() {
  static FlowRegistry registry(Base::flow_registry(), std::string(Derived::kClassName));
  return registry;
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
