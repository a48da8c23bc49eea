/*
 * Turns a converter's prompt, either a PromptBuilder or template text, into the system and user
 * text of a request. Setting a context checks the template, then looks for variables without a
 * value, and only then resolves and stores the two parts. A request takes the stored parts, or
 * resolves the prompt with an empty context when nothing is stored. Clearing the context or
 * replacing the prompt drops the stored parts, so that the next request resolves the prompt again.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/promptable_asr_audio_to_transcript.hpp"

#include <algorithm>
#include <set>
#include <variant>

#include "../../../../../text/text_template.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr {

using orva_core::Json;

using utils::detail::field_root;
using utils::detail::is_identifier;
using utils::detail::parse_text_template;
using utils::detail::render_text_template;
using utils::detail::TemplateField;
using utils::detail::TextTemplate;

namespace {

constexpr std::string_view kPromptContextNextStep = "Pass a dict that maps prompt variable names to values.";
constexpr std::string_view kPromptTemplateNextStep =
    "Write literal braces in the prompt as {{ and }}, or pass a PromptBuilder.";

// An unset prompt and empty text both count as no prompt. Text made of spaces counts as present
// and goes through the template path.
bool is_absent(const Prompt& prompt) {
  if (std::holds_alternative<std::monostate>(prompt)) return true;
  const auto* text = std::get_if<std::string>(&prompt);
  return text != nullptr && text->empty();
}

}  // namespace

void _warn_deprecated_string_prompt() {
  orva_core::warn_deprecated(
      {"0.3.36", "0.4.0", "0.3.36", "Passing prompt as str is deprecated. Use PromptBuilder instead."},
      "_warn_deprecated_string_prompt");
}

// Null is taken as an empty context, which is enough when no variable lacks a value. The stored
// parts are assigned last, so a rejected context leaves the parts of an earlier call in force.
void PromptableASRBasedAudioToTranscript::set_prompt_context(const Json& prompt_context) {
  if (!prompt_context.is_null() && !prompt_context.is_object()) {
    throw exceptions::ComponentConfigError({.component = std::string(class_name()),
                                            .parameter = "prompt_context",
                                            .next_step = std::string(kPromptContextNextStep),
                                            .debug_info = debug_info("configure")});
  }
  const Json context = prompt_context.is_object() ? prompt_context : Json::object();
  // This must come before the search for missing variables: that search treats text it cannot
  // parse as having no variables, so a malformed template would pass it unnoticed.
  _check_prompt_template();
  const std::vector<std::string> missing = _missing_prompt_variables(context);
  if (!missing.empty()) {
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
    throw exceptions::ComponentConfigError({.component = std::string(class_name()),
                                            .parameter = "prompt_context",
                                            .next_step = missing.size() == 1
                                                             ? "Include a value for the prompt variable " + names + "."
                                                             : "Include values for the prompt variables " + names + ".",
                                            .debug_info = debug_info("configure")});
  }
  _resolved_prompt_components = _resolve_prompt_components(context);
}

// A later request then succeeds only if the prompt can be resolved without any given value.
void PromptableASRBasedAudioToTranscript::clear_prompt_context() {
  _resolved_prompt_components.reset();
}

// The stored parts were made from the old prompt, so they are dropped with it. A context set
// earlier has to be set again for the new prompt.
void PromptableASRBasedAudioToTranscript::replace_prompt(std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder) {
  prompt = std::move(prompt_builder);
  _resolved_prompt_components.reset();
}

// Parts resolved here are returned but not stored, so without a context each request resolves the
// prompt anew. Missing variables are reported as an operation error that points to
// set_prompt_context, while set_prompt_context itself reports a configuration error.
PromptComponents PromptableASRBasedAudioToTranscript::_prompt_components_for_request() const {
  if (_resolved_prompt_components) return *_resolved_prompt_components;
  _check_prompt_template();
  const std::vector<std::string> missing = _missing_prompt_variables(Json::object());
  if (!missing.empty()) {
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
    throw exceptions::MediaOperationConfigError(
        {.component = std::string(class_name()),
         .parameter = missing.size() == 1 ? "a value for the prompt variable " + names
                                          : "values for the prompt variables " + names,
         .next_step = missing.size() == 1 ? "Set it with set_prompt_context." : "Set them with set_prompt_context.",
         .debug_info = debug_info("validate")});
  }
  return _resolve_prompt_components(Json::object());
}

// Applies to template text alone; a builder, an unset prompt and empty text return at once. Text
// that parses is still refused when the root of a field's name is not an identifier.
void PromptableASRBasedAudioToTranscript::_check_prompt_template() const {
  const auto* text = std::get_if<std::string>(&prompt);
  if (text == nullptr || text->empty()) return;
  const std::optional<TextTemplate> parsed = parse_text_template(*text);
  bool ok = parsed.has_value();
  if (ok) {
    for (const auto& part : parsed->parts) {
      if (const auto* field = std::get_if<TemplateField>(&part); field && !is_identifier(field_root(field->name))) ok = false;
    }
  }
  if (!ok) {
    throw exceptions::ComponentConfigError({.component = std::string(class_name()),
                                            .parameter = "prompt",
                                            .next_step = std::string(kPromptTemplateNextStep),
                                            .debug_info = debug_info("configure")});
  }
}

// A builder's key is required unless the builder has a default for it; in template text the root
// of each field is required. The set merges a variable used twice and sorts the names, so fields
// b, a, b with an empty context give "a, b" in the error.
std::vector<std::string> PromptableASRBasedAudioToTranscript::_missing_prompt_variables(const Json& context) const {
  if (is_absent(prompt)) return {};
  std::set<std::string> required;
  if (const auto* builder = std::get_if<std::shared_ptr<const orva_inference::PromptBuilder>>(&prompt)) {
    const Json& defaults = (*builder)->key_defaults();
    for (const auto& key : (*builder)->prompt_key_set()) {
      if (!(defaults.is_object() && defaults.contains(key))) required.insert(key);
    }
  } else if (const auto parsed = parse_text_template(std::get<std::string>(prompt))) {
    for (const auto& part : parsed->parts) {
      if (const auto* field = std::get_if<TemplateField>(&part)) required.insert(std::string(field_root(field->name)));
    }
  }
  std::vector<std::string> missing;
  for (const auto& name : required) {
    // Presence is what counts: a key whose value is null is not missing.
    if (!(context.is_object() && context.contains(name))) missing.push_back(name);
  }
  return missing;
}

// A builder's messages are split by role and the messages of one role are joined by a blank line,
// so user messages "A" and "B" become "A\n\nB". Template text has no roles and goes wholly into
// the user part.
PromptComponents PromptableASRBasedAudioToTranscript::_resolve_prompt_components(const Json& context) const {
  if (is_absent(prompt)) return {};
  const Json values = context.is_object() ? context : Json::object();
  if (const auto* builder = std::get_if<std::shared_ptr<const orva_inference::PromptBuilder>>(&prompt)) {
    std::vector<std::string> system;
    std::vector<std::string> user;
    for (const auto& message : (*builder)->format(values)) {
      std::string joined;
      for (const auto& content : message.contents) {
        // Contents that are not text are skipped, and the texts of one message are joined by a
        // space. A message left blank is dropped below, as is one whose role is neither SYSTEM nor
        // USER.
        if (const auto* t = std::get_if<std::string>(&content)) joined += (joined.empty() ? "" : " ") + *t;
      }
      const std::string part(orva_core::strip(joined));
      if (part.empty()) continue;
      if (message.role == orva_inference::MessageRole::SYSTEM) system.push_back(part);
      if (message.role == orva_inference::MessageRole::USER) user.push_back(part);
    }
    const auto join = [](const std::vector<std::string>& parts) {
      std::string out;
      for (const auto& p : parts) out += (out.empty() ? "" : "\n\n") + p;
      return std::string(orva_core::strip(out));
    };
    return {join(system), join(user)};
  }
  const auto parsed = parse_text_template(std::get<std::string>(prompt));
  if (!parsed) throw orva_core::OptionValueError("The prompt is not a valid template.");
  return {std::string(), std::string(orva_core::strip(render_text_template(*parsed, values)))};
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr
