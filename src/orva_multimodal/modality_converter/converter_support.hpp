// Private: what the converters and formatters share: the diagnostic context of a step, raising an error
// with its cause, the truth of an option, and joined name lists.
#pragma once

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orva_core/environment.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/time_limit.hpp"
#include "orva_core/url.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"

namespace orva_multimodal::modality_converter::detail {

inline constexpr std::string_view CONVERT = "modality_converter.convert";
inline constexpr std::string_view FROM_PRESET = "modality_converter.from_preset";

// {"operation", "stage"[, "component"], "modality", "source_kind"}; an empty component is left out.
inline orva_core::Json debug_context(std::string_view operation, std::string_view stage, std::string_view component,
                                     std::string_view modality, std::string_view source_kind) {
  orva_core::Json j = orva_core::Json::object();
  j["operation"] = operation;
  j["stage"] = stage;
  if (!component.empty()) j["component"] = component;
  j["modality"] = modality;
  j["source_kind"] = source_kind;
  return j;
}

// `seconds` when it can be the time limit `parameter` of `component` sets (orva_core::is_time_limit: a finite
// number above 0); else ComponentConfigError naming the parameter, with `next_step` and `info` as its
// diagnostics. Every converter's own seconds option is checked here, when the converter is built (an
// invoker's time-out, through its RetryConfig).
inline double require_time_limit(std::string_view component, std::string_view parameter, double seconds,
                                 std::string_view next_step, orva_core::Json info) {
  if (orva_core::is_time_limit(seconds)) return seconds;
  throw exceptions::ComponentConfigError({.component = std::string(component),
                                          .parameter = std::string(parameter),
                                          .next_step = std::string(next_step),
                                          .debug_info = std::move(info)});
}

// Refuses `url` (when given) unless it is an http or https address with a host: ComponentConfigError naming
// `parameter` of `component`, with `info` as its diagnostics. The address itself is never shown (it may
// carry a password). An endpoint option is checked here when the converter is built, not at its first request.
inline void require_endpoint_url(std::string_view component, std::string_view parameter,
                                 const std::optional<std::string>& url, orva_core::Json info) {
  if (!url) return;
  const auto parts = orva_core::split_url(*url);
  if (parts && (parts->scheme == "http" || parts->scheme == "https") && parts->authority && !parts->host.empty()) {
    return;
  }
  throw exceptions::ComponentConfigError(
      {.component = std::string(component),
       .parameter = std::string(parameter),
       .next_step = "Pass the endpoint's http or https address, such as http://127.0.0.1:8000/v1.",
       .debug_info = std::move(info)});
}

// The truth of an option (orva_core's one definition).
using orva_core::is_truthy;

// A preset's model: the environment variable `model_env` when it is set and not empty, else `fallback`.
inline std::string preset_model_id(const char* model_env, std::string_view fallback) {
  return orva_core::env_value(model_env).value_or(std::string(fallback));
}

// The key an OpenAI-compatible speech converter hands its client: the caller's, except the placeholder
// "NOKEY" (the Qwen converter's default, for an endpoint that takes no key), which becomes the empty key,
// with which the client sends no Authorization header.
inline std::string openai_client_key(std::string key) {
  return key == "NOKEY" ? std::string() : std::move(key);
}

// The presets' retry setting: `retry` (by default a time-out of 300 s and 3 retries) under
// config.retry_config of the invoker options, unless a retry setting is there already (an absent, none or
// false one is replaced). Other entries of the caller's config stay.
inline void add_default_retry_config(orva_core::Kwargs& invoker,
                                     const orva_core::RetryConfig& retry = {.timeout = 300.0, .max_retries = 3}) {
  orva_core::Json config = invoker.json_or("config", orva_core::Json::object());
  if (config.is_null()) config = orva_core::Json::object();
  if (!config.is_object()) return;
  const auto it = config.find("retry_config");
  if (it != config.end() && is_truthy(*it)) return;
  config["retry_config"] = retry.model_dump();
  invoker.set("config", std::move(config));
}

// The variables of a caption request: "filename" (`filename`), then the caption options as the record dumps
// them (its context too when the prompt uses "multimodal_context"), each kept only where the prompt uses it.
template <class Caption>
orva_core::Json caption_prompt_variables(const orva_inference::PromptBuilder& builder, std::string filename,
                                         const Caption& caption) {
  const auto& keys = builder.prompt_key_set();
  orva_core::Json candidates = orva_core::Json::object();
  candidates["filename"] = std::move(filename);
  orva_core::Json dumped = caption.model_dump(keys.contains("multimodal_context"));
  for (auto& [key, value] : dumped.items()) candidates[key] = std::move(value);
  orva_core::Json variables = orva_core::Json::object();
  for (auto& [key, value] : candidates.items()) {
    if (keys.contains(key)) variables[key] = std::move(value);
  }
  return variables;
}

// The prompt's variables that have neither a default in the builder nor a value in `given` (a mapping), in
// name order.
inline std::vector<std::string> missing_prompt_variables(const orva_inference::PromptBuilder& builder,
                                                         const orva_core::Json& given) {
  const orva_core::Json& defaults = builder.key_defaults();
  std::vector<std::string> missing;
  for (const auto& key : builder.prompt_key_set()) {  // a sorted set: the names come out in order
    const bool has_default = defaults.is_object() && defaults.contains(key);
    if (!has_default && !(given.is_object() && given.contains(key))) missing.push_back(key);
  }
  return missing;
}

// A "prompt" keyword option: a PromptBuilder object, a text, or none (absent or null).
using PromptArg = std::variant<std::monostate, std::string, std::shared_ptr<const orva_inference::PromptBuilder>>;
inline PromptArg read_prompt_arg(orva_core::KwargsReader& reader, const orva_core::Kwargs& kwargs) {
  if (kwargs.is_object("prompt")) {
    return std::shared_ptr<const orva_inference::PromptBuilder>(
        reader.object<orva_inference::PromptBuilder>("prompt", "PromptBuilder"));
  }
  if (auto text = reader.get<std::optional<std::string>>("prompt", std::nullopt)) return std::move(*text);
  return std::monostate{};
}

// A keyword option checked against a list of choices by its constructor: a text is read as given, any
// other value as its printed form (5 reads "5"), which no choice equals, so the constructor's own choice
// error names it; absent: `fallback`.
inline std::string read_choice_arg(orva_core::KwargsReader& reader, std::string_view name, std::string fallback) {
  const auto value = reader.get<orva_core::Json>(name, orva_core::Json(std::move(fallback)));
  return value.is_string() ? value.get<std::string>() : orva_core::py_repr(value);
}

// Names joined with ", " in the order given.
template <class Range>
std::string join_names(const Range& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += std::string_view(n);
  }
  return out;
}

// Checks the model ID a preset builds its invoker from (the "model_id" of `invoker`, when it is text): the
// provider/model form, of a provider with a language-model invoker. Else ComponentConfigError for `component`
// naming model_id, the form or the providers, and `variable` (when not empty) as where the ID came from; the
// ID itself is never shown (it may be anything pasted into a variable).
inline void check_preset_model_id(std::string_view component, const orva_core::Kwargs& invoker,
                                  std::string_view variable, orva_core::Json debug_info) {
  if (!invoker.contains("model_id") || invoker.is_object("model_id") || !invoker.json("model_id").is_string()) return;
  const auto text = invoker.json("model_id").get<std::string>();
  const auto& known = orva_inference::LM_INVOKER_PROVIDERS;
  const std::size_t slash = text.find('/');
  const std::string_view provider = std::string_view(text).substr(0, slash == std::string::npos ? 0 : slash);
  const bool known_provider = std::find(known.begin(), known.end(), provider) != known.end();
  bool parses = true;
  try {
    (void)orva_inference::ModelId::from_string(text);
  } catch (const std::invalid_argument&) {
    parses = false;
  }
  if (parses && known_provider) return;
  std::string next_step =
      !provider.empty() && !known_provider
          ? "Use a model ID of one of these providers: " + join_names(known) + ", such as google/gemini-2.5-flash."
          : "Use the provider/model format, such as google/gemini-2.5-flash.";
  if (!variable.empty()) next_step += " The model ID comes from " + std::string(variable) + ".";
  throw exceptions::ComponentConfigError({.component = std::string(component),
                                          .parameter = "model_id",
                                          .next_step = std::move(next_step),
                                          .debug_info = std::move(debug_info)});
}

}  // namespace orva_multimodal::modality_converter::detail
