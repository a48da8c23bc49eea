// orva_multimodal/modality_converter/image_to_text/image_to_mermaid/preset_image_to_mermaid.hpp: the one
// ready-made configuration of the language-model image-to-mermaid converter.
//   orva_core::Kwargs invoker{{"credentials", key}};
//   auto [lm_invoker, prompt_builder] = get_preset_image_to_mermaid("default", &invoker);
// The model is the invoker options' model_id (kept whatever its value), else "google/gemini-2.5-flash";
// no environment variable changes it. The templates have no placeholder: the image is the only input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orva_core/kwargs.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid {

extern const std::string_view DEFAULT_SYSTEM_PROMPT;
extern const std::string_view DEFAULT_USER_PROMPT;
inline constexpr std::string_view DEFAULT_MERMAID_MODEL_ID = "google/gemini-2.5-flash";

// A prompt builder over the two templates with `options` beside them; an option naming a template is an
// orva_core::TypeError.
std::shared_ptr<const orva_inference::PromptBuilder> create_default_prompt_builder(
    const orva_core::Kwargs& options = {});

// The invoker and the prompt builder of the preset. A non-empty mapping given by the caller is used
// itself: model_id and config.retry_config (300 s, 3 retries) are added where missing, before the name is
// checked. A name other than none or "default" throws std::invalid_argument "Invalid preset name: <name>".
// Errors of build_lm_invoker and of the prompt builder pass unchanged.
std::pair<std::shared_ptr<orva_inference::BaseLMInvoker>, std::shared_ptr<const orva_inference::PromptBuilder>>
get_preset_image_to_mermaid(const std::optional<std::string>& preset_name,
                            orva_core::Kwargs* lm_invoker_kwargs = nullptr,
                            orva_core::Kwargs* prompt_builder_kwargs = nullptr);

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid
