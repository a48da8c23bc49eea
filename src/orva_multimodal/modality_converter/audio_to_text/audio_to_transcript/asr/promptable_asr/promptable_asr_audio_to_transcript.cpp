#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/promptable_asr_audio_to_transcript.hpp"

#include <algorithm>
#include <set>

#include "orva_core/imports.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr {

using orva_core::Json;

namespace {

constexpr std::string_view kPromptContextNextStep = "Pass a dict that maps prompt variable names to values.";
constexpr std::string_view kPromptTemplateNextStep =
    "Write literal braces in the prompt as {{ and }}, or pass a PromptBuilder.";

// A text template read as literal pieces and "{name}" fields; none when it is malformed.
struct TextTemplate {
  std::vector<std::pair<bool, std::string>> parts;  // (is field, literal text or field name)
};

std::optional<TextTemplate> parse_text_template(std::string_view text) {
  TextTemplate t;
  std::string literal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal += '}';
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      literal += '{';
      ++i;
      continue;
    }
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (name.find('{') != std::string_view::npos) return std::nullopt;
    if (!literal.empty()) t.parts.emplace_back(false, std::move(literal));
    literal.clear();
    t.parts.emplace_back(true, std::string(name));
    i = close;
  }
  if (!literal.empty()) t.parts.emplace_back(false, std::move(literal));
  return t;
}

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  const auto ok = [](unsigned char c, bool first) {
    return c == '_' || c >= 0x80 || std::isalpha(c) != 0 || (!first && std::isdigit(c) != 0);
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!ok(static_cast<unsigned char>(name[i]), i == 0)) return false;
  }
  return true;
}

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

void PromptableASRBasedAudioToTranscript::set_prompt_context(const std::optional<Json>& prompt_context) {
  if (prompt_context && !prompt_context->is_null() && !prompt_context->is_object()) {
    throw exceptions::ComponentConfigError({.component = std::string(class_name()),
                                            .parameter = "prompt_context",
                                            .next_step = std::string(kPromptContextNextStep),
                                            .debug_info = debug_info("configure")});
  }
  const Json context = prompt_context && prompt_context->is_object() ? *prompt_context : Json::object();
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

void PromptableASRBasedAudioToTranscript::clear_prompt_context() {
  _resolved_prompt_components.reset();
}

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

void PromptableASRBasedAudioToTranscript::_check_prompt_template() const {
  const auto* text = std::get_if<std::string>(&prompt);
  if (text == nullptr || text->empty()) return;
  const std::optional<TextTemplate> parsed = parse_text_template(*text);
  bool ok = parsed.has_value();
  if (ok) {
    for (const auto& [is_field, name] : parsed->parts) {
      if (is_field && !is_identifier(name)) ok = false;
    }
  }
  if (!ok) {
    throw exceptions::ComponentConfigError({.component = std::string(class_name()),
                                            .parameter = "prompt",
                                            .next_step = std::string(kPromptTemplateNextStep),
                                            .debug_info = debug_info("configure")});
  }
}

std::vector<std::string> PromptableASRBasedAudioToTranscript::_missing_prompt_variables(const Json& context) const {
  if (is_absent(prompt)) return {};
  std::set<std::string> required;
  if (const auto* builder = std::get_if<std::shared_ptr<const orva_inference::PromptBuilder>>(&prompt)) {
    const Json& defaults = (*builder)->key_defaults();
    for (const auto& key : (*builder)->prompt_key_set()) {
      if (!(defaults.is_object() && defaults.contains(key))) required.insert(key);
    }
  } else if (const auto parsed = parse_text_template(std::get<std::string>(prompt))) {
    for (const auto& [is_field, name] : parsed->parts) {
      if (is_field) required.insert(name);
    }
  }
  std::vector<std::string> missing;
  for (const auto& name : required) {
    if (!(context.is_object() && context.contains(name))) missing.push_back(name);
  }
  return missing;
}

PromptComponents PromptableASRBasedAudioToTranscript::_resolve_prompt_components(const Json& context) const {
  if (is_absent(prompt)) return {};
  const Json values = context.is_object() ? context : Json::object();
  if (const auto* builder = std::get_if<std::shared_ptr<const orva_inference::PromptBuilder>>(&prompt)) {
    std::vector<std::string> system;
    std::vector<std::string> user;
    for (const auto& message : (*builder)->format(values)) {
      std::string joined;
      for (const auto& content : message.contents) {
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
  std::string rendered;
  if (const auto parsed = parse_text_template(std::get<std::string>(prompt))) {
    for (const auto& [is_field, piece] : parsed->parts) {
      rendered += is_field ? orva_core::py_str(values.at(piece)) : piece;
    }
  }
  return {std::string(), std::string(orva_core::strip(rendered))};
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr
