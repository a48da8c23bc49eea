/*
 * Builds an audio-to-transcript converter on a Google LM invoker, from an options struct, keyword
 * arguments, ready LM components or a preset. The options constructor relies on prepare, which
 * either adopts a supplied request processor or checks the retry settings, resolves the prompt,
 * gathers the Google settings and creates an invoker with a processor around it. Invoker and
 * processor are shared, so the converter's client is the same object its processor calls.
 * Recognised configuration failures are turned into a ComponentConfigError that names the
 * parameter and the next step; others pass through unchanged.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/gemini_audio_to_text.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include "../../../converter_support.hpp"
#include "orva_clients/google.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/capabilities.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based {

namespace ex = orva_multimodal::exceptions;
namespace inf = orva_inference;
using orva_core::Json;

namespace {

Json configure_gemini_debug_info() {
  return Json{{"operation", "unknown"}, {"stage", "configure"}, {"modality", "audio"}, {"source_kind", "unknown"}};
}

// Both statics are built once, on the first call. timeout_step has to be declared before the map
// and stay static, because the map holds only a string_view into it.
const std::map<std::string_view, std::string_view>& default_next_steps() {
  // None is not "no limit": the invoker's default limit holds then.
  static const std::string timeout_step =
      "Set timeout to " + std::string(orva_core::TIME_LIMIT_RULE) + ", or to None for the default limit of " +
      std::to_string(inf::DEFAULT_REQUEST_DEADLINE.count()) + " s; to allow longer, give a larger number.";
  // An entry is needed for each parameter that is reported without its own next step, since
  // _config_error looks it up with at().
  static const std::map<std::string_view, std::string_view> steps{
      {"timeout", timeout_step},
      {"max_retries", "Set max_retries to 0 or a positive whole number."},
      {"credentials_path", "Provide the path to a readable Google service account JSON file."},
      {"credentials_info", "Provide the complete contents of a Google service account JSON file."},
      {"api_key",
       "Pass either api_key for Google Gen AI, or credentials_path or credentials_info for Vertex AI, not both."},
  };
  return steps;
}

void warn(std::string_view warner, std::string details) {
  orva_core::warn_deprecated({"0.3.36", "0.4.0", "0.3.36", std::move(details)}, warner);
}

}  // namespace

// Returns the error instead of throwing it, so that guard handlers can hand it back and other
// callers can throw it themselves.
ex::ComponentConfigError _config_error(std::string_view parameter, std::optional<std::string> next_step) {
  // A missing or empty next_step falls back to the table. For a parameter with no entry there,
  // at() throws std::out_of_range, so such a caller must pass its own text.
  std::string step = next_step && !next_step->empty() ? *next_step : std::string(default_next_steps().at(parameter));
  return ex::ComponentConfigError({.component = std::string(LMBasedGeminiAudioToText::kClassName),
                                   .parameter = std::string(parameter),
                                   .next_step = std::move(step),
                                   .debug_info = configure_gemini_debug_info()});
}

// A trial parse whose result is discarded; only its failure matters. Private key failures get
// PRIVATE_KEY_NEXT_STEP, other credential failures the table's default step, and in both cases the
// original error is not attached as the cause.
void _check_credentials_info(const Json& credentials_info) {
  // The loader's value error (GooglePrivateKeyError or another) is a private key it cannot parse, typically
  // escaped line breaks.
  const auto private_key = [](const std::exception&) {
    return _config_error("credentials_info", std::string(PRIVATE_KEY_NEXT_STEP));
  };
  orva_core::guard({orva_core::on<orva_clients::GooglePrivateKeyError>(private_key, orva_core::CauseMode::drop_cause),
                    orva_core::on<orva_clients::GoogleCredentialsError>(
                        [](const orva_clients::GoogleCredentialsError&) { return _config_error("credentials_info"); },
                        orva_core::CauseMode::drop_cause),
                    orva_core::on<std::invalid_argument>(private_key, orva_core::CauseMode::drop_cause)},
                   [&] {
                     (void)orva_clients::ServiceAccountCredentials::from_info(
                         credentials_info, {std::string(orva_clients::CLOUD_PLATFORM_SCOPE)});
                   });
}

// Creates the invoker and translates its construction errors according to which settings the
// caller supplied. vertex_ai_params must hold only settings that were really given, because
// presence of a key is what is tested, both for filling the config and for choosing the error.
std::shared_ptr<inf::GoogleLMInvoker> _create_google_lm_invoker(const std::optional<std::string>& api_key,
                                                                const std::string& model,
                                                                const orva_core::RetryConfig& retry_config,
                                                                const Json& vertex_ai_params) {
  const bool has_path = vertex_ai_params.contains("credentials_path");
  // True for either form of credentials; the api_key conflict below needs this, while the file
  // errors need has_path alone.
  const bool has_credentials = has_path || vertex_ai_params.contains("credentials_info");
  inf::LMInvokerConfig config;
  // Ties the invoker's response schema to AudioTranscripts, so a change to that type also changes
  // what is requested here.
  config.response_schema = AudioTranscripts::response_schema();
  config.retry_config = retry_config;
  config.auto_upload = false;
  config.output_analytics = true;
  if (has_path) config.credentials_path = vertex_ai_params["credentials_path"].get<std::string>();
  if (vertex_ai_params.contains("credentials_info")) config.credentials_info = vertex_ai_params["credentials_info"];
  if (vertex_ai_params.contains("project_id")) config.project_id = vertex_ai_params["project_id"].get<std::string>();
  if (vertex_ai_params.contains("location")) config.location = vertex_ai_params["location"].get<std::string>();
  // The failure is replaced, not chained: its text reaches neither the message nor the diagnostics, but for
  // what the key file's reader says about it (what the path is, or that its content is no key: the
  // library's own sentence, naming no path and no part of the key). A row whose condition does not hold lets
  // the failure pass unchanged.
  const auto key_file_error = [](const std::exception& e) {
    // The message is the reader's own sentence, a space, and then the default step for
    // credentials_path.
    return _config_error("credentials_path",
                         std::string(e.what()) + " " + std::string(default_next_steps().at("credentials_path")));
  };
  // Returns the invoker made by the last argument. That lambda moves config away, so it can serve
  // for one construction only.
  return orva_core::guard({orva_core::on<orva_clients::GoogleCredentialsError>(
                               [&](const orva_clients::GoogleCredentialsError& e, const std::exception_ptr& caught) {
                                 // The path is checked first, so when both forms are given the
                                 // failure is reported against credentials_path. The cast is
                                 // needed because key_file_error takes std::exception, which lets
                                 // it serve the OSError row too; a reference dynamic_cast throws
                                 // std::bad_cast on a mismatch.
                                 if (has_path) return key_file_error(dynamic_cast<const std::exception&>(e));
                                 if (vertex_ai_params.contains("credentials_info"))
                                   return _config_error("credentials_info");
                                 // With neither a path nor credential contents supplied, there is
                                 // no parameter to blame, so the original error continues.
                                 std::rethrow_exception(caught);
                               },
                               orva_core::CauseMode::drop_cause),
                           orva_core::on<orva_core::OSError>(
                               [&](const orva_core::OSError& e, const std::exception_ptr& caught) {
                                 // An operating system error is blamed on the key file only if a
                                 // path was given.
                                 if (!has_path) std::rethrow_exception(caught);
                                 return key_file_error(e);
                               },
                               orva_core::CauseMode::drop_cause),
                           orva_core::on<std::invalid_argument>(
                               [&](const std::invalid_argument&, const std::exception_ptr& caught) {
                                 // The error is read as a conflict only when an api_key and some
                                 // credentials are both present. With an api_key alone, the same
                                 // exception type must come from something else and is rethrown as
                                 // it was.
                                 if (!api_key || !has_credentials) std::rethrow_exception(caught);
                                 // The default api_key step mentions credentials_info, so it is
                                 // used only if the invoker accepts that setting; otherwise a
                                 // separate text is used.
                                 if (inf::google_invoker_accepts_credentials_info()) return _config_error("api_key");
                                 return _config_error("api_key", std::string(API_KEY_WITHOUT_INFO_NEXT_STEP));
                               },
                               orva_core::CauseMode::drop_cause)},
                          [&] { return std::make_shared<inf::GoogleLMInvoker>(model, api_key, std::move(config)); });
}

// Carries both results of prepare to the delegated constructor, which gives the processor to the
// base class and keeps the invoker as client.
struct LMBasedGeminiAudioToText::Prepared {
  std::shared_ptr<inf::LMRequestProcessor> processor;
  std::shared_ptr<inf::BaseLMInvoker> client;
};

// Picks the prompt by precedence: a string, then a non-null builder, then the system_prompt and
// user_prompt pair. A given prompt therefore makes the pair irrelevant, and no warning is issued
// about it.
std::shared_ptr<const inf::PromptBuilder> LMBasedGeminiAudioToText::_resolve_prompt(
    const std::variant<std::monostate, std::string, std::shared_ptr<const inf::PromptBuilder>>& prompt,
    const std::string& system_prompt, const std::string& user_prompt) {
  if (const auto* text = std::get_if<std::string>(&prompt)) {
    warn("_warn_deprecated_string_prompt", "Passing prompt as str is deprecated. Use PromptBuilder instead.");
    // The string becomes the user template, with an empty system template; the default system
    // prompt is not added.
    return std::make_shared<const inf::PromptBuilder>(std::string(), *text);
  }
  // A variant holding a null builder pointer does not count as a prompt and falls through to the
  // pair below.
  if (const auto* builder = std::get_if<std::shared_ptr<const inf::PromptBuilder>>(&prompt); builder && *builder) {
    return *builder;
  }
  // Detects use of the old arguments by comparing with the defaults, so passing the default text
  // explicitly gives no warning. Changing just one of the two is enough to warn.
  if (system_prompt != DEFAULT_SYSTEM_PROMPT || user_prompt != DEFAULT_USER_PROMPT) {
    warn("_warn_deprecated_legacy_prompt_args",
         "Passing system_prompt/user_prompt directly is deprecated. Use prompt=PromptBuilder instead.");
  }
  return std::make_shared<const inf::PromptBuilder>(system_prompt, user_prompt);
}

LMBasedGeminiAudioToText::Prepared LMBasedGeminiAudioToText::prepare(const GeminiAudioToTextOptions& o) {
  // A supplied processor wins outright: retry settings, prompt, model and credentials in the
  // options are then neither checked nor used to create an invoker.
  if (o.lm_request_processor) return {o.lm_request_processor, o.lm_request_processor->lm_invoker()};
  orva_core::RetryConfig retry;
  try {
    // Checked before the prompt and the credentials, so a bad retry value is reported before any
    // deprecation warning or key parsing.
    retry = orva_core::RetryConfig::model_validate(Json{{"max_retries", o.max_retries}, {"timeout", o.timeout}});
  } catch (const orva_core::ValidationError& e) {
    // One error is raised even if both values are bad, and timeout takes priority. Issues at
    // [max_retries] and [timeout] give "timeout"; an issue without a location counts towards
    // max_retries.
    bool timeout = false;
    for (const auto& issue : e.errors()) {
      if (!issue.loc.empty() && issue.loc[0] == "timeout") timeout = true;
    }
    throw _config_error(timeout ? "timeout" : "max_retries");
  }
  auto builder = _resolve_prompt(o.prompt, o.system_prompt, o.user_prompt);
  // Unset options are left out entirely, because _create_google_lm_invoker decides by the presence
  // of a key.
  Json vertex = Json::object();
  if (o.credentials_path) vertex["credentials_path"] = *o.credentials_path;
  if (o.credentials_info) vertex["credentials_info"] = *o.credentials_info;
  if (o.project_id) vertex["project_id"] = *o.project_id;
  if (o.location) vertex["location"] = *o.location;
  if (o.credentials_info) {
    // Support is tested before the contents are parsed, so a caller whose invoker cannot take
    // credentials_info is told that first, whatever state the contents are in.
    if (!inf::google_invoker_accepts_credentials_info()) {
      throw _config_error("credentials_info", std::string(CREDENTIALS_INFO_UNSUPPORTED_NEXT_STEP));
    }
    // The trial parse runs only if the contents are the sole credential. With an api_key or a path
    // alongside, the combination is left to the invoker's constructor and its error mapping.
    if (!o.api_key && !o.credentials_path) _check_credentials_info(*o.credentials_info);
  }
  std::shared_ptr<inf::BaseLMInvoker> invoker = _create_google_lm_invoker(o.api_key, o.model, retry, vertex);
  return {std::make_shared<inf::LMRequestProcessor>(std::move(builder), invoker), invoker};
}

// Each option's own initial value serves as the default for its keyword, so defaults are kept in
// GeminiAudioToTextOptions and not repeated here.
std::shared_ptr<LMBasedGeminiAudioToText> LMBasedGeminiAudioToText::from_kwargs(const orva_core::Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, kParameters, kwargs);
  GeminiAudioToTextOptions o;
  o.api_key = r.get("api_key", o.api_key);
  o.model = r.get("model", o.model);
  o.prompt = modality_converter::detail::read_prompt_arg(r, kwargs);
  o.system_prompt = r.get("system_prompt", o.system_prompt);
  o.user_prompt = r.get("user_prompt", o.user_prompt);
  o.max_retries = r.get("max_retries", o.max_retries);
  o.timeout = r.get("timeout", o.timeout);
  o.postprocessors = read_postprocessors(r);
  o.credentials_path = r.get("credentials_path", o.credentials_path);
  o.credentials_info = r.get("credentials_info", o.credentials_info);
  o.project_id = r.get("project_id", o.project_id);
  o.location = r.get("location", o.location);
  o.lm_request_processor = r.object<inf::LMRequestProcessor>("lm_request_processor", "LMRequestProcessor");
  // Runs after the last read and before construction, so problems it reports come ahead of prompt
  // warnings and invoker creation.
  r.finish();
  return std::make_shared<LMBasedGeminiAudioToText>(std::move(o));
}

LMBasedGeminiAudioToText::LMBasedGeminiAudioToText(GeminiAudioToTextOptions options)
    : LMBasedGeminiAudioToText(prepare(options), std::move(options)) {}

// Only postprocessors and model are moved out of options here, which leaves the two prompt strings
// intact for the constructor body.
LMBasedGeminiAudioToText::LMBasedGeminiAudioToText(Prepared prepared, GeminiAudioToTextOptions options)
    : LMBasedAudioToTranscript(std::move(prepared.processor), std::move(options.postprocessors)),
      model(std::move(options.model)),
      client(std::move(prepared.client)) {
  _set_prompt_attrs(options.system_prompt, options.user_prompt);
}

// Keeps the public prompt strings in line with the prompt in use: when there is one, its templates
// replace the option strings, and a missing template becomes an empty string. The options are used
// only without a prompt.
void LMBasedGeminiAudioToText::_set_prompt_attrs(const std::string& system, const std::string& user) {
  if (prompt != nullptr) {
    system_prompt = prompt->system_template().value_or("");
    user_prompt = prompt->user_template().value_or("");
  } else {
    system_prompt = system;
    user_prompt = user;
  }
}

// Wraps the given builder and invoker in a processor and stores it in the options, replacing one
// already there. prepare then takes its early return, so options.model is only recorded on the
// converter and does not select the model of lm_invoker.
std::shared_ptr<LMBasedGeminiAudioToText> LMBasedGeminiAudioToText::from_lm_components(
    std::shared_ptr<const inf::PromptBuilder> prompt_builder, std::shared_ptr<inf::BaseLMInvoker> lm_invoker,
    std::optional<std::vector<std::shared_ptr<inf::LMRequestProcessor>>> fallback_lmrp,
    GeminiAudioToTextOptions options) {
  if (inf::has_fallback_request_processor()) {
    // Used even without fallbacks when the type is available; an absent list is passed as an empty
    // one.
    options.lm_request_processor = std::make_shared<inf::FallbackLMRequestProcessor>(
        std::move(prompt_builder), std::move(lm_invoker),
        fallback_lmrp.value_or(std::vector<std::shared_ptr<inf::LMRequestProcessor>>{}));
  } else if (fallback_lmrp && !fallback_lmrp->empty()) {
    // Only a non-empty list is refused; an absent or empty one continues with the plain processor.
    // The explicit text is required because the default table has no fallback_lmrp entry.
    throw _config_error("fallback_lmrp", std::string(FALLBACK_NEXT_STEP));
  } else {
    options.lm_request_processor =
        std::make_shared<inf::LMRequestProcessor>(std::move(prompt_builder), std::move(lm_invoker));
  }
  return std::make_shared<LMBasedGeminiAudioToText>(std::move(options));
}

std::shared_ptr<LMBasedGeminiAudioToText> LMBasedGeminiAudioToText::from_preset(
    std::optional<std::string> preset_name, const orva_core::Kwargs* lm_invoker_kwargs,
    const orva_core::Kwargs* prompt_builder_kwargs,
    std::optional<std::vector<std::shared_ptr<inf::LMRequestProcessor>>> fallback_lmrp,
    GeminiAudioToTextOptions options) {
  // The template argument makes the shared base routine build this class. The keyword pointers are
  // handed on without being dereferenced here.
  return LMBasedAudioToTranscript::from_preset<LMBasedGeminiAudioToText>(
      std::move(preset_name), lm_invoker_kwargs, prompt_builder_kwargs, std::move(fallback_lmrp), std::move(options));
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based
