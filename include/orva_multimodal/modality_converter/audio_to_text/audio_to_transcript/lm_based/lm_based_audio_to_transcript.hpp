// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp:
// audio transcribed by a multimodal language model in one structured-output request.
//   orva_core::Kwargs invoker{{"api_key", key}};
//   auto t = LMBasedAudioToTranscript::from_preset("default", &invoker);
//   t->set_prompt_context({{"language", "id"}});                  // kept for later conversions
//   auto segments = co_await t->convert(std::string("/data/call.mp3"));   // or bytes, or a YouTube link
// The whole audio goes as one attachment (a YouTube link as a reference the model's provider reads);
// the reply's segments are validated and post-processed (by default normalize_transcript_timestamps).
// Failures of the request become errors of the taxonomy, never with the provider's text.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/object.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/schema/multimodal.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/exceptions/base.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/preset_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/prompt_capabilities.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based {

using Segments = std::vector<orva_core::AudioTranscript>;

// A step run over the segments of every conversion: it returns the new segments, or none to keep the ones
// it was given. Synchronous or asynchronous; its name appears in the warning for a returned none.
class Postprocessor {
 public:
  using Sync = std::function<std::optional<Segments>(const Segments&)>;
  using Async = std::function<orva_core::Task<std::optional<Segments>>(Segments)>;
  // Also given the length in seconds of the audio sent, when its bytes tell it (none otherwise).
  using Timed = std::function<std::optional<Segments>(const Segments&, std::optional<double> audio_duration)>;
  Postprocessor(std::string name, Sync fn) : name_(std::move(name)), sync_(std::move(fn)) {}
  Postprocessor(std::string name, Async fn) : name_(std::move(name)), async_(std::move(fn)) {}
  Postprocessor(std::string name, Timed fn) : name_(std::move(name)), timed_(std::move(fn)) {}
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // Whether the step reads the audio's length (the converter measures it only then).
  [[nodiscard]] bool wants_audio_duration() const noexcept { return static_cast<bool>(timed_); }
  [[nodiscard]] orva_core::Task<std::optional<Segments>> operator()(
      Segments segments, std::optional<double> audio_duration = std::nullopt) const;

 private:
  std::string name_;
  Sync sync_;
  Async async_;
  Timed timed_;
};

// Post-processors handed over in keyword options (the "postprocessors" option of from_kwargs).
class Postprocessors : public orva_core::Object {
 public:
  static constexpr std::string_view kClassName = "Postprocessors";
  explicit Postprocessors(std::vector<Postprocessor> items = {}) : items(std::move(items)) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  std::vector<Postprocessor> items;
};
// The items of a "postprocessors" option (a Postprocessors object; none or absent: none).
std::optional<std::vector<Postprocessor>> read_postprocessors(orva_core::KwargsReader& reader);

// normalize_transcript_timestamps as a post-processor, the converter's default: given the length of the
// audio sent, a batch already in absolute seconds within it is kept (normalize_transcript_timestamps_within).
Postprocessor normalize_timestamps_postprocessor();

inline constexpr std::string_view VALID_AUDIO_SOURCES =
    "Provide audio bytes, the path of an audio file, or a YouTube URL.";
inline constexpr std::string_view YOUTUBE_SOURCE_LABEL = "the YouTube URL";
inline constexpr std::string_view TRANSCRIPTION_TASK = "audio transcription";
inline constexpr std::string_view TIMEOUT_REASON = "the LM request exceeded its time limit";
inline constexpr std::string_view TIMEOUT_NEXT_STEP = "Retry the request or increase the LM request timeout.";
inline constexpr std::string_view NO_RESULT_NEXT_STEP =
    "Check that the selected model supports audio input and structured output, then try again.";
// How the inference library reports a reply that stopped at the model's token limit (MAX_TOKENS).
inline constexpr std::string_view REPLY_CUT_OFF = "The model's reply was cut off before it was complete";
inline constexpr std::string_view CUT_OFF_NEXT_STEP =
    "Use shorter audio, or a model or setting that allows a longer reply, then try again.";
inline constexpr std::string_view BAD_SEGMENTS_NEXT_STEP =
    "Check that the response schema matches AudioTranscripts, then try again.";
inline constexpr std::string_view PROMPT_CONTEXT_NEXT_STEP =
    "Pass prompt_context as a dict that maps prompt variable names to values.";
inline constexpr std::array<std::string_view, 2> MISSING_PROMPT_VALUES_NEXT_STEPS{
    "Pass it in prompt_context, or set it with set_prompt_context.",
    "Pass them in prompt_context, or set them with set_prompt_context."};
inline constexpr std::string_view BLOCKED_NEXT_STEP =
    "The model's safety filters blocked this audio. Try different audio or another model.";
inline constexpr std::array<std::string_view, 4> BLOCKED_FINISH_REASONS{"SAFETY", "BLOCKLIST", "PROHIBITED_CONTENT",
                                                                        "SPII"};
inline constexpr std::string_view CREDENTIALS_MISSING_PARAMETER = "API key or Google service account credentials";
inline constexpr std::string_view CREDENTIALS_MISSING_NEXT_STEP =
    "Pass api_key or set the GOOGLE_API_KEY environment variable, or provide the path to a Google service account "
    "JSON file.";
inline constexpr std::string_view MODEL_NOT_FOUND_NEXT_STEP =
    "Check the model name, and that the API key can use that model.";
inline constexpr std::string_view INVOKER_FAILED_DETAIL = "the model invocation failed";
inline constexpr std::string_view INVOKER_FAILED_NEXT_STEP =
    "Try again, and contact the application owner if it persists.";
inline constexpr std::array<std::string_view, 2> INLINE_DATA_KINDS{"bytes", "path"};
inline constexpr std::size_t MAX_NAME_LENGTH = 255;
inline constexpr std::size_t MAX_PATH_LENGTH = 4096;
inline constexpr std::string_view RESERVED_KEYS_NEXT_STEP =
    "Remove keys reserved for request options: history, extra_contents, hyperparameters, event_emitter, "
    "auto_execute_tools, max_lm_calls, trace_attributes, trace_config.";
// The named options of the request processor's process operation: not prompt variables.
inline constexpr std::array<std::string_view, 8> RESERVED_PROCESS_ARGS{
    "history",      "extra_contents",   "hyperparameters", "event_emitter", "auto_execute_tools",
    "max_lm_calls", "trace_attributes", "trace_config"};

// The diagnostics of the transcriber's errors: operation ("unknown" for stage "configure"), stage,
// modality "audio", source kind, then `details` in order.
orva_core::Json _debug_info(std::string_view stage, std::string_view source_kind = "unknown",
                            const orva_core::Json& details = orva_core::Json::object());
// True when a text is inline media (a data URI, or longer than a path or a path component may be).
bool _is_inline_data(std::string_view source);

class LMBasedAudioToTranscript : public BaseAudioToTranscript, public PromptContextSettable, public PromptReplaceable {
 public:
  static constexpr std::string_view kClassName = "LMBasedAudioToTranscript";
  static constexpr std::array<std::string_view, 2> SUPPORTED_MIME_TYPES{"audio/*", "video/*"};

  // ComponentConfigError (parameter "lm_request_processor") without a processor. `postprocessors` none:
  // normalize_transcript_timestamps alone.
  explicit LMBasedAudioToTranscript(std::shared_ptr<orva_inference::LMRequestProcessor> lm_request_processor,
                                    std::optional<std::vector<Postprocessor>> postprocessors = std::nullopt);

  // The constructor's parameters, which from_kwargs reads (and the converter builder checks).
  static constexpr std::array<orva_core::Parameter, 2> kParameters{{
      {"lm_request_processor", orva_core::ParameterKind::positional_or_keyword, false},
      {"postprocessors", orva_core::ParameterKind::positional_or_keyword, true},
  }};
  // The constructor from keyword options: "lm_request_processor" (an LMRequestProcessor object) and
  // "postprocessors" (a Postprocessors object, or none).
  static std::shared_ptr<LMBasedAudioToTranscript> from_kwargs(const orva_core::Kwargs& kwargs);

  // A transcriber of the class `Self` from a named preset (see get_preset_audio_to_transcript);
  // `args` go to Self's constructor after the request processor.
  template <class Self = LMBasedAudioToTranscript, class... Args>
  static std::shared_ptr<Self> from_preset(std::optional<std::string> preset_name = "default",
                                           const orva_core::Kwargs* lm_invoker_kwargs = nullptr,
                                           const orva_core::Kwargs* prompt_builder_kwargs = nullptr, Args&&... args) {
    auto parts = get_preset_audio_to_transcript(std::move(preset_name), lm_invoker_kwargs, prompt_builder_kwargs);
    return Self::from_lm_components(std::move(parts.prompt_builder), std::move(parts.lm_invoker),
                                    std::forward<Args>(args)...);
  }
  // A transcriber over a request processor of the two parts.
  template <class... Args>
  static std::shared_ptr<LMBasedAudioToTranscript> from_lm_components(
      std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder,
      std::shared_ptr<orva_inference::BaseLMInvoker> lm_invoker, Args&&... args) {
    return std::make_shared<LMBasedAudioToTranscript>(
        _request_processor(std::move(prompt_builder), std::move(lm_invoker)), std::forward<Args>(args)...);
  }
  // A request processor over the two parts, made in this library, so that a host calling from_preset or
  // from_lm_components is not linked to the platform's private request-processor library.
  static std::shared_ptr<orva_inference::LMRequestProcessor> _request_processor(
      std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder,
      std::shared_ptr<orva_inference::BaseLMInvoker> lm_invoker);

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // Stores a copy of `prompt_context` (a mapping; none or empty: nothing) for later requests, replacing the
  // previous one. ComponentConfigError (parameter "prompt_context") for anything else.
  void set_prompt_context(const orva_core::Json& prompt_context = nullptr) override;
  void clear_prompt_context();
  // Sets `prompt`. The requests are built from the request processor's own builder, which stays.
  void replace_prompt(std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder) override {
    prompt = std::move(prompt_builder);
  }
  [[nodiscard]] bool prompt_reaches_requests() const noexcept override { return false; }
  [[nodiscard]] const orva_core::Json& prompt_context() const noexcept { return *_prompt_context; }

  std::shared_ptr<orva_inference::LMRequestProcessor> lm_request_processor;
  std::shared_ptr<const orva_inference::PromptBuilder> prompt;
  std::vector<Postprocessor> postprocessors;

  // The prompt variables that neither a default nor `prompt_context` gives, sorted.
  [[nodiscard]] std::vector<std::string> _missing_prompt_values(const orva_core::Json& prompt_context) const;
  // The one attachment of a request: audio or video bytes, a YouTube link (a reference) or a local file.
  // Blocking (a file read). Bytes are moved into the attachment, not copied.
  [[nodiscard]] orva_inference::Attachment _resolve_audio_attachment(ConverterSource audio_source) const;
  // MediaInputUnsupportedError, naming the audio types the API takes, for an attachment that the request
  // processor's invoker refuses by its type (the chat completions API takes WAV and MP3 alone).
  void _check_invoker_takes(const orva_inference::Attachment& attachment) const;
  // The length in seconds of the attachment's audio, from its container's metadata; none when unknown.
  [[nodiscard]] static std::optional<double> _audio_duration(const orva_inference::Attachment& attachment) noexcept;
  // The request with the call's options "prompt_context" and "event_emitter".
  orva_core::Task<orva_inference::LMOutput> _invoke_transcription(orva_inference::Attachment attachment,
                                                                  const orva_core::Kwargs& kwargs);
  // The segments of a reply (MediaResultOperationError when there are none or one is malformed).
  [[nodiscard]] Segments _extract_audio_transcripts(const orva_inference::LMOutput& response) const;
  [[nodiscard]] static Segments _validate_transcripts(const orva_core::Json& structured_output, bool blocked = false);
  // The taxonomy error standing for an invoker error (raise it with no cause).
  [[nodiscard]] std::unique_ptr<exceptions::MultimodalError> _translate_invoker_error(
      const orva_inference::BaseInvokerError& error) const;
  // True for a Google invoker with neither an API key nor Vertex AI credentials.
  [[nodiscard]] bool _google_invoker_without_credentials() const;

 protected:
  // The next step when the provider refuses the credentials.
  [[nodiscard]] virtual std::string_view _credentials_rejected_next_step() const noexcept {
    return "Check the model provider's API key and try again.";
  }
  orva_core::Task<Segments> _convert(ConverterSource audio_source, orva_core::Kwargs kwargs) override;

 private:
  // Replaced as a whole, never changed in place: a request's copy is never half-changed.
  std::shared_ptr<const orva_core::Json> _prompt_context;
};

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based
