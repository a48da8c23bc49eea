// orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp: the
// video captioner that sends the whole video to a language model in one request.
//   orva_core::Kwargs invoker{{"credentials", api_key}};
//   auto captioner = LMBasedVideoToCaption::from_preset("default", &invoker);
//   TextResult r = co_await captioner->convert(std::string("talk.mp4"), {{"language", "English"}});
//   r.result;                          // the video summary
//   r.metadata;                        // {"video_summary", "segments" (times in seconds), "video_duration"}
// Each attempt sends the prompts, the video, then the context items; the JSON answer is checked (shape,
// segments, MM.SS times within the video's duration) and asked for again, up to max_retries attempts, only
// when it is invalid. Time-outs and provider failures are not repeated here (the invoker's retry setting
// governs them) and become taxonomy errors that carry no provider text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orva_core/kwargs.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/video_to_caption.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

// Diagnostics of every answer error, and how far a segment may end after the video.
orva_core::Json RESULT_DEBUG_INFO();
inline constexpr double DURATION_TOLERANCE_SECONDS = 1.0;

// An answer as the request processor gives it: its output, one item of it, a mapping or text.
using LMResponse = std::variant<orva_inference::LMOutput, orva_inference::LMOutputItem, orva_core::Json>;

class LMBasedVideoToCaption : public BaseVideoToCaption, public orva_inference::UsesLM<LMBasedVideoToCaption> {
 public:
  static constexpr std::string_view kClassName = "LMBasedVideoToCaption";

  // `max_retries` below 1 is ComponentConfigError before anything else. `further`: "postprocessors" (a
  // Postprocessors object, or none), "denormalize_time", and names nobody knows (one warning).
  explicit LMBasedVideoToCaption(std::shared_ptr<const orva_inference::LMRequestProcessor> lm_request_processor,
                                 std::optional<Transforms> transform = std::nullopt, std::int64_t max_retries = 2,
                                 orva_core::Kwargs further = {});

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // A captioner from a named preset ("default"; none is "default"). `further` is laid over the preset's
  // parts: "lm_invoker" (a BaseLMInvoker), "prompt_builder" (a PromptBuilder), "transform" (a
  // VideoTransforms object; none drops the frame sampler), "max_retries", "postprocessors",
  // "denormalize_time"; other names reach the base, which warns. Taxonomy errors keep their identity
  // and gain the preset context; value, type and invoker errors become ComponentConfigError.
  static std::shared_ptr<LMBasedVideoToCaption> from_preset(std::optional<std::string> preset_name = "default",
                                                            orva_core::Kwargs* lm_invoker_kwargs = nullptr,
                                                            orva_core::Kwargs* prompt_builder_kwargs = nullptr,
                                                            const orva_core::Kwargs& further = {});

  const std::shared_ptr<const orva_inference::LMRequestProcessor> lm_request_processor;
  const std::int64_t max_retries;

  // ---- the request cycle ----
  // "filename" (the attachment's, else "<uuid4>.mp4") and the Caption fields, kept where the prompt uses them.
  [[nodiscard]] orva_core::Json _build_prompt_params(const Attachment& video_attachment,
                                                     const Caption& caption_data) const;
  // MediaOperationConfigError naming the template variables that neither the parameters nor the
  // builder's defaults supply (sorted).
  void _check_prompt_variables(const orva_core::Json& prompt_params) const;
  // One request; taxonomy errors gain the request context, anything else is translated (request_error).
  orva_core::Task<orva_inference::LMOutput> _process_request(
      orva_core::Json prompt_params, std::vector<orva_inference::MessageContent> extra_contents,
      orva_inference::EventEmitterPtr event_emitter) const;

  // ---- the answer ----
  // The answer's JSON object (shape checked); MediaResultOperationError otherwise.
  [[nodiscard]] orva_core::Json _validate_response(const LMResponse& response) const;
  // The record of a checked answer; MediaResultOperationError for a segment that does not validate, a time
  // that breaks the rules, or no caption text.
  [[nodiscard]] VideoCaptionMetadata _to_video_caption_metadata(const orva_core::Json& response_dict,
                                                                std::optional<double> video_duration) const;
  // The first segment that breaks a time rule: MediaResultOperationError.
  void _validate_segment_times(const std::vector<VideoSegment>& segments, std::optional<double> video_duration) const;

 protected:
  // At most max_retries attempts; only an invalid answer (MediaResultOperationError) starts another.
  // Reads "event_emitter" (an orva_inference::EventEmitter object) from the options. The duration is
  // awaited once the first answer is in, so the probe runs beside the request.
  orva_core::Task<std::optional<VideoCaptionMetadata>> _get_captions(Attachment video_attachment, Caption caption_data,
                                                                     VideoDuration video_duration,
                                                                     orva_core::Kwargs kwargs) override;
};

// A transform list as a keyword option ("transform" of from_preset).
struct VideoTransforms final : orva_core::Object {
  static constexpr std::string_view kClassName = "list";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  Transforms items;
};

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
