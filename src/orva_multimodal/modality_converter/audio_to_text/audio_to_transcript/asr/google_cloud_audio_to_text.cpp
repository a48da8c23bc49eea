/*
 * Transcribes audio with Google Cloud Speech-to-Text. _convert finds the audio behind its source
 * on a worker pool, and _transcribe_audio_binary re-encodes it as mono FLAC, sends it inline or,
 * when it is long, by way of a Cloud Storage object, and waits for the recognition. A staged
 * object is deleted before the outcome is reported, whether the recognition succeeded or failed.
 * Client errors go through _translate_speech_error, and the answer is checked field by field while
 * it becomes transcripts.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/google_cloud_audio_to_text.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "../../../../utils/detail/sndfile_memory.hpp"
#include "../../../converter_support.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/scoped_time_limit.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

using orva_core::Json;
using namespace exceptions;

namespace {

// Speech-to-Text takes FLAC at 8000 to 48000 Hz: mono FLAC at the audio's own rate, resampled to 48000 Hz
// from anything above.
constexpr int kMaxSpeechSampleRate = 48000;

std::vector<std::uint8_t> speech_flac(std::span<const std::uint8_t> audio) {
  // At a rate it takes, the sound goes a block at a time; the resampler needs it whole.
  if (utils::detail::AudioReader(audio).info().samplerate <= kMaxSpeechSampleRate) {
    return utils::convert_audio_to_mono_flac(audio);
  }
  utils::detail::MonoAudio mono = utils::detail::decode_mono(audio);
  if (mono.sample_rate > kMaxSpeechSampleRate) {
    // The resampler is given the samples and not the struct, so the rate has to be updated by
    // hand. Audio at 96000 Hz comes out with half as many samples; if it were still labelled
    // 96000, it would play at double speed and all time offsets would be halved.
    utils::detail::resample_rate(mono.samples, mono.sample_rate, kMaxSpeechSampleRate);
    mono.sample_rate = kMaxSpeechSampleRate;
  }
  return std::move(*utils::detail::encode_mono_flac24(mono.samples, mono.sample_rate));
}

constexpr std::string_view kGoogleBackend = "Google Cloud Speech-to-Text";
constexpr std::string_view kResultNextStep = "Try again, and check the audio and language settings if it persists.";

std::string new_object_name() {
  // One generator per thread, because a Boost generator must not be used by several threads at
  // once. The random name keeps concurrent conversions from overwriting each other's objects in a
  // shared bucket.
  thread_local boost::uuids::random_generator generator;
  return "audio-files/" + boost::uuids::to_string(generator()) + ".flac";
}

// Whether an upload that failed with `failure` may still have stored its object: its body may have gone out
// and no answer said that nothing was stored. A refusal (a 4xx answer) stored nothing, and a key or token
// failure came before any upload was sent.
bool upload_may_have_stored(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const orva_clients::GoogleApiError& e) {
    // A 403 therefore gives false, while a 503, or a status outside the HTTP error range, gives
    // true. When in doubt the answer is true, since an unneeded deletion costs one request and a
    // missed one leaves audio in the bucket.
    return e.status() < 400 || e.status() >= 500;
  } catch (const orva_clients::GoogleCredentialsError&) {
    return false;
  } catch (...) {
    return true;
  }
}

// A response field of the wrong shape.
struct MalformedResponse : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A result's end offset in seconds, fraction kept; protobuf leaves a zero duration out.
double end_seconds(const Json& result) {
  const auto it = result.find("resultEndTime");
  if (it == result.end() || it->is_null()) return 0.0;
  if (!it->is_string()) throw MalformedResponse("resultEndTime is not a duration");
  // The service writes durations as text in seconds with an "s" at the end: "12.480s" gives 12.48.
  const auto d = orva_clients::parse_google_duration(it->get_ref<const std::string&>());
  if (!d) throw MalformedResponse("resultEndTime is not a duration");
  return std::chrono::duration<double>(*d).count();
}

}  // namespace

std::shared_ptr<ASRBasedGoogleCloudAudioToText> ASRBasedGoogleCloudAudioToText::from_kwargs(
    const orva_core::Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, kParameters, kwargs);
  // Optional keywords fall back to the values of a fresh GoogleCloudOptions, so building from
  // keywords and building from options share one set of defaults.
  GoogleCloudOptions o;
  o.credentials_json = r.required<orva_core::Json>("credentials_json");
  o.bucket_name = r.required<std::string>("bucket_name");
  o.language_code = r.get("language_code", o.language_code);
  o.alternative_language_codes = r.get("alternative_language_codes", o.alternative_language_codes);
  o.model = r.get("model", o.model);
  o.timeout = r.get("timeout", o.timeout);
  o.proxy = r.get("proxy", o.proxy);
  r.finish();
  return std::make_shared<ASRBasedGoogleCloudAudioToText>(std::move(o));
}

ASRBasedGoogleCloudAudioToText::~ASRBasedGoogleCloudAudioToText() = default;

// Checks and stores the settings and builds the two clients. An unusable time limit or key is
// reported here, before any audio is handled. The bucket and the model are only stored, so a wrong
// name shows up at the first request that uses it.
ASRBasedGoogleCloudAudioToText::ASRBasedGoogleCloudAudioToText(GoogleCloudOptions options) {
  require_packages({std::string(GOOGLE_CLOUD_PACKAGE)}, kGoogleBackend);
  // 0 or less would end every wait for the recognition at once, reported as a service that did not answer.
  timeout = static_cast<int>(modality_converter::detail::require_time_limit(
      class_name(), "timeout", options.timeout,
      "Pass " + std::string(orva_core::TIME_LIMIT_RULE) + ", for example 300.", debug_info("configure")));
  std::shared_ptr<orva_clients::ServiceAccountCredentials> credentials;
  // A key that cannot be read or used names the parameter; the client's text stays out (its type reaches
  // the diagnostics).
  const auto unusable_key = [this](std::string next_step, const std::exception_ptr& caught) {
    return ComponentConfigError({.component = std::string(class_name()),
                                 .parameter = "credentials_json",
                                 .next_step = std::move(next_step),
                                 .debug_info = debug_info("configure", {.error = caught})});
  };
  credentials = orva_core::guard(
      {orva_core::on<orva_clients::GoogleKeyFileError>(
           // The sentence says what the path is (missing, a directory, a FIFO, too large), naming no path.
           [&](const orva_clients::GoogleKeyFileError& e, const std::exception_ptr& caught) {
             return unusable_key(e.description() + " " + std::string(GOOGLE_KEY_FILE_NEXT_STEP), caught);
           },
           orva_core::CauseMode::drop_cause),
       orva_core::on<orva_clients::GoogleKeyContentError>(
           [&](const orva_clients::GoogleKeyContentError&, const std::exception_ptr& caught) {
             return unusable_key(std::string(GOOGLE_CREDENTIALS_NEXT_STEP), caught);
           },
           orva_core::CauseMode::drop_cause)},
      [&] {
        const std::vector<std::string> scopes{std::string(orva_clients::CLOUD_PLATFORM_SCOPE)};
        // A string is taken as the path of a key file; any other JSON value is taken as the
        // content of the key itself.
        return options.credentials_json.is_string()
                   ? orva_clients::ServiceAccountCredentials::from_file(options.credentials_json.get<std::string>(),
                                                                        scopes)
                   : orva_clients::ServiceAccountCredentials::from_info(options.credentials_json, scopes);
      });
  // Both clients are given the same credentials object, so one service account needs access to the
  // recognition and to the bucket.
  speech_client = std::make_unique<orva_clients::SpeechClient>(credentials);
  storage_client = std::make_unique<orva_clients::StorageClient>(credentials);
  bucket_name = std::move(options.bucket_name);
  language_code = std::move(options.language_code);
  // A list that was not given means these three defaults, while an empty list that was given stays
  // empty and turns the alternatives off.
  if (!options.alternative_language_codes) {
    alternative_language_codes = {"id-ID", "en-US", "en-GB"};
  } else {
    auto& given = *options.alternative_language_codes;
    // Keeps at most the first three codes, the number the service accepts, and drops the rest
    // without an error: five codes become the first three. The minimum also keeps the end iterator
    // inside a shorter list.
    alternative_language_codes.assign(
        given.begin(), given.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(given.size(), 3)));
  }
  model = std::move(options.model);
  proxy = std::move(options.proxy);
}

// The lambda refers to audio_source, which lives in this coroutine's frame. The task has to be
// awaited here, as it is, because returning it without waiting would end the frame while the pool
// still reads from it.
orva_core::Task<Transcripts> ASRBasedGoogleCloudAudioToText::_convert(ConverterSource audio_source, orva_core::Kwargs) {
  // Reading, converting, uploading and the recognition's wait (up to `timeout` seconds) all block: they
  // run on the pool for long jobs, never on the caller's event loop.
  co_return co_await orva_core::asyncify(orva_core::media_pool(), [this, &audio_source]() -> Transcripts {
    auto logger = _logger();
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&audio_source)) {
      logger->debug("Converting audio source: %s", utils::describe_source(*bytes));
      logger->debug("Audio source is bytes data.");
      return _transcribe_audio_binary(*bytes);
    }
    const auto& text = std::get<std::string>(audio_source);
    // The logs get this description instead of the text, which may be a whole base64 file.
    const std::string label = utils::describe_source(text);
    logger->debug("Converting audio source: %s", label);
    // The readers run in a fixed order, and the first one to give data wins. Those that need no
    // network, path and base64, come before the two that may download. An empty result counts as
    // no match, so an empty file moves on to the next reader.
    if (auto audio = utils::get_audio_from_file_path(text); audio && !audio->empty()) {
      logger->debug("Audio source is a valid audio file path: %s", label);
      return _transcribe_audio_binary(*audio);
    }
    if (auto audio = utils::get_audio_from_base64(text); audio && !audio->empty()) {
      logger->debug("Audio source is a valid base64 encoded audio string: %s", label);
      return _transcribe_audio_binary(*audio);
    }
    if (auto audio = utils::get_audio_from_downloadable_url(text); audio && !audio->empty()) {
      logger->debug("Audio source is a valid downloadable audio URL: %s", label);
      return _transcribe_audio_binary(*audio);
    }
    if (auto audio = utils::get_audio_from_youtube_url(text, proxy); audio && !audio->empty()) {
      logger->debug("Audio source is a valid YouTube URL: %s", label);
      return _transcribe_audio_binary(*audio);
    }
    // Throws in every case, which is why the lambda has no return after it.
    raise_unresolved_source(text, VALID_SOURCE_WITH_URLS);
  });
}

// Runs on a pool thread and blocks until the recognition ends. The steps depend on each other: the
// converted audio gives the duration, the duration decides between inline and staged, and a staged
// object must be deleted on every way out after the upload.
Transcripts ASRBasedGoogleCloudAudioToText::_transcribe_audio_binary(
    std::span<const std::uint8_t> audio_binary_data) const {
  auto logger = _logger();
  std::vector<std::uint8_t> flac;
  try {
    flac = speech_flac(audio_binary_data);
  } catch (const utils::AudioCodecError&) {
    // The original input is passed on, not the FLAC, because its sample rate and size explain the
    // failure.
    auto error = flac_conversion_error(audio_binary_data, std::current_exception());
    orva_core::raise_from(*error, std::current_exception());
  }
  // Measured on the converted audio, so the duration is read from one known format whatever the
  // input was.
  const double duration = utils::get_audio_duration(flac);
  orva_clients::RecognitionAudio audio;
  std::optional<std::string> staged;
  // Audio of exactly the limit still goes inline; just longer audio is staged.
  if (duration > MAX_AUDIO_DURATION) {
    logger->debug("Audio duration exceeds %d seconds, uploading to GCS", MAX_AUDIO_DURATION);
    staged = _upload_audio_to_gcs(flac);
    audio.uri = "gs://" + bucket_name + "/" + *staged;
  } else {
    // A view and not a copy: flac has to stay alive and unchanged until the recognition request
    // has been sent.
    audio.content = std::string_view(reinterpret_cast<const char*>(flac.data()), flac.size());
  }
  // The single channel matches the mono FLAC made above. Encoding and sample rate are not given,
  // because the FLAC header carries both.
  const Json config = {{"enableAutomaticPunctuation", true},
                       {"languageCode", language_code},
                       {"alternativeLanguageCodes", alternative_language_codes},
                       {"model", model},
                       {"audioChannelCount", 1}};
  logger->debug("Transcribing audio with config: %s", config);

  // A failure is kept in these variables instead of leaving the function at once, so that the
  // staged object is deleted on success and on failure alike.
  Json response;
  std::unique_ptr<MultimodalError> translated;
  std::exception_ptr failure;
  try {
    const std::string operation = speech_client->long_running_recognize(config, audio);
    response = speech_client->wait_for_operation(operation, std::chrono::seconds(timeout));
  } catch (...) {
    failure = std::current_exception();
    // Null means that the failure is not one of the service's, a cancel for example; it is then
    // rethrown unchanged further down.
    translated = _translate_speech_error(failure);
    if (translated) logger->error("Error transcribing audio: %s", orva_core::type_name(failure));
  }
  // Has to come before the two raises below, which would skip it. The deletion is noexcept, so it
  // cannot take the place of the recognition's own failure.
  if (staged) _delete_file_from_gcs(*staged);
  if (translated) translated->raise();
  if (failure) std::rethrow_exception(failure);

  const auto results = response.find("results");
  logger->debug("Received transcription response with %d results",
                results != response.end() && results->is_array() ? results->size() : 0);
  return _convert_google_cloud_response_to_audio_transcripts(response);
}

// Returns the name of the stored object, which the caller then has to delete. The inner try
// removes what a failed upload may have left behind; the outer one turns the failure into an error
// for the user. Nothing is returned on failure, so the caller has no object to clean up in that
// case.
std::string ASRBasedGoogleCloudAudioToText::_upload_audio_to_gcs(
    std::span<const std::uint8_t> audio_binary_data) const {
  const std::string name = new_object_name();
  try {
    try {
      storage_client->upload(
          bucket_name, name,
          std::string_view(reinterpret_cast<const char*>(audio_binary_data.data()), audio_binary_data.size()));
    } catch (...) {
      // A cancel, a time-out or a broken connection after the body went out may leave the object stored.
      if (upload_may_have_stored(std::current_exception())) _delete_file_from_gcs(name, StagedAfter::failed_upload);
      // Passes on the failure of the upload itself. Whatever goes wrong in the deletion is handled
      // inside that call and does not get here.
      throw;
    }
  } catch (const orva_clients::GoogleApiError& e) {
    // Either the HTTP status or the REST status is enough. Both cases are taken out before the
    // general translation, which would blame credentials_json for a refusal, while here the bucket
    // or its permissions are what the user has to change.
    const bool missing = e.status() == 404 || e.rest_status() == "NOT_FOUND";
    const bool refused = e.status() == 403 || e.rest_status() == "PERMISSION_DENIED";
    if (missing || refused) {
      throw ComponentConfigError(
          {.component = std::string(class_name()),
           .parameter = "bucket_name",
           .next_step = missing ? "Use an existing bucket that the service account can write to."
                                : "Use a bucket that the service account can write to, or grant it permission to "
                                  "create objects in this bucket.",
           .debug_info = debug_info("provider_call", {.source_kind = "bytes",
                                                      .provider_error = std::current_exception(),
                                                      .details = {{"status_code", missing ? 404 : 403}}})});
    }
    // The service name goes into the messages and also selects advice that fits storage instead of
    // advice on language settings.
    auto translated = _translate_speech_error(std::current_exception(), "Cloud Storage");
    if (!translated) throw;
    _logger()->error("Error uploading audio to GCS: %s", orva_core::type_name(std::current_exception()));
    translated->raise();
  } catch (...) {
    auto translated = _translate_speech_error(std::current_exception(), "Cloud Storage");
    // Rethrows the exception this handler is dealing with, so a failure without a translation,
    // such as a cancel, reaches the caller with its own type.
    if (!translated) throw;
    _logger()->error("Error uploading audio to GCS: %s", orva_core::type_name(std::current_exception()));
    translated->raise();
  }
  _logger()->debug("Successfully uploaded audio to GCS: %s", name);
  return name;
}

// Deletes a staged object as well as it can. It never throws: a failure ends as a log entry, and
// the object may then remain in the bucket. `after` tells a normal clean-up, which a cancel may
// interrupt, from one after a failed upload, which goes straight to the time-limited attempt.
void ASRBasedGoogleCloudAudioToText::_delete_file_from_gcs(const std::string& destination_blob_name,
                                                           StagedAfter after) const noexcept {
  const bool failed_upload = after == StagedAfter::failed_upload;
  const char* const what = failed_upload ? "the audio of a failed upload" : "the uploaded audio";
  try {
    // After the recognition, while the caller waits for its result, the deletion has the client's own limits and
    // a cancel of the caller ends it.
    if (!failed_upload && !orva_core::stop_requested()) {
      try {
        storage_client->delete_object(bucket_name, destination_blob_name);
        _logger()->debug("Deleted %s from GCS: %s", what, destination_blob_name);
        return;
      } catch (...) {
        // Only a cancel goes on to the second attempt below; other failures leave for the outer
        // handlers and are logged without a retry.
        if (!orva_core::is_cancellation(std::current_exception())) throw;
      }
    }
    // Once the caller was cancelled, or after a failed upload whose caller waits to hear that failure, the
    // deletion is not cancelled and all of it, the access token's fetch included, ends within cleanup_limit().
    const orva_core::ScopedTimeLimit limit(cleanup_limit(), std::stop_token());
    // The limit above is given an empty stop_token, which can never report a stop, so a cancel
    // that has already happened does not end this request before it is sent.
    try {
      storage_client->delete_object(bucket_name, destination_blob_name);
    } catch (...) {
      // Tells running out of the limit from a failure of the request itself, which goes on to the
      // outer handlers and is logged with its type.
      if (!limit.expired()) throw;
      _logger()->warning("Could not delete %s from GCS within %s s", what, cleanup_limit_text());
      return;
    }
    _logger()->debug("Deleted %s from GCS: %s", what, destination_blob_name);
  } catch (const orva_clients::GoogleApiError& e) {
    if (failed_upload && e.status() == 404) {
      // The upload stored nothing.
      _logger()->debug("The audio of a failed upload was not stored in GCS: %s", destination_blob_name);
      return;
    }
    _logger()->warning("Could not delete %s from GCS: %s", what, orva_core::type_name(e));
  } catch (...) {
    _logger()->warning("Could not delete %s from GCS: %s", what, orva_core::type_name(std::current_exception()));
  }
}

// Turns an exception of the Google clients into an error the user can act on, or returns null for
// one it does not know, so each caller needs a path for the original. `error` must not be null,
// because rethrowing a null pointer is undefined. `service` is the name used in the messages.
std::unique_ptr<MultimodalError> ASRBasedGoogleCloudAudioToText::_translate_speech_error(
    const std::exception_ptr& error, std::string_view service) const {
  // Built on demand, since an unknown exception needs no record and each of the other paths needs
  // just one.
  const auto info = [&] { return debug_info("provider_call", {.source_kind = "bytes", .provider_error = error}); };
  const auto failed = [&](std::string reason, std::string next_step) {
    return std::make_unique<MediaOperationFailedError>(
        operation_failed(std::move(reason), std::move(next_step), info()));
  };
  const auto access = [&] {
    return std::make_unique<ComponentConfigError>(ConfigErrorOptions{.component = std::string(class_name()),
                                                                     .parameter = "credentials_json",
                                                                     .next_step = std::string(GOOGLE_ACCESS_NEXT_STEP),
                                                                     .debug_info = info()});
  };
  try {
    // Handlers are tried from top to bottom, so a more specific type has to stay above a broader
    // one that would also catch it.
    std::rethrow_exception(error);
  } catch (const orva_clients::GoogleOperationTimeoutError&) {
    return std::make_unique<MediaOperationTimeoutError>(
        OperationTimeoutOptions{.task = std::string(TRANSCRIPTION_TASK),
                                .reason = "the transcription did not finish within the configured timeout",
                                .next_step = "Increase timeout, or use shorter audio.",
                                .debug_info = info()});
  } catch (const orva_clients::GoogleApiError& e) {
    // The REST status decides; the HTTP status only where the answer named none.
    const std::string& status = e.rest_status();
    // An answer with HTTP 403 and no REST status counts as a refusal; with another REST status,
    // the 403 alone does not.
    if (status == "UNAUTHENTICATED" || status == "PERMISSION_DENIED" || (status.empty() && e.status() == 403)) {
      return access();
    }
    const std::string named(service);
    // Advice about language, model or shorter audio only makes sense for the recognition; for
    // Cloud Storage the general next step is used.
    const bool transcribing = service == TRANSCRIPTION_SERVICE;
    if (status == "INVALID_ARGUMENT") {
      return failed(named + " rejected the request",
                    transcribing ? "Check language_code, alternative_language_codes and model, then try again."
                                 : std::string(RETRY_OR_CONTACT));
    }
    // What went wrong on the way, where the service itself said nothing.
    if (e.answer_limit()) {
      return failed(named + "'s answer was larger than the limit of " + orva_clients::describe_bound(*e.answer_limit()),
                    transcribing ? "Transcribe shorter audio, then try again." : std::string(RETRY_OR_CONTACT));
    }
    // No whole answer: not reached, cut off, too slow or out of time, each in its words.
    if (const auto& failure = e.failure()) {
      // Among transfers without a whole answer, this status marks the ones that ran out of time.
      // They get the time-out type, so callers can tell them from a broken connection.
      if (e.rest_status() == "DEADLINE_EXCEEDED") {
        return std::make_unique<MediaOperationTimeoutError>(
            OperationTimeoutOptions{.task = std::string(TRANSCRIPTION_TASK),
                                    .reason = failure->clause(service),
                                    .next_step = std::string(TIMEOUT_NEXT_STEP),
                                    .debug_info = info()});
      }
      return failed(failure->clause(service), "Check the network connection, then try again.");
    }
    if (e.status() >= 300 && e.status() < 400) {
      return failed(
          named + " answered with a redirect (HTTP " + std::to_string(e.status()) + "), which is not followed",
          "Check that requests reach Google Cloud directly (a proxy may be redirecting them), then try "
          "again.");
    }
    if (e.reason() == orva_clients::GOOGLE_INVALID_RESPONSE) {
      return failed(named + " sent an answer that could not be read", std::string(RETRY_OR_CONTACT));
    }
    // Reached by answers that matched nothing above, for example a 503 with a readable body.
    return failed(named + " is unavailable", "Wait and try again later.");
  } catch (const orva_clients::GoogleAuthServiceError&) {
    // The token service failed; the key was not refused.
    return failed("the Google authentication service issued no access token", "Wait and try again later.");
  } catch (const orva_clients::GoogleAuthError&) {
    return access();
  } catch (const orva_clients::GoogleKeyFileError&) {
    return access();
  } catch (const orva_clients::GoogleKeyContentError&) {
    return access();
  } catch (const orva_clients::GoogleAuthTransportError& e) {
    return failed(orva_clients::failure_clause(e.failure(), orva_clients::HttpFailure::Kind::not_reached,
                                               "the Google authentication service could not be reached",
                                               "the Google authentication service"),
                  "Check the network connection, then try again.");
  } catch (...) {
    // Unknown exceptions are not wrapped, so that the caller can rethrow them with their own type.
    return nullptr;
  }
}

// Turns each result into one transcript. The service gives only the end of a result, so its start
// is the end of the one before: ends at 4.2 and 9.0 give 0 to 4.2 and 4.2 to 9.0. An answer
// without results gives an empty list and no error.
Transcripts ASRBasedGoogleCloudAudioToText::_convert_google_cloud_response_to_audio_transcripts(
    const Json& response) const {
  Transcripts out;
  const auto results = response.is_object() ? response.find("results") : response.end();
  if (results == response.end() || results->is_null()) return out;
  try {
    if (!results->is_array()) throw MalformedResponse("results is not a list");
    double previous_end = 0.0;
    for (const Json& result : *results) {
      if (!result.is_object()) throw MalformedResponse("a result is not an object");
      const double start = previous_end;
      const double end = end_seconds(result);
      previous_end = end;
      const auto code = result.find("languageCode");
      // A code that is missing or not text is passed on as an empty string, so it is not treated
      // as a malformed answer, unlike a wrong type in the fields that carry times or text.
      std::optional<std::string> lang_id =
          _convert_language_code_to_iso_639(code != result.end() && code->is_string() ? code->get<std::string>() : "");
      const auto alternatives = result.find("alternatives");
      if (alternatives == result.end() || alternatives->is_null() ||
          (alternatives->is_array() && alternatives->empty())) {
        // Nothing was recognised in this stretch; its end still starts the next segment.
        _logger()->debug("Skipping a recognition result without alternatives (ending at %s s)", end);
        continue;
      }
      if (!alternatives->is_array() || !alternatives->front().is_object()) {
        throw MalformedResponse("alternatives is not a list of objects");
      }
      // The service lists the most probable alternative first; the others are not used.
      const Json& first = alternatives->front();
      const auto transcript = first.find("transcript");
      // A missing or null transcript becomes empty text and keeps its times, while a number or an
      // object makes the answer malformed.
      if (transcript != first.end() && !transcript->is_string() && !transcript->is_null()) {
        throw MalformedResponse("a transcript is not text");
      }
      out.push_back({transcript == first.end() || transcript->is_null() ? "" : transcript->get<std::string>(), start,
                     end, std::move(lang_id)});
    }
  } catch (const MalformedResponse&) {
    // One malformed result discards the transcripts collected so far, so a caller gets the
    // complete list or an error, never a part of it. Other exceptions pass through unchanged.
    throw invalid_result(kResultNextStep, std::current_exception());
  }
  return out;
}

// Reduces a language tag to its language part: "id-ID" gives "id". A tag that cannot be reduced
// gives no value, and the transcript is then returned without a language instead of being refused.
std::optional<std::string> ASRBasedGoogleCloudAudioToText::_convert_language_code_to_iso_639(
    std::string_view language_code) const {
  // A failure here is not a MalformedResponse, so it leaves the response conversion as an
  // unavailable backend and not as a bad answer.
  require_packages({std::string(LANGUAGE_TAGS_PACKAGE)}, "audio language detection");
  auto code = utils::detail::bcp47_language_subtag(language_code);
  if (!code) _logger()->debug("Failed to convert language code: %s to ISO 639 code", std::string(language_code));
  return code;
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
