/*
 * Transcribes audio through a job service: it submits the audio, polls until the job is complete
 * and turns the returned segments into transcripts. _convert decides whether the audio travels as
 * base64 or as a URL, and _process_audio_transcription submits it and then alternates polls and
 * pauses until a record, a failure or the deadline ends the loop. Submission and polls share
 * _request, which sends one HTTP call, translates transfer failures and hands back the status with
 * the parsed JSON. The polling loop takes its time and pauses from one process-wide clock that
 * ScopedProsaPollClock can replace for a while.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/prosa_audio_to_text.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "../../../converter_support.hpp"
#include "orva_clients/http.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/base64.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/time_limit.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

using orva_core::Json;
using namespace exceptions;

namespace {

// An empty function means the real clock or the real timer. The mutex guards both functions, since
// a conversion may read them while another thread swaps them.
struct PollClock {
  std::mutex mutex;
  testing::ScopedProsaPollClock::Now now;
  testing::ScopedProsaPollClock::Sleep sleep;
};

PollClock& poll_clock() {
  static PollClock clock;
  return clock;
}

// The function is copied under the lock and called after it is released, so a replacement that
// comes back to this clock does not deadlock. The steady clock has no fixed starting point, so
// results are good for differences only.
double now_seconds() {
  testing::ScopedProsaPollClock::Now now;
  {
    std::lock_guard lock(poll_clock().mutex);
    now = poll_clock().now;
  }
  const auto t = now ? now() : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The lock is released before the first suspension: the coroutine may resume on another thread,
// and a std::mutex must be unlocked by the thread that locked it. The local copy keeps the
// replacement alive while it is awaited.
orva_core::Task<void> sleep_for(std::chrono::milliseconds d) {
  testing::ScopedProsaPollClock::Sleep sleep;
  {
    std::lock_guard lock(poll_clock().mutex);
    sleep = poll_clock().sleep;
  }
  if (sleep) {
    co_await sleep(d);
    co_return;
  }
  // The timer runs on the executor of the calling coroutine, so the pause suspends the coroutine
  // and does not hold a thread.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Python's ordering of the sort keys a service may send: numbers (booleans included) among themselves,
// texts among themselves, null only equal to null. Anything else cannot be ordered.
bool numeric(const Json& v) {
  return v.is_number() || v.is_boolean();
}
double number(const Json& v) {
  return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
}

// Numbers and booleans are compared by value, so 1, 1.0 and true are equal. Values of different
// kinds, such as 1 and "1", are unequal and do not throw.
bool py_equal(const Json& a, const Json& b) {
  if (numeric(a) && numeric(b)) return number(a) == number(b);
  return a == b;
}

// Two nulls throw here as well, so callers have to try py_equal first and ask for the order of
// unequal values only.
bool py_less(const Json& a, const Json& b) {
  if (numeric(a) && numeric(b)) return number(a) < number(b);
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  throw orva_core::TypeError("'<' not supported between instances of '" + orva_core::py_type_name(a) + "' and '" +
                             orva_core::py_type_name(b) + "'");
}

// The fallback stands in for a missing key alone. A key that is present with null gives null.
Json prosa_member_or(const Json& object, std::string_view key, Json fallback) {
  const auto it = object.find(key);
  return it == object.end() ? std::move(fallback) : *it;
}

// The service refused the key (401 or 403) of a submission or a poll.
ComponentConfigError refused_key(std::string_view component, Json info) {
  return ComponentConfigError({.component = std::string(component),
                               .parameter = "api_key",
                               .next_step = std::string(PROSA_API_KEY_NEXT_STEP),
                               .debug_info = std::move(info)});
}

// The service answered a submission or a poll with a redirect, which the request (key and audio) does not
// follow to another address.
MediaOperationFailedError redirected(long status, Json info) {
  return operation_failed(redirect_reason(status),
                          "Check that base_url names the transcription service, then try again.", std::move(info));
}

// "{g}" of a positive number: at most six significant digits, no trailing zeros.
std::string general(double value) {
  return orva_core::format_g(value);
}

}  // namespace

namespace testing {

// The functions in force are kept and put back by the destructor, so nested scopes have to end in
// the reverse order of their creation. Passing an empty function brings the real clock or timer
// back for the scope.
ScopedProsaPollClock::ScopedProsaPollClock(Now now, Sleep sleep) {
  std::lock_guard lock(poll_clock().mutex);
  previous_now_ = std::exchange(poll_clock().now, std::move(now));
  previous_sleep_ = std::exchange(poll_clock().sleep, std::move(sleep));
}

ScopedProsaPollClock::~ScopedProsaPollClock() {
  std::lock_guard lock(poll_clock().mutex);
  poll_clock().now = std::move(previous_now_);
  poll_clock().sleep = std::move(previous_sleep_);
}

}  // namespace testing

void _warn_deprecated_url_parameter() {
  orva_core::warn_deprecated({"0.3.36", "0.4.0", "0.3.36", "Parameter 'url' is deprecated. Use 'base_url' instead."},
                             "_warn_deprecated_url_parameter");
}

namespace {

// The service a failed transfer was sent to, as its errors name it.
constexpr std::string_view kProsaService = TRANSCRIPTION_SERVICE;
const std::string kMaxWaitNextStep = "Use " + std::string(orva_core::TIME_LIMIT_RULE) + ", or None for no limit.";

std::string polling_interval_next_step() {
  return "Use a whole number of seconds, " + std::to_string(MIN_POLLING_INTERVAL) + " or more.";
}

ComponentConfigError timing_error(std::string_view component, std::string parameter, std::string_view next_step) {
  return ComponentConfigError({.component = std::string(component),
                               .parameter = std::move(parameter),
                               .next_step = std::string(next_step),
                               .debug_info = debug_info("configure")});
}

// `wait` when it is none (no limit) or a time limit; NaN, 0 or less and infinity are ComponentConfigError.
std::optional<double> checked_max_wait_time(std::string_view component, std::optional<double> wait) {
  if (wait) {
    (void)modality_converter::detail::require_time_limit(component, "max_wait_time", *wait, kMaxWaitNextStep,
                                                         debug_info("configure"));
  }
  return wait;
}

}  // namespace

std::shared_ptr<ASRBasedProsaAudioToText> ASRBasedProsaAudioToText::from_kwargs(const orva_core::Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, kParameters, kwargs);
  ProsaOptions o;
  o.api_key = r.required<std::string>("api_key");
  o.base_url = r.get("base_url", o.base_url);
  o.url = r.get("url", o.url);
  o.model = r.get("model", o.model);
  // The two timings are read strictly: numeric text and booleans are refused (true would read as a
  // one-second limit), and the interval takes whole numbers only.
  const auto interval = r.get("polling_interval", Json(o.polling_interval));
  // Both timings are read as Json so that their type can be examined before any conversion. Null
  // stands for no limit, in the default as in the argument.
  const auto wait = r.get("max_wait_time", o.max_wait_time ? Json(*o.max_wait_time) : Json(nullptr));
  r.finish();
  // A value such as 5.0 is a floating-point number and is refused. The second test catches
  // unsigned values above 9223372036854775807, which would turn negative as a long long. The lower
  // bound is left to set_polling_interval, which the constructor calls.
  if (!interval.is_number_integer() ||
      (interval.is_number_unsigned() &&
       interval.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))) {
    throw timing_error(kClassName, "polling_interval", polling_interval_next_step());
  }
  o.polling_interval = interval.get<long long>();
  if (!wait.is_null() && !wait.is_number()) throw timing_error(kClassName, "max_wait_time", kMaxWaitNextStep);
  o.max_wait_time = wait.is_null() ? std::nullopt : std::optional<double>(wait.get<double>());
  return std::make_shared<ASRBasedProsaAudioToText>(std::move(o));
}

// The key is stored without a check here; a blank one is reported when a conversion starts.
ASRBasedProsaAudioToText::ASRBasedProsaAudioToText(ProsaOptions options) {
  // The warning depends on url being given at all, so it also appears when base_url takes
  // precedence below.
  if (options.url.has_value()) _warn_deprecated_url_parameter();
  api_key = std::move(options.api_key);
  // base_url wins over url, and an empty string counts as not given. With both empty or unset the
  // default address is used. The address is checked under the name of the parameter it came from,
  // so that the error names the right one.
  if (options.base_url && !options.base_url->empty()) {
    modality_converter::detail::require_endpoint_url(class_name(), "base_url", options.base_url,
                                                     debug_info("configure"));
    url = std::move(*options.base_url);
  } else if (options.url && !options.url->empty()) {
    modality_converter::detail::require_endpoint_url(class_name(), "url", options.url, debug_info("configure"));
    url = std::move(*options.url);
  } else {
    url = DEFAULT_PROSA_STT_BASE_URL;
  }
  model = std::move(options.model);
  // Goes through the setter so that the constructor and later changes obey the same minimum.
  set_polling_interval(options.polling_interval);
  // NaN, 0 or less and infinity are refused: a wait without a limit is said with none (std::nullopt).
  max_wait_time = checked_max_wait_time(class_name(), options.max_wait_time);
}

// The field is written after the check, so a refused value leaves the earlier interval in place.
void ASRBasedProsaAudioToText::set_polling_interval(long long seconds) {
  if (seconds < MIN_POLLING_INTERVAL)
    throw timing_error(class_name(), "polling_interval", polling_interval_next_step());
  polling_interval_ = seconds;
}

// Audio of exactly the limit passes. Applies to audio sent inline; a URL is passed on without
// being measured.
void ASRBasedProsaAudioToText::_check_inline_duration(double duration, std::string_view source_kind) const {
  if (duration <= MAX_BASE64_AUDIO_DURATION) return;
  // Rounded up to a tenth so that the message never shows a length equal to the limit it exceeds.
  // With a limit of 60, 60.04 seconds become ceil(600.4) / 10 = 60.1, where plain rounding to a
  // tenth would show 60.
  const double received = std::ceil(duration * 10) / 10;
  throw operation_failed(
      "the audio is " + general(received) + " seconds long, over the " + std::to_string(MAX_BASE64_AUDIO_DURATION) +
          "-second limit for audio sent directly to Prosa",
      "Use audio of " + std::to_string(MAX_BASE64_AUDIO_DURATION) +
          " seconds or less, or pass an https URL to the audio.",
      debug_info("validate", {.source_kind = source_kind, .details = {{"duration_seconds", duration}}}));
}

bool ASRBasedProsaAudioToText::_is_valid_url(std::string_view audio_source) {
  const auto parsed = boost::urls::parse_uri_reference(audio_source);
  if (!parsed) return false;
  return orva_core::ascii_lower(parsed->scheme()) == "https" && parsed->has_authority() &&
         !parsed->encoded_authority().empty();
}

orva_core::Task<Transcripts> ASRBasedProsaAudioToText::_convert(ConverterSource audio_source, orva_core::Kwargs) {
  auto logger = _logger();
  const std::string label = std::visit([](const auto& s) { return utils::describe_source(s); }, audio_source);
  logger->debug("Converting audio source: %s", label);
  // Reading, decoding, measuring and encoding the audio are blocking work: off the event loop.
  struct Job {
    // Each return of the lambda below fills exactly one of the two fields, which decides how the
    // audio is submitted.
    std::optional<std::string> base64;
    std::optional<std::string> url;
  };
  // The captured references stay valid because the coroutine is suspended until the work is done.
  Job job = co_await orva_core::asyncify([this, &audio_source, &label, &logger]() -> Job {
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&audio_source)) {
      logger->debug("Audio source is bytes data.");
      double duration = 0;
      try {
        duration = utils::get_audio_duration(*bytes);
      } catch (const utils::AudioCodecError&) {
        // Raw bytes arrive here without any test that they are audio. A codec failure while
        // measuring them is therefore reported as a profiling error, with the codec's exception as
        // its cause and the size in the details.
        orva_core::raise_from(MediaProfilingError(ErrorInit{
                                  .debug_info = debug_info("decode", {.source_kind = "bytes",
                                                                      .error = std::current_exception(),
                                                                      .details = {{"size_bytes", bytes->size()}}})}),
                              std::current_exception());
      }
      _check_inline_duration(duration, "bytes");
      return {orva_core::base64_encode(*bytes), std::nullopt};
    }
    const auto& text = std::get<std::string>(audio_source);
    // Text is tried as a file path, then as base64, then as an https URL, and the first reading
    // that succeeds is used.
    if (auto file = utils::get_audio_from_file_path(text)) {
      logger->debug("Audio source is a valid audio file path: %s", label);
      _check_inline_duration(utils::get_audio_duration(*file), "string");
      return {orva_core::base64_encode(*file), std::nullopt};
    }
    if (auto decoded = utils::get_audio_from_base64(text)) {
      logger->debug("Audio source is a valid base64 encoded audio string: %s", label);
      _check_inline_duration(utils::get_audio_duration(*decoded), "string");
      // The text is sent on as it was given; the decoded bytes serve only to measure the length.
      return {text, std::nullopt};
    }
    if (_is_valid_url(text)) {
      logger->debug("Audio source is a URL: %s", label);
      return {std::nullopt, text};
    }
    // The lambda returns nothing after this call, so it relies on the call to throw.
    raise_unresolved_source(text, PROSA_VALID_SOURCE);
  });
  co_return co_await _process_audio_transcription(std::move(job.base64), std::move(job.url));
}

// Carries one job from submission to transcripts. The key and the waiting limit are checked before
// the first request, so a bad setting does not leave a job behind at the service.
orva_core::Task<Transcripts> ASRBasedProsaAudioToText::_process_audio_transcription(
    std::optional<std::string> audio_base64, std::optional<std::string> audio_url) {
  if (orva_core::is_blank(api_key)) {
    throw ComponentConfigError({.component = std::string(class_name()),
                                .parameter = "api_key",
                                .next_step = "Pass the Prosa API key.",
                                .debug_info = debug_info("validate")});
  }
  // Read once per job, and checked again before anything is sent: the field may have been set since the
  // converter was built.
  const std::optional<double> limit = checked_max_wait_time(class_name(), max_wait_time);
  auto logger = _logger();
  // An empty base64 string counts as no inline audio. _submit_stt_request makes the same test, so
  // the log describes what is really sent.
  const bool inline_audio = audio_base64 && !audio_base64->empty();
  logger->debug("Submitting transcription request: %s",
                utils::describe_source(inline_audio ? *audio_base64 : audio_url.value_or("")));
  const Json submitted = co_await _submit_stt_request(std::move(audio_base64), std::move(audio_url));
  // Kept as Json since the service may use a number or text as the id. _submit_stt_request has
  // already made sure that the member is there.
  const Json job_id = submitted.at("job_id");
  logger->debug("Transcription job submitted: %s", job_id);

  // Counted from the moment the job is accepted, so the time spent on submitting is not part of
  // the limit. Without a limit the value is not used.
  const double deadline = limit ? now_seconds() + *limit : 0.0;
  std::optional<Json> record;
  while (true) {
    logger->debug("Polling transcription result for job ID: %s", job_id);
    record = co_await _query_stt_result(job_id);
    if (record) {
      logger->debug("Received transcription result for job ID: %s", job_id);
      break;
    }
    // Tested after a poll, so a job that is complete at the last poll is still returned even when
    // the time is up. With a limit of 10 and an interval of 4, and requests that take no time,
    // polls come at 0, 4, 8 and 10 seconds, and the timeout follows the last one.
    if (limit && now_seconds() >= deadline) {
      throw MediaOperationTimeoutError(
          {.task = std::string(TRANSCRIPTION_TASK),
           .reason = "the Prosa job did not finish within max_wait_time (" + general(*limit) + " seconds)",
           .next_step = "Try again later, or increase max_wait_time.",
           .debug_info = debug_info("provider_call")});
    }
    // The interval, but never past the deadline: the last poll comes when the job's time is up, not an
    // interval later. An interval too long to count is a very long pause, never a wrapped one.
    auto pause = orva_core::limit_times(std::chrono::seconds(1), polling_interval());
    if (limit) pause = std::min(pause, orva_core::limit_from_seconds(deadline - now_seconds()));
    co_await sleep_for(pause);
  }
  // Errors that already describe a bad result pass through unchanged. Segments with values that
  // cannot be ordered, joined or validated surface as type or validation errors, and those become
  // an invalid result with the original as its cause.
  try {
    co_return _result_to_audio_transcript(*record);
  } catch (const MediaResultOperationError&) {
    throw;
  } catch (const orva_core::ValidationError&) {
    throw invalid_result(RETRY_OR_CONTACT, std::current_exception());
  } catch (const orva_core::TypeError&) {
    throw invalid_result(RETRY_OR_CONTACT, std::current_exception());
  }
}

// Returns the service's answer once it is known to be an object with a usable job_id, so the
// caller can read that member without testing it.
orva_core::Task<Json> ASRBasedProsaAudioToText::_submit_stt_request(std::optional<std::string> audio_base64,
                                                                    std::optional<std::string> audio_url) {
  Json request = Json::object();
  if (audio_base64 && !audio_base64->empty()) {
    request["data"] = std::move(*audio_base64);
  } else {
    request["uri"] = audio_url ? Json(std::move(*audio_url)) : Json(nullptr);
  }
  // The request says "wait" false and the result is fetched afterwards by job_id, so a long
  // transcription is not bound to the timeout of this one call.
  Json body = {{"config", {{"model", model}, {"wait", false}, {"auto_punctuation", true}}},
               {"request", std::move(request)}};
  auto [status, answer] = co_await _request("post", url, std::move(body));
  Json info = debug_info("provider_call", {.details = {{"status_code", status}}});
  // The refused key is tested before the other 4xx codes, which would otherwise tell the user to
  // check the audio. These statuses are judged before the body, so they get their own error even
  // when the answer is not JSON.
  if (status == 401 || status == 403) throw refused_key(class_name(), std::move(info));
  if (status >= 300 && status < 400) throw redirected(status, std::move(info));
  if (status >= 400 && status < 500) {
    throw operation_failed("the transcription service rejected the request",
                           "Check the audio and the converter's model, then try again.", std::move(info));
  }
  if (!answer) {
    throw operation_failed("the transcription service returned an invalid response", "Try again later.",
                           std::move(info));
  }
  // The tests run from left to right: job_id is looked up only in an object that contains it. A
  // 5xx answer with a JSON body ends here, while one without JSON was reported above as an invalid
  // response.
  if (status >= 400 || !answer->is_object() || !answer->contains("job_id") ||
      !orva_core::is_truthy((*answer)["job_id"])) {
    throw operation_failed("the transcription service did not accept the request", "Try again later.", std::move(info));
  }
  co_return std::move(*answer);
}

// Makes a single poll. A record means that the job is complete, nullopt that it is still under
// way; a failed job or an unusable answer throws.
orva_core::Task<std::optional<Json>> ASRBasedProsaAudioToText::_query_stt_result(Json job_id) {
  // py_str puts a text id into the path without the quotes that its JSON form would have.
  auto [status, record] = co_await _request("get", url + "/" + orva_core::py_str(job_id));
  Json info = debug_info("provider_call", {.details = {{"status_code", status}}});
  if (status == 401 || status == 403) throw refused_key(class_name(), std::move(info));
  if (status >= 300 && status < 400) throw redirected(status, std::move(info));
  // A poll is not repeated on failure: any status but 200, or a body that is not JSON, ends the
  // conversion.
  if (status != 200 || !record) {
    throw operation_failed("the transcription result could not be retrieved", "Try again later.", std::move(info));
  }
  if (!record->is_object() || !record->contains("status")) throw invalid_result("Try again later.");
  const Json& job_status = (*record)["status"];
  if (job_status == "complete") co_return std::move(*record);
  // Failure statuses are compared in lower case, so "FAILED" and "failed" count as the same word.
  // py_str allows a status that is not text to be compared too.
  const std::string lowered = orva_core::ascii_lower(orva_core::py_str(job_status));
  for (auto failed : PROSA_FAILED_JOB_STATUSES) {
    if (lowered == failed) {
      throw operation_failed("the transcription job failed", "Check the audio, then try again.", std::move(info));
    }
  }
  // A status that is neither complete nor listed as failed counts as unfinished, unknown ones
  // included. Polling then goes on until the deadline, or without end when there is no limit.
  co_return std::nullopt;
}

// Returns HTTP error statuses to the caller as ordinary results; exceptions are for transfers that
// failed. The second value is empty when the body is not usable JSON, so a 502 with an HTML page
// gives 502 and nullopt.
orva_core::Task<std::pair<long, std::optional<Json>>> ASRBasedProsaAudioToText::_request(std::string method,
                                                                                         std::string url,
                                                                                         std::optional<Json> json) {
  orva_clients::HttpRequest request;
  // Any method other than "post" is sent as GET.
  request.method = method == "post" ? "POST" : "GET";
  request.url = std::move(url);
  request.headers = {{"x-api-key", api_key}};
  request.timeout = std::chrono::seconds(REQUEST_TIMEOUT);
  request.max_body_bytes = orva_clients::MAX_TRANSCRIPT_REPLY_BYTES;
  if (json) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = orva_core::dump_json(*json);
  }
  // One client for this request alone; it is closed when the request ends, whatever the outcome.
  orva_clients::HttpSession session;
  // The exception is stored so that the session is closed on the same path after success and
  // failure, before the failure is translated.
  std::exception_ptr failure;
  orva_clients::HttpResponse response;
  try {
    response = co_await session.send_async(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  session.close();
  if (failure) {
    using orva_core::CauseMode;
    // A timeout, an oversized answer and a failed connection each get an error with its own
    // advice. The transport exception goes into the debug information as provider_error and is not
    // attached as the cause.
    orva_core::translate_caught(
        failure, {orva_core::on<orva_clients::HttpTimeoutError>(
                      [&](const orva_clients::HttpTimeoutError& e) {
                        // No connection in time, an answer too slow, or the request's time out: each says which.
                        return MediaOperationTimeoutError(
                            {.task = std::string(TRANSCRIPTION_TASK),
                             .reason = orva_clients::failure_clause(
                                 orva_clients::http_failure_of(e), orva_clients::HttpFailure::Kind::out_of_time,
                                 "the transcription service did not respond within " + std::to_string(REQUEST_TIMEOUT) +
                                     " seconds",
                                 kProsaService),
                             .next_step = "Try again later.",
                             .debug_info = debug_info("provider_call", {.provider_error = failure})});
                      },
                      CauseMode::drop_cause),
                  orva_core::on<orva_clients::HttpResponseTooLargeError>(
                      [&](const orva_clients::HttpResponseTooLargeError& e) {
                        return operation_failed("the transcription service's answer was larger than the limit of " +
                                                    orva_clients::describe_bound(e.limit()),
                                                "Check that base_url names the transcription service, then try again.",
                                                debug_info("provider_call", {.provider_error = failure}));
                      },
                      CauseMode::drop_cause),
                  orva_core::on<orva_clients::HttpRequestError>(
                      [&](const auto&) {
                        // No answer, or an answer cut off.
                        return operation_failed(
                            orva_clients::failure_clause(
                                orva_clients::http_failure_of(failure), orva_clients::HttpFailure::Kind::not_reached,
                                "the transcription service could not be reached", kProsaService),
                            "Check the network connection and base_url, then try again.",
                            debug_info("provider_call", {.provider_error = failure}));
                      },
                      CauseMode::drop_cause)});
  }
  std::optional<Json> body;
  const std::string media_type = response.media_type();
  // The suffix test admits types such as application/problem+json. A body that claims to be JSON
  // but does not parse is discarded and leaves body empty.
  if (media_type == "application/json" || media_type.ends_with("+json")) {
    Json parsed = orva_core::parse_json(response.text(), false);
    if (!parsed.is_discarded()) body = std::move(parsed);
  }
  co_return std::pair<long, std::optional<Json>>{response.status, std::move(body)};
}

// Sorts the segments by channel and start, joins the text of each channel and drops a channel
// whose whole text repeats an earlier one. If channels 0 and 1 both read "good morning", only the
// segments of channel 0 are returned, so a recording with the same speech on two channels is not
// transcribed twice.
Transcripts ASRBasedProsaAudioToText::_result_to_audio_transcript(const Json& result) const {
  const auto result_it = result.find("result");
  if (result_it == result.end() || !result_it->is_object()) throw invalid_result();
  const auto data_it = result_it->find("data");
  if (data_it == result_it->end() || !data_it->is_array()) throw invalid_result();

  // raw points into result, which outlives the list. The two sort keys are copied because a
  // missing one is replaced, a channel by -1 and a start by 0.
  struct Segment {
    const Json* raw;
    Json channel;
    Json start;
  };
  std::vector<Segment> segments;
  segments.reserve(data_it->size());
  for (const Json& seg : *data_it) {
    if (!seg.is_object()) throw orva_core::TypeError("a segment is not an object");
    segments.push_back({&seg, prosa_member_or(seg, "channel", -1), prosa_member_or(seg, "time_start", 0)});
  }
  // Equality is tested before order, as py_less throws for values that cannot be ordered, even two
  // nulls. The stable sort keeps segments with the same channel and start in the order the service
  // sent them.
  std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    if (!py_equal(a.channel, b.channel)) return py_less(a.channel, b.channel);
    if (!py_equal(a.start, b.start)) return py_less(a.start, b.start);
    return false;
  });

  // Each channel's text, in the order of its first segment.
  std::vector<std::pair<Json, Json>> channels;
  for (const auto& s : segments) {
    // A single segment is never compared while sorting, so a channel of the wrong type has to be
    // caught here.
    if (s.channel.is_array() || s.channel.is_object()) throw orva_core::TypeError("unhashable channel");
    const Json transcript = prosa_member_or(*s.raw, "transcript", "");
    // A linear search with py_equal, so that channels 1, 1.0 and true share one entry, as they do
    // in the sort.
    auto it =
        std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return py_equal(c.first, s.channel); });
    if (it == channels.end()) {
      channels.emplace_back(s.channel, transcript);
      continue;
    }
    // Tested only when two transcripts are joined. The transcript of a channel with a single
    // segment is left to model_validate below.
    if (!it->second.is_string() || !transcript.is_string()) throw orva_core::TypeError("a transcript is not text");
    it->second = it->second.get<std::string>() + " " + transcript.get<std::string>();
  }
  std::vector<const Json*> retained;  // channels kept
  std::vector<const Json*> texts;
  for (const auto& entry : channels) {
    // Compares the exact joined text, so a difference of one character keeps both channels. The
    // first channel in sort order is the one that stays.
    const bool repeats = std::any_of(texts.begin(), texts.end(), [&](const Json* t) { return *t == entry.second; });
    if (repeats) continue;
    // The pointers refer to elements of channels, which must not grow from here on.
    retained.push_back(&entry.first);
    texts.push_back(&entry.second);
  }
  Transcripts out;
  // Goes over the sorted segments again, so the output is ordered by channel first and by time
  // within a channel. The joined texts served only for the comparison; each segment keeps its own
  // text and times, with 0 for a missing end.
  for (const auto& s : segments) {
    const bool kept =
        std::any_of(retained.begin(), retained.end(), [&](const Json* c) { return py_equal(*c, s.channel); });
    if (!kept) continue;
    out.push_back(orva_core::AudioTranscript::model_validate({{"text", prosa_member_or(*s.raw, "transcript", "")},
                                                              {"start_time", s.start},
                                                              {"end_time", prosa_member_or(*s.raw, "time_end", 0)},
                                                              {"lang_id", nullptr}}));
  }
  return out;
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
