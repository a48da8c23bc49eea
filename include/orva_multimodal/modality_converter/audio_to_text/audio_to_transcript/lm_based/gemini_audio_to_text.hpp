// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/gemini_audio_to_text.hpp:
// the older Gemini transcriber, kept for its constructor (an API key or Google service-account
// credentials, a model name, prompt texts, a retry count and a time-out).
//   LMBasedGeminiAudioToText gemini({.api_key = key});
//   LMBasedGeminiAudioToText on_vertex({.credentials_path = "sa.json", .project_id = "proj"});
//   auto segments = co_await gemini.convert(std::string("call.mp3"));
// New code uses LMBasedAudioToTranscript::from_preset. Conversions are the base class's.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/retry.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based {

// The module's public names, in order.
inline constexpr std::array<std::string_view, 4> GEMINI_MODULE_PUBLIC_NAMES{
    "DEFAULT_SYSTEM_PROMPT", "DEFAULT_USER_PROMPT", "AudioTranscripts", "LMBasedGeminiAudioToText"};

inline constexpr std::string_view PRIVATE_KEY_NEXT_STEP =
    "Provide a Google service account JSON whose private_key keeps its line breaks (\\n), not escaped ones.";
inline constexpr std::string_view FALLBACK_NEXT_STEP =
    "This version of orva-inference has no fallback request processors. Remove fallback_lmrp.";
inline constexpr std::string_view CREDENTIALS_INFO_UNSUPPORTED_NEXT_STEP =
    "This version of orva-inference does not support credentials_info. Pass credentials_path with the path to the "
    "service account JSON file instead.";
inline constexpr std::string_view API_KEY_WITHOUT_INFO_NEXT_STEP =
    "Pass either api_key for Google Gen AI, or credentials_path for Vertex AI, not both.";

// The constructor's parameters. A given value counts even when empty; none is std::nullopt.
struct GeminiAudioToTextOptions {
  std::optional<std::string> api_key;
  std::string model = "gemini-3.1-flash-lite";
  // A text (deprecated) or a PromptBuilder; none: the two prompt texts below.
  std::variant<std::monostate, std::string, std::shared_ptr<const orva_inference::PromptBuilder>> prompt;
  std::string system_prompt = std::string(DEFAULT_SYSTEM_PROMPT);  // deprecated when changed
  std::string user_prompt = std::string(DEFAULT_USER_PROMPT);      // deprecated when changed
  orva_core::Json max_retries = 3;
  // Seconds the whole request may take, retries included, a finite number above 0; null:
  // orva_inference::DEFAULT_REQUEST_DEADLINE (600 s). A longer request needs a larger number.
  orva_core::Json timeout = 300;
  std::optional<std::vector<Postprocessor>> postprocessors;
  std::optional<std::string> credentials_path;
  std::optional<orva_core::Json> credentials_info;
  std::optional<std::string> project_id;
  std::optional<std::string> location = "global";
  // A ready request processor: nothing else is read or built.
  std::shared_ptr<orva_inference::LMRequestProcessor> lm_request_processor;
};

class LMBasedGeminiAudioToText : public LMBasedAudioToTranscript {
 public:
  static constexpr std::string_view kClassName = "LMBasedGeminiAudioToText";

  // Builds the retry setting, the prompt builder and a Google invoker (AudioTranscripts as its schema,
  // no upload, analytics on) unless a request processor is given. Errors: ComponentConfigError naming
  // "timeout", "max_retries", "credentials_info", "credentials_path" or "api_key" (no cause); other
  // failures of the invoker unchanged.
  explicit LMBasedGeminiAudioToText(GeminiAudioToTextOptions options = {});

  // The constructor's parameters (GeminiAudioToTextOptions' fields, in order), which from_kwargs reads
  // (and the converter builder checks).
  static constexpr std::array<orva_core::Parameter, 13> kParameters{{
      {"api_key", orva_core::ParameterKind::positional_or_keyword, true},
      {"model", orva_core::ParameterKind::positional_or_keyword, true},
      {"prompt", orva_core::ParameterKind::positional_or_keyword, true},
      {"system_prompt", orva_core::ParameterKind::positional_or_keyword, true},
      {"user_prompt", orva_core::ParameterKind::positional_or_keyword, true},
      {"max_retries", orva_core::ParameterKind::positional_or_keyword, true},
      {"timeout", orva_core::ParameterKind::positional_or_keyword, true},
      {"postprocessors", orva_core::ParameterKind::positional_or_keyword, true},
      {"credentials_path", orva_core::ParameterKind::positional_or_keyword, true},
      {"credentials_info", orva_core::ParameterKind::positional_or_keyword, true},
      {"project_id", orva_core::ParameterKind::positional_or_keyword, true},
      {"location", orva_core::ParameterKind::positional_or_keyword, true},
      {"lm_request_processor", orva_core::ParameterKind::positional_or_keyword, true},
  }};
  // The constructor from keyword options: "prompt" a text or a PromptBuilder object, "postprocessors" a
  // Postprocessors object, "lm_request_processor" an LMRequestProcessor object (each or none).
  static std::shared_ptr<LMBasedGeminiAudioToText> from_kwargs(const orva_core::Kwargs& kwargs);

  // A transcriber over a FallbackLMRequestProcessor of the parts (a plain LMRequestProcessor on an
  // inference library without one, where a non-empty `fallback_lmrp` is a ComponentConfigError).
  static std::shared_ptr<LMBasedGeminiAudioToText> from_lm_components(
      std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder,
      std::shared_ptr<orva_inference::BaseLMInvoker> lm_invoker,
      std::optional<std::vector<std::shared_ptr<orva_inference::LMRequestProcessor>>> fallback_lmrp = std::nullopt,
      GeminiAudioToTextOptions options = {});
  // A transcriber from a preset (see LMBasedAudioToTranscript::from_preset), through from_lm_components.
  static std::shared_ptr<LMBasedGeminiAudioToText> from_preset(
      std::optional<std::string> preset_name = "default", const orva_core::Kwargs* lm_invoker_kwargs = nullptr,
      const orva_core::Kwargs* prompt_builder_kwargs = nullptr,
      std::optional<std::vector<std::shared_ptr<orva_inference::LMRequestProcessor>>> fallback_lmrp = std::nullopt,
      GeminiAudioToTextOptions options = {});

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  std::string model;
  std::shared_ptr<orva_inference::BaseLMInvoker> client;
  std::string system_prompt;
  std::string user_prompt;

  // The prompt builder of the constructor's arguments; emits at most one deprecation notice.
  static std::shared_ptr<const orva_inference::PromptBuilder> _resolve_prompt(
      const std::variant<std::monostate, std::string, std::shared_ptr<const orva_inference::PromptBuilder>>& prompt,
      const std::string& system_prompt, const std::string& user_prompt);

 protected:
  [[nodiscard]] std::string_view _credentials_rejected_next_step() const noexcept override {
    return "Check the API key or Google service account credentials and try again.";
  }

 private:
  struct Prepared;
  LMBasedGeminiAudioToText(Prepared prepared, GeminiAudioToTextOptions options);
  static Prepared prepare(const GeminiAudioToTextOptions& options);
  void _set_prompt_attrs(const std::string& system_prompt, const std::string& user_prompt);
};

// The older name of the same class.
using GeminiAudioToText = LMBasedGeminiAudioToText;

// The ComponentConfigError of an invalid constructor parameter (component "LMBasedGeminiAudioToText"); an
// absent or empty next step takes the parameter's default.
exceptions::ComponentConfigError _config_error(std::string_view parameter, std::optional<std::string> next_step = {});
// The Google invoker of the constructor: `vertex_ai_params` holds "credentials_path", "credentials_info",
// "project_id" and "location" when given.
std::shared_ptr<orva_inference::GoogleLMInvoker> _create_google_lm_invoker(const std::optional<std::string>& api_key,
                                                                           const std::string& model,
                                                                           const orva_core::RetryConfig& retry_config,
                                                                           const orva_core::Json& vertex_ai_params);
// Loads service-account contents as the invoker would; ComponentConfigError ("credentials_info") when
// they cannot be.
void _check_credentials_info(const orva_core::Json& credentials_info);

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based
