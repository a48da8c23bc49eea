/*
 * Turns failures around speech transcription into the package's own exceptions, each with a next
 * step for the user and a debug record, which debug_info builds. The functions that check or
 * refuse input throw directly, while the translating ones return the error, so that a caller can
 * log or clean up before raising it. translate_openai_error returns null for an exception it does
 * not recognise, which leaves the original to the caller.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "../../../../text/path_names.hpp"
#include "../../../../utils/detail/sndfile_memory.hpp"
#include "orva_clients/openai.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "orva_multimodal/utils/text_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

using orva_core::Json;

namespace {

// The service a failed transfer was sent to, as the transcription errors name it.
constexpr std::string_view kService = TRANSCRIPTION_SERVICE;

// The containers libsndfile reads, by the media types the sniffer gives them, and the formats in words.
constexpr std::string_view kSoundfileMimeTypes[] = {"audio/basic",  "audio/flac",  "audio/mpeg", "audio/ogg",
                                                    "audio/x-aiff", "audio/x-w64", "audio/x-wav"};
constexpr std::string_view kSoundfileFormats = "WAV, FLAC, MP3, Ogg Vorbis or Opus, AIFF, AU, W64, or CAF with PCM";

// A readable file whose audio libsndfile could not decode: named by its type (the media profile's, so that
// sound alone in a video container is named as audio) with the formats the converter reads.
[[noreturn]] void raise_undecodable_audio_file(const std::string& path) {
  // This type doubles as the mark for "unknown": it stays when the file cannot be read or
  // profiled, and the tests below treat it as no known format.
  std::string mime = "application/octet-stream";
  bool caf = false;
  try {
    const auto bytes = utils::detail::read_regular_file(path);
    // The size is tested first because std::equal reads four bytes without knowing where the data
    // ends. The flag is set before profiling, so it survives an exception from profile_media.
    caf = bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, std::string_view("caff").begin());
    mime = utils::profile_media(bytes)->mime_type();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): an unknown type, said as such below
  }
  if (caf) mime = "audio/x-caf";  // libmagic knows no Core Audio Format
  const Json info = debug_info("validate", {.source_kind = "string", .details = {{"mime_type", mime}}});
  const bool known_container =
      std::find(std::begin(kSoundfileMimeTypes), std::end(kSoundfileMimeTypes), mime) != std::end(kSoundfileMimeTypes);
  // Decides whether the container or its content is to blame. A type outside the table, such as
  // video/mp4, is refused as unsupported; audio/ogg is in the table, so its codec must be the
  // problem. Core Audio is let through by its flag, since the table does not list it, and the
  // unknown type goes on to the general message.
  if (!known_container && !caf && mime != "application/octet-stream") {
    throw exceptions::MediaInputUnsupportedError(
        {.mime_type = mime,
         .supported_mime_types = {std::begin(kSoundfileMimeTypes), std::end(kSoundfileMimeTypes)},
         .debug_info = info});
  }
  // A container it reads holding a codec it does not (Speex in Ogg, AAC in CAF), or no known format at all.
  const std::string what = mime == "application/octet-stream" ? std::string("the file is in none of these formats")
                                                              : "the " + mime + " file holds a codec it cannot decode";
  throw exceptions::MediaInputInvalidError({.valid_input = "Provide audio in a format this transcriber decodes (" +
                                                           std::string(kSoundfileFormats) + "): " + what + ".",
                                            .debug_info = info});
}

}  // namespace

// Builds the record in layers: the fixed keys, then the caller's details, then the type of a
// provider's error. An `error` comes last, because exception_debug_info is given the finished
// record to extend.
Json debug_info(std::string_view stage, const DebugInfoOptions& options) {
  Json info = Json::object();
  // The configure stage runs while a component is being set up, before there is a conversion to
  // name.
  info["operation"] = stage == "configure" ? "unknown" : "modality_converter.convert";
  info["stage"] = stage;
  info["modality"] = "audio";
  info["source_kind"] = options.source_kind;
  // Details that are not an object are ignored. Keys of an object are written after the fixed
  // ones, so a detail named "stage", for example, replaces the stage set above.
  if (options.details.is_object()) {
    for (const auto& [key, value] : options.details.items()) info[key] = value;
  }
  // Only the type of the provider's exception is recorded here, not its message.
  if (options.provider_error) info["error_type"] = orva_core::type_name(options.provider_error);
  if (options.error) return exceptions::exception_debug_info(options.error, info);
  return info;
}

void require_packages(const std::vector<std::string>& packages, std::string_view backend) {
  try {
    orva_core::check_optional_packages(packages, "audio");
  } catch (const orva_core::BaseError&) {
    // Handlers are tried in order, so an ImportError that is also a BaseError would leave here
    // unchanged; just a plain ImportError is turned into the unavailable backend below.
    throw;
  } catch (const orva_core::ImportError&) {
    throw exceptions::MediaBackendUnavailableError(
        {.backend = std::string(backend),
         .next_step = std::string(INSTALL_AUDIO_EXTRA),
         .debug_info = debug_info("configure", {.error = std::current_exception()})});
  }
}

// Called when no reader could get audio out of a string; it always throws. The causes are tried
// from the most specific to the most general: a file that may not be read, a file that does not
// decode, a path that does not exist, and at last an input that is none of these.
void raise_unresolved_source(std::string_view audio_source, std::string_view valid_input) {
  const std::string candidate(orva_core::strip(audio_source));
  struct stat st {};
  // A file-system query that fails counts as "no".
  if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(candidate.c_str(), R_OK) != 0) {
    throw exceptions::MediaSourceAccessDeniedError(
        {.source_path = utils::detail::file_name(candidate),
         .debug_info = debug_info("source_read", {.source_kind = "string"})});
  }
  // A file the converter was given and could read: its audio is what it does not decode.
  if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // This call does not return, so the code below sees only strings that do not name a regular
    // file, such as a directory, a missing path or plain text.
    raise_undecodable_audio_file(candidate);
  }
  if (utils::looks_like_missing_path(audio_source)) {
    // Trailing separators are dropped so that the path has a last component to name: "audio/talk/"
    // becomes "audio/talk". The view points into candidate, which lives until the exception has
    // been built.
    std::string_view trimmed = candidate;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
    throw exceptions::MediaSourceNotFoundError({.source_path = utils::detail::file_name(trimmed),
                                                .debug_info = debug_info("source_read", {.source_kind = "string"})});
  }
  throw exceptions::MediaInputInvalidError(
      {.valid_input = std::string(valid_input), .debug_info = debug_info("validate", {.source_kind = "string"})});
}

// Sorts a client exception into a configuration error, a time-out or a failed operation. The tests
// run from special to general, and the first match wins, so a new case belongs above the broader
// ones that would also accept it. Null comes back for a null error and for anything that is not an
// APIError.
std::unique_ptr<exceptions::MultimodalError> translate_openai_error(const std::exception_ptr& error,
                                                                    std::string_view component) {
  const orva_clients::APIError* api = nullptr;
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr. A null pointer is skipped,
    // as rethrowing it is undefined behaviour.
    if (error) std::rethrow_exception(error);
  } catch (const orva_clients::APIError& e) {
    api = &e;
  } catch (...) {
  }
  if (api == nullptr) return nullptr;
  // `api` refers to the exception object that `error` keeps alive.

  Json details = Json::object();
  // Failures without an HTTP answer have no status, and the key is then left out instead of being
  // filled with a placeholder.
  if (api->status_code()) details["status_code"] = *api->status_code();
  const Json info = debug_info("provider_call", {.source_kind = "bytes", .provider_error = error, .details = details});
  const auto config_error = [&](std::string_view parameter, std::string_view next_step) {
    return std::make_unique<exceptions::ComponentConfigError>(
        exceptions::ConfigErrorOptions{.component = std::string(component),
                                       .parameter = std::string(parameter),
                                       .next_step = std::string(next_step),
                                       .debug_info = info});
  };
  const auto failed = [&](std::string_view reason, std::string_view next_step) {
    return std::make_unique<exceptions::MediaOperationFailedError>(
        exceptions::OperationFailedOptions{.task = std::string(TRANSCRIPTION_TASK),
                                           .reason = std::string(reason),
                                           .next_step = std::string(next_step),
                                           .debug_info = info});
  };

  // A refused key, and the unknown model below, are settings the user can correct, so they name
  // the parameter instead of reporting a failed operation.
  if (dynamic_cast<const orva_clients::AuthenticationError*>(api) != nullptr ||
      dynamic_cast<const orva_clients::PermissionDeniedError*>(api) != nullptr) {
    return config_error("api_key", OPENAI_API_KEY_NEXT_STEP);
  }
  if (dynamic_cast<const orva_clients::NotFoundError*>(api) != nullptr) {
    return config_error("model", OPENAI_MODEL_NEXT_STEP);
  }
  // Before the table: a time-out is also a connection failure. Each says what happened to the transfer: no
  // connection in time, an answer too slow, or the time out.
  using Failure = orva_clients::HttpFailure;
  // Null for errors that came as an HTTP answer. It is looked up before the time-out test because
  // both that branch and the later connection branch word their reason from the same failure.
  const auto* connection = dynamic_cast<const orva_clients::APIConnectionError*>(api);
  const std::optional<Failure> failure = connection != nullptr ? connection->failure() : std::nullopt;
  if (dynamic_cast<const orva_clients::APITimeoutError*>(api) != nullptr) {
    return std::make_unique<exceptions::MediaOperationTimeoutError>(exceptions::OperationTimeoutOptions{
        .task = std::string(TRANSCRIPTION_TASK),
        .reason = orva_clients::failure_clause(failure, Failure::Kind::out_of_time,
                                               "the transcription service did not respond in time", kService),
        .next_step = std::string(TIMEOUT_NEXT_STEP),
        .debug_info = info});
  }
  if (dynamic_cast<const orva_clients::BadRequestError*>(api) != nullptr) {
    return failed("the transcription service rejected the request",
                  "Check the audio and the converter's model and language settings, then try again.");
  }
  if (dynamic_cast<const orva_clients::RateLimitError*>(api) != nullptr) {
    return failed("the transcription service is rate-limiting requests", "Wait and try again later.");
  }
  if (dynamic_cast<const orva_clients::InternalServerError*>(api) != nullptr) {
    return failed("the transcription service returned an internal error", "Try again later.");
  }
  if (const auto* large = dynamic_cast<const orva_clients::APIResponseTooLargeError*>(api); large != nullptr) {
    return failed("the transcription service's answer was larger than the limit of " +
                      orva_clients::describe_bound(large->limit()),
                  "Transcribe shorter audio, or check that the endpoint URL is a transcription service.");
  }
  // Redirects are recognised by number, from 300 to 399; a 302, for example, ends up here.
  if (const auto status = api->status_code(); status && *status >= 300 && *status < 400) {
    return failed(redirect_reason(*status), "Check the endpoint URL, then try again.");
  }
  // Time-outs have already returned by now, so what remains is a connection that failed in some
  // other way.
  if (connection != nullptr) {
    // No answer, or an answer cut off.
    return failed(orva_clients::failure_clause(failure, Failure::Kind::not_reached,
                                               "the transcription service could not be reached", kService),
                  "Check the network connection and the endpoint URL, then try again.");
  }
  return failed("the transcription service returned an error", RETRY_OR_CONTACT);
}

// Reads the sample rate again to find out why the conversion failed. A rate above the limit is
// something the user can fix by resampling and gets that advice; any other cause, an unreadable
// rate included, becomes a profiling error. The size in bytes is recorded in both cases.
std::unique_ptr<exceptions::MultimodalError> flac_conversion_error(std::span<const std::uint8_t> audio,
                                                                   const std::exception_ptr& error) {
  const std::optional<int> rate = detail::_readable_sample_rate(audio);
  Json details = Json::object();
  details["size_bytes"] = audio.size();
  // A rate equal to the limit is allowed, so it is not given as the cause.
  if (rate && *rate > FLAC_MAX_SAMPLE_RATE_HZ) {
    details["sample_rate_hz"] = *rate;
    return std::make_unique<exceptions::MediaOperationFailedError>(
        operation_failed("the audio's sample rate (" + std::to_string(*rate) + " Hz) is above the " +
                             std::to_string(FLAC_MAX_SAMPLE_RATE_HZ) + " Hz that FLAC conversion supports",
                         "Resample the audio to 48 kHz or lower, then try again.",
                         debug_info("process", {.source_kind = "bytes", .error = error, .details = details})));
  }
  return std::make_unique<exceptions::MediaProfilingError>(exceptions::ErrorInit{
      .debug_info = debug_info("decode", {.source_kind = "bytes", .error = error, .details = details})});
}

// Returns quietly when the value is among the choices. The comparison is exact, so letter case and
// surrounding spaces count, and an empty list of choices refuses every value.
void require_choice(std::string_view component, std::string_view parameter, std::string_view value,
                    std::span<const std::string_view> choices, orva_core::Json info) {
  if (std::find(choices.begin(), choices.end(), value) != choices.end()) return;
  throw exceptions::ComponentConfigError({.component = std::string(component),
                                          .parameter = std::string(parameter),
                                          .next_step = "Use " + utils::join_with_or(choices) + ".",
                                          .debug_info = std::move(info)});
}

// Returns the error instead of throwing it, so that a caller can throw it or, like
// flac_conversion_error, move it into a unique_ptr.
exceptions::MediaOperationFailedError operation_failed(std::string reason, std::string next_step, Json info) {
  return exceptions::MediaOperationFailedError({.task = std::string(TRANSCRIPTION_TASK),
                                                .reason = std::move(reason),
                                                .next_step = std::move(next_step),
                                                .debug_info = std::move(info)});
}

std::string redirect_reason(long status) {
  return "the transcription service answered with a redirect (HTTP " + std::to_string(status) +
         "), which is not followed";
}

// Builds the error for an answer that arrived but could not be used. A null `error` is allowed and
// gives the plain record.
exceptions::MediaResultOperationError invalid_result(std::string_view next_step, const std::exception_ptr& error) {
  Json info = debug_info("result", {.error = error});
  if (error) {
    try {
      // Rethrown just to see whether it is a validation error. Any other type is swallowed here,
      // since debug_info has already been given it.
      std::rethrow_exception(error);
    } catch (const orva_core::ValidationError& e) {
      // Written after debug_info, so this summary replaces any message already stored under the
      // key.
      info["original_message"] = detail::_describe_validation_error(e);
    } catch (...) {
    }
  }
  return exceptions::MediaResultOperationError(
      {.task = std::string(TRANSCRIPTION_TASK), .next_step = std::string(next_step), .debug_info = std::move(info)});
}

namespace detail {

// Opens the audio just to read its rate. An ImportError or a codec error gives no value, because
// this runs while another failure is being explained and should not replace it; other exceptions
// pass through.
std::optional<int> _readable_sample_rate(std::span<const std::uint8_t> audio) {
  try {
    const utils::detail::AudioReader reader(audio);
    return reader.info().samplerate;
  } catch (const orva_core::ImportError&) {
    return std::nullopt;
  } catch (const utils::AudioCodecError&) {
    return std::nullopt;
  }
}

// Puts all issues on one line. A single issue at segments, 0, text with the message "Field
// required", under the title Reply, gives "1 validation error for Reply: segments.0.text: Field
// required".
std::string _describe_validation_error(const orva_core::ValidationError& error) {
  std::string issues;
  for (const auto& issue : error.errors()) {
    std::string location;
    for (const auto& part : issue.loc) {
      if (!location.empty()) location += '.';
      // A location part that is not a string, such as a list index, is written as JSON, so index 0
      // becomes "0".
      location += part.is_string() ? part.get<std::string>() : orva_core::dump_json(part);
    }
    // An issue with the value as a whole has no location, and the message would otherwise begin
    // with a bare colon.
    if (location.empty()) location = "value";
    if (!issues.empty()) issues += "; ";
    issues += location + ": " + issue.msg;
  }
  const std::size_t n = error.error_count();
  return std::to_string(n) + " validation " + (n == 1 ? "error" : "errors") + " for " + error.title() + ": " + issues;
}

}  // namespace detail

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
