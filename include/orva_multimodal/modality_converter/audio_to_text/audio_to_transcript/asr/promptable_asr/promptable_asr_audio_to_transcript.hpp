// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/
// promptable_asr_audio_to_transcript.hpp: the base of the speech-recognition converters that take a prompt.
//   converter.set_prompt_context(orva_core::Json{{"speaker", "Ana"}});   // rendered once, kept for requests
//   auto [system, user] = _prompt_components_for_request();              // in a subclass, once per request
//   converter.clear_prompt_context();
// The prompt is a PromptBuilder, a text template (deprecated: "{name}" fields, "{{" and "}}" for braces)
// or none. A subclass constructor assigns `prompt` and calls _warn_deprecated_string_prompt() for a text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/asr_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/prompt_capabilities.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr {

// None, a text template, or a prompt builder.
using Prompt = std::variant<std::monostate, std::string, std::shared_ptr<const orva_inference::PromptBuilder>>;
// (system text, user text); either may be empty.
using PromptComponents = std::pair<std::string, std::string>;

// The deprecation notice for a prompt given as text.
void _warn_deprecated_string_prompt();

class PromptableASRBasedAudioToTranscript : public ASRBasedAudioToTranscript,
                                            public PromptContextSettable,
                                            public PromptReplaceable {
 public:
  static constexpr std::string_view kClassName = "PromptableASRBasedAudioToTranscript";

  // The converter's prompt, assigned by the subclass constructor; read, never changed, by this base.
  Prompt prompt;

  // Validates the prompt and `prompt_context` (a JSON object, or none), renders the prompt with it and
  // keeps the pair for every later request. ComponentConfigError (parameter "prompt_context" or "prompt")
  // when either does not fit; a failure keeps the pair that was in force.
  void set_prompt_context(const orva_core::Json& prompt_context = nullptr) override;
  // Drops the kept pair: later requests render the prompt without context again.
  void clear_prompt_context();
  // Sets `prompt` and drops the pair rendered from the old one.
  void replace_prompt(std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder) override;
  // The requests render `prompt`.
  [[nodiscard]] bool prompt_reaches_requests() const noexcept override { return true; }

 protected:
  PromptableASRBasedAudioToTranscript() = default;

  // The pair of one request: the kept pair, else the prompt rendered without context.
  // ComponentConfigError for a malformed text template; MediaOperationConfigError when the prompt has
  // variables without defaults and no context was set.
  [[nodiscard]] PromptComponents _prompt_components_for_request() const;
  // Refuses a malformed text prompt or one with a positional field (ComponentConfigError, "prompt").
  void _check_prompt_template() const;
  // The prompt's variables without default or value in `context`, sorted, without duplicates.
  [[nodiscard]] std::vector<std::string> _missing_prompt_variables(const orva_core::Json& context) const;
  // The prompt rendered with `context`, without validation.
  [[nodiscard]] PromptComponents _resolve_prompt_components(const orva_core::Json& context) const;

  std::optional<PromptComponents> _resolved_prompt_components;
};

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr
