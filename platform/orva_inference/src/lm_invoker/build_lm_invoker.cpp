/*
 * Picks and constructs the language-model invoker that a model id names. The overload taking loose
 * options checks their types, sorts the credentials into an API key or a service-account mapping,
 * gathers the settings in an LMInvokerConfig and calls the typed overload, which parses the id and
 * chooses the class. An unsupported provider raises an OptionValueError that lists the known ones.
 */
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"

#include <stdexcept>

#include "lm_invoker/wire.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/url.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/lm_invoker/openai_lm_invoker.hpp"

namespace orva_inference {

using orva_core::Json;

std::shared_ptr<BaseLMInvoker> build_lm_invoker(std::string_view model_id, std::optional<std::string> credentials,
                                                LMInvokerConfig config) {
  const ModelId id = ModelId::from_string(model_id);
  // An address left in the name is one the parser did not take: not http(s), or not allowed here.
  if (orva_core::has_scheme_separator(id.name)) {
    throw orva_core::OptionValueError(
        "The model id holds an endpoint address this provider does not take (only http or https, "
        "for OpenAI-compatible providers).");
  }
  if (id.provider == "google") {
    if (id.path) throw orva_core::OptionValueError("A Google model id takes no endpoint address.");
    return std::make_shared<GoogleLMInvoker>(id.name, std::move(credentials), std::move(config));
  }
  // Both provider names lead to the same class; the name is passed on so that the invoker keeps
  // the one the caller used.
  if (id.provider == "openai" || id.provider == "openai-chat-completions") {
    return std::make_shared<OpenAIChatCompletionsLMInvoker>(id.name, std::move(credentials), id.path, std::move(config),
                                                            id.provider);
  }
  std::string known;
  for (const auto provider : LM_INVOKER_PROVIDERS) known += (known.empty() ? "" : ", ") + std::string(provider);
  throw orva_core::OptionValueError("No language-model invoker for the provider '" + id.provider +
                                    "' (known: " + known + ").");
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(const orva_core::Kwargs& options) {
  if (!options.contains("model_id") || options.is_object("model_id") || !options.json("model_id").is_string()) {
    throw orva_core::OptionValueError("build_lm_invoker needs a model_id text.");
  }
  const auto model_id = options.json("model_id").get<std::string>();
  std::optional<std::string> key;
  // Stays null unless the credentials are a mapping, which the is_object test near the end relies
  // on. Null credentials set neither form and leave the choice to the invoker.
  Json credentials_info;
  if (options.contains("credentials") && !options.is_object("credentials")) {
    const auto& c = options.json("credentials");
    if (c.is_string()) {
      key = c.get<std::string>();
    } else if (c.is_object()) {
      credentials_info = c;
    } else if (!c.is_null()) {
      throw orva_core::OptionValueError("The credentials must be an API key text or a service-account key mapping.");
    }
  } else if (options.contains("credentials")) {
    throw orva_core::OptionValueError("The credentials must be an API key text or a service-account key mapping.");
  }
  LMInvokerConfig config;
  const Json config_json = detail::config_from_options(options);
  if (!config_json.empty()) {
    // Settings given as a mapping replace those of an LMInvokerConfig handle one by one.
    LMInvokerConfig overrides = LMInvokerConfig::from_json(config_json);
    for (const auto& [k, v] : config_json.items()) {
      if (k == "retry_config") config.retry_config = overrides.retry_config;
      if (k == "response_schema") config.response_schema = overrides.response_schema;
      if (k == "output_analytics") config.output_analytics = overrides.output_analytics;
      if (k == "auto_upload") config.auto_upload = overrides.auto_upload;
      if (k == "output_transformer") config.output_transformer = overrides.output_transformer;
      if (k == "credentials_path") config.credentials_path = overrides.credentials_path;
      if (k == "credentials_info") config.credentials_info = overrides.credentials_info;
      if (k == "project_id") config.project_id = overrides.project_id;
      if (k == "location") config.location = overrides.location;
      if (k == "client_params") config.client_params = overrides.client_params;
    }
  }
  // Runs after the settings loop, so a mapping passed as credentials wins over a credentials_info
  // given in the config.
  if (credentials_info.is_object()) config.credentials_info = credentials_info;
  return build_lm_invoker(model_id, std::move(key), std::move(config));
}

}  // namespace orva_inference
