// orva_multimodal/modality_converter/video_to_text/video_to_caption/preset_video_to_caption.hpp: the named
// configuration of the language-model video captioner: invoker, prompts and the 1 fps frame sampler.
//   orva_core::Kwargs invoker{{"credentials", key}};
//   auto parts = get_preset_video_to_caption("default", &invoker);
//   parts.lm_invoker; parts.prompt_builder; parts.transform;   // the sampler, or none without GStreamer
// The model is the invoker options' "model_id", else DEFAULT_VIDEO_CAPTIONING_MODEL_ID (read at every call;
// empty counts as unset), else "google/gemini-2.5-flash". Without a caller "config" the invoker gets a
// 60 s retry setting (one deadline for the whole request, uploads and polling included); the output
// transformer is "json" unless the options name another.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orva_core/kwargs.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_text.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

extern const std::string_view DEFAULT_SYSTEM_PROMPT;
extern const std::string_view DEFAULT_USER_PROMPT;
inline constexpr std::string_view DEFAULT_VIDEO_CAPTIONING_MODEL = "google/gemini-2.5-flash";
inline constexpr const char* DEFAULT_VIDEO_CAPTIONING_MODEL_ID_ENV = "DEFAULT_VIDEO_CAPTIONING_MODEL_ID";

struct VideoCaptionPresetComponents {
  std::shared_ptr<orva_inference::BaseLMInvoker> lm_invoker;
  std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder;
  // A GstFrameSamplingProcessor at 1 fps; none when GStreamer is unavailable.
  std::optional<Transforms> transform;
};

// `preset_name` none is "default"; another name than "default" (case matters) is ComponentConfigError
// (parameter "preset_name"), after the options are prepared. The invoker options are a copy of
// `lm_invoker_kwargs`, except that a caller's non-empty "config" mapping is used itself: it gains
// "output_transformer" in the caller's mapping. A top-level "output_transformer" moves into "config".
// `prompt_builder_kwargs` go to the prompt builder (a template option among them is orva_core::TypeError).
// Errors of the invoker, the builder and the sampler pass unchanged.
VideoCaptionPresetComponents get_preset_video_to_caption(std::optional<std::string> preset_name,
                                                         orva_core::Kwargs* lm_invoker_kwargs = nullptr,
                                                         const orva_core::Kwargs* prompt_builder_kwargs = nullptr);

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
