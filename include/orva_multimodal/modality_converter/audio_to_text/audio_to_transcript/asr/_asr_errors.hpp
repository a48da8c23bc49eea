// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp: how every
// speech-recognition converter reports its failures: one task name, shared next steps, one diagnostics
// shape, one rule for a text source nothing could load, the OpenAI-compatible client's errors, failed FLAC
// conversions and bad results.
//   require_packages({"openai"}, "OpenAI Whisper");                       // throws when missing
//   catch (...) { if (auto e = translate_openai_error(std::current_exception(), "MyConverter")) e->raise(); throw; }
//   throw operation_failed("the service said no", "Try again.", debug_info("provider_call", {.source_kind = "bytes"}));
// The builders return the error and the caller raises it; require_packages and raise_unresolved_source
// raise themselves. Messages hold only these texts, the callers' texts and at most a file's base name.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

inline constexpr std::string_view TRANSCRIPTION_TASK = "audio transcription";
// The service a speech converter sends its audio to, as its errors name it.
inline constexpr std::string_view TRANSCRIPTION_SERVICE = "the transcription service";
inline constexpr std::string_view INSTALL_AUDIO_EXTRA =
    "Install orva-multimodal with its audio feature set (libsndfile, FFTW and ICU), for example: "
    "sudo apt-get install libsndfile1 libfftw3-single3 libicu72.";
inline constexpr std::string_view RETRY_OR_CONTACT = "Try again, and contact the application owner if it persists.";
inline constexpr int FLAC_MAX_SAMPLE_RATE_HZ = 655350;
inline constexpr std::string_view TIMEOUT_NEXT_STEP = "Try again later, or use shorter audio.";
inline constexpr std::string_view VALID_SOURCE_WITH_URLS =
    "Provide audio bytes, the path of an audio file, a base64 string of audio, a downloadable audio URL, or a "
    "YouTube URL.";
inline constexpr std::string_view OPENAI_API_KEY_NEXT_STEP =
    "Check the API key for the transcription endpoint and try again.";
inline constexpr std::string_view OPENAI_MODEL_NEXT_STEP =
    "Check the model name, and that the API key can use that model.";

// The optional components the converters check (orva_core optional packages).
inline constexpr std::string_view OPENAI_PACKAGE = "openai";
inline constexpr std::string_view SOUNDFILE_PACKAGE = "soundfile";
inline constexpr std::string_view RESAMPLER_PACKAGE = "fftw";
inline constexpr std::string_view LANGUAGE_TAGS_PACKAGE = "icu";

struct DebugInfoOptions {
  std::string_view source_kind = "unknown";
  // A local failure (import, decoder, parser, validation): its type, safe text and trace are kept.
  std::exception_ptr error = nullptr;
  // A provider or network failure: only its type name is kept.
  std::exception_ptr provider_error = nullptr;
  // Further keys (size_bytes, status_code, sample_rate_hz, duration_seconds, ...), set after the first four.
  orva_core::Json details = orva_core::Json::object();
};

// {"operation", "stage", "modality": "audio", "source_kind", details..., "error_type"...}; operation is
// "unknown" for the stage "configure", else "modality_converter.convert". A new mapping on every call.
[[nodiscard]] orva_core::Json debug_info(std::string_view stage, const DebugInfoOptions& options = {});

// Returns when every package is available. An error of the BaseError family from the check passes
// unchanged; a missing package is MediaBackendUnavailableError naming `backend`, with no cause.
void require_packages(const std::vector<std::string>& packages, std::string_view backend);

// Throws the source error that fits a text no resolver could load: MediaSourceAccessDeniedError for an
// existing regular file the process may not read; for one it may read (whose audio the converter could not
// decode: it reads what libsndfile reads) MediaInputUnsupportedError naming the file's media type and the
// types it reads, or MediaInputInvalidError naming those formats where the container is one of them but its
// codec is not; MediaSourceNotFoundError for a path-like text naming nothing, else MediaInputInvalidError
// with `valid_input`. Errors name a base name at most; no cause.
[[noreturn]] void raise_unresolved_source(std::string_view audio_source, std::string_view valid_input);

// The taxonomy error to raise (with no cause) in place of an error of the OpenAI-compatible client, or
// null when `error` is not an orva_clients::APIError.
[[nodiscard]] std::unique_ptr<exceptions::MultimodalError> translate_openai_error(const std::exception_ptr& error,
                                                                                  std::string_view component);

// The error for a failed mono FLAC conversion of `audio`: MediaOperationFailedError when its sample rate
// is above what FLAC stores, else MediaProfilingError. Raise it with the failure as its cause.
[[nodiscard]] std::unique_ptr<exceptions::MultimodalError> flac_conversion_error(std::span<const std::uint8_t> audio,
                                                                                 const std::exception_ptr& error);

// Returns when `value` is one of `choices`; else ComponentConfigError for `component` and `parameter` with
// the next step "Use a or b." and `info` as its diagnostics.
void require_choice(std::string_view component, std::string_view parameter, std::string_view value,
                    std::span<const std::string_view> choices, orva_core::Json info);

// MediaOperationFailedError with task "audio transcription", the caller's safe reason and next step.
[[nodiscard]] exceptions::MediaOperationFailedError operation_failed(std::string reason, std::string next_step,
                                                                     orva_core::Json info);
// The reason of an answer that is a redirect (a 3xx status): the HTTP layer never sends a request that
// carries the key and the audio on to another address, so the redirect reaches the converter unfollowed.
[[nodiscard]] std::string redirect_reason(long status);

// MediaResultOperationError with task "audio transcription" and diagnostics at stage "result"; a
// validation error is summarised field by field, without the rejected values.
[[nodiscard]] exceptions::MediaResultOperationError invalid_result(std::string_view next_step = RETRY_OR_CONTACT,
                                                                   const std::exception_ptr& error = nullptr);

namespace detail {
// The sample rate libsndfile reads from the header of `audio`, or none when it cannot.
[[nodiscard]] std::optional<int> _readable_sample_rate(std::span<const std::uint8_t> audio);
// "1 validation error for AudioTranscript: start_time: Input should be a valid number".
[[nodiscard]] std::string _describe_validation_error(const orva_core::ValidationError& error);
}  // namespace detail

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
