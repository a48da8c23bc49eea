// orva_multimodal/modality_converter/image_to_text/image_to_caption/preset_image_to_caption.hpp: the
// named configurations of the language-model image captioner (model, prompts, formatter).
//   orva_core::Kwargs invoker{{"credentials", key}};
//   auto parts = get_preset_image_to_caption("structured", &invoker);   // invoker now holds model_id and
//   parts.lm_invoker; parts.prompt_builder; parts.formatter;             // config.retry_config
// The model is the invoker options' model_id, else DEFAULT_IMAGE_CAPTIONING_MODEL_ID (read at every call;
// set but empty counts), else the preset's. Each preset's formatter is one instance shared by every
// captioner built from it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orva_core/kwargs.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter.hpp"

namespace orva_multimodal {
namespace modality_converter::image_to_text::image_to_caption {
// The image caption presets.
enum class ImageCaptionPreset { DEFAULT, STRUCTURED, PELKIN_ENG_SVLM, KEYFRAME_CAPTIONING };
}  // namespace modality_converter::image_to_text::image_to_caption

template <>
struct str_enum_traits<modality_converter::image_to_text::image_to_caption::ImageCaptionPreset> {
  using E = modality_converter::image_to_text::image_to_caption::ImageCaptionPreset;
  static constexpr std::string_view type_name = "ImageCaptionPreset";
  static constexpr StrEnumEntry<E> entries[] = {
      {E::DEFAULT, "DEFAULT", "default"},
      {E::STRUCTURED, "STRUCTURED", "structured"},
      {E::PELKIN_ENG_SVLM, "PELKIN_ENG_SVLM", "pelkin-eng-svlm"},
      {E::KEYFRAME_CAPTIONING, "KEYFRAME_CAPTIONING", "keyframe_captioning"},
  };
};

namespace modality_converter::image_to_text::image_to_caption {

extern const std::string_view DEFAULT_SYSTEM_PROMPT;
extern const std::string_view KEYFRAME_CAPTIONING_SYSTEM_PROMPT;
extern const std::string_view DEFAULT_USER_PROMPT;
extern const std::string_view STRUCTURED_CAPTION_SYSTEM_PROMPT;
extern const std::string_view PELKIN_ENG_SVLM_SYSTEM_PROMPT;
extern const std::string_view PELKIN_ENG_SVLM_USER_PROMPT;
// The vision-language model of "pelkin-eng-svlm", behind an OpenAI-compatible model router.
extern const std::string_view PELKIN_ENG_SVLM_MODEL_ID;
// The environment variable that replaces every preset's model.
inline constexpr const char* DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV = "DEFAULT_IMAGE_CAPTIONING_MODEL_ID";

struct PresetRow {
  std::string_view system_prompt;
  std::string_view user_prompt;
  std::string_view model_id;
  std::shared_ptr<output_formatter::BaseCaptionOutputFormatter> formatter;
};

// The preset table, made once.
const std::map<ImageCaptionPreset, PresetRow>& PRESET_CONFIG();

// What a preset builds: the invoker, the prompt builder and the formatter.
struct PresetComponents {
  std::shared_ptr<orva_inference::BaseLMInvoker> lm_invoker;
  std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder;
  std::shared_ptr<output_formatter::BaseCaptionOutputFormatter> formatter;
};

// Builds the preset's components. `preset_name` none or empty selects "default"; a name that is no
// preset's value (case-sensitive) throws std::invalid_argument "Invalid preset name: <name>" before
// anything else. A non-empty `lm_invoker_kwargs` / `prompt_builder_kwargs` is used itself, not copied:
// model_id and config.retry_config (300 s, 3 retries) are added to the caller's mapping where missing.
// A prompt-builder option naming a template throws orva_core::TypeError (after the invoker is built).
// Errors of build_lm_invoker and of the prompt builder pass unchanged.
PresetComponents get_preset_image_to_caption(std::optional<std::string> preset_name,
                                             orva_core::Kwargs* lm_invoker_kwargs = nullptr,
                                             orva_core::Kwargs* prompt_builder_kwargs = nullptr);
PresetComponents get_preset_image_to_caption(ImageCaptionPreset preset, orva_core::Kwargs* lm_invoker_kwargs = nullptr,
                                             orva_core::Kwargs* prompt_builder_kwargs = nullptr);

// A prompt builder holding the preset's two templates and nothing else.
std::shared_ptr<const orva_inference::PromptBuilder> create_preset_prompt_builder(
    std::optional<std::string> preset_name);

}  // namespace modality_converter::image_to_text::image_to_caption
}  // namespace orva_multimodal
