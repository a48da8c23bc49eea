/*
 * Sends a model request over HTTP, repeats failed attempts while the time limit and retry count
 * allow, and turns the reply into checked text or structured output. Settings arrive as JSON, are
 * checked for type and then for value, and stay with the invoker. invoke() fixes one deadline and
 * passes it to invoke_request(), then finish_output() checks the result before an event is
 * emitted. exchange() holds the retry loop: it classifies each failure by status, picks a delay
 * and waits on the retry clock. That clock reads real time unless a test has switched on the
 * process-wide fake state.
 */
#include "orva_inference/lm_invoker/lm_invoker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <mutex>
#include <random>
#include <type_traits>

#include "lm_invoker/retry_clock.hpp"
#include "lm_invoker/wire.hpp"
#include "orva_clients/errors.hpp"
#include "orva_clients/http.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/time_limit.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/exceptions.hpp"

namespace orva_inference {

using orva_core::Json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// from_json() refuses a key that is not in this list, so a new setting has to be added here as
// well as read there.
constexpr std::string_view kConfigKeys[] = {"retry_config",       "response_schema",  "output_analytics", "auto_upload",
                                            "output_transformer", "credentials_path", "credentials_info", "project_id",
                                            "location",           "client_params"};

// Back-off: 0.5 s doubled per retry, at most 30 s, scaled by a random factor in [0.5, 1].
constexpr double kBaseDelaySeconds = 0.5;
constexpr double kMaxDelaySeconds = 30.0;
// A Retry-After beyond this is not waited for: the rate-limit error is raised instead.
constexpr milliseconds kMaxRetryAfter{std::chrono::seconds(120)};
// Who a failed transfer is about, in its messages.
constexpr std::string_view kProviderSubject = "the model provider";

// The predicate is passed as a member function pointer, so one helper serves text, booleans and
// mappings. Callers make sure the key is present first, since the const lookup has no fallback.
// The result refers into config and must not outlive it.
const Json& expect(const Json& config, const char* key, bool (Json::*is_kind)() const noexcept, const char* kind) {
  const auto& v = config[key];
  if (!(v.*is_kind)())
    throw orva_core::OptionValueError(std::string("The invoker setting '") + key + "' must be " + kind + ".");
  return v;
}

// An absent key and an explicit null both give nullopt. An empty string is still a value, and a
// value of another type throws.
std::optional<std::string> config_text(const Json& config, const char* key) {
  if (!config.contains(key) || config[key].is_null()) return std::nullopt;
  return expect(config, key, &Json::is_string, "text").get<std::string>();
}

// Each thread has its own generator, so concurrent requests need no lock here. The random factor
// keeps clients that failed together from all retrying at the same moment.
double jitter_factor() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, 1.0)(rng);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Configuration

LMInvokerConfig LMInvokerConfig::from_json(const Json& config) {
  LMInvokerConfig c;
  // A null config means all defaults, whereas other non-mapping values are refused.
  if (config.is_null()) return c;
  if (!config.is_object()) throw orva_core::OptionValueError("The invoker config must be a mapping.");
  // Refusing unknown keys makes a misspelt setting fail at once instead of being silently ignored.
  for (const auto& [key, value] : config.items()) {
    bool known = false;
    for (auto k : kConfigKeys) known = known || k == key;
    if (!known) throw orva_core::OptionValueError("The invoker config has an unknown setting '" + key + "'.");
  }
  if (config.contains("retry_config") && !config["retry_config"].is_null()) {
    const auto& rc = expect(config, "retry_config", &Json::is_object, "a mapping");
    for (const auto& [key, value] : rc.items()) {
      if (key != "timeout" && key != "max_retries" && key != "max_attempts") {
        throw orva_core::OptionValueError("The retry setting has an unknown field '" + key + "'.");
      }
    }
    if (rc.contains("timeout") && !rc["timeout"].is_null() && !rc["timeout"].is_number()) {
      throw orva_core::OptionValueError("The retry time-out must be a number of seconds.");
    }
    // Unlike the time-out, the counts may not be null: leave the key out to get the default. A
    // value such as 3.0 is refused too, because it is stored as a floating-point number.
    if (rc.contains("max_retries") && !rc["max_retries"].is_number_integer()) {
      throw orva_core::OptionValueError("The retry count must be a whole number.");
    }
    if (rc.contains("max_attempts") && !rc["max_attempts"].is_number_integer()) {
      throw orva_core::OptionValueError("The attempt count must be a whole number.");
    }
    // Types are checked above so that a wrong one is reported in this function's wording. How
    // max_attempts relates to max_retries is left to model_validate().
    c.retry_config = orva_core::RetryConfig::model_validate(rc);
  }
  if (config.contains("response_schema") && !config["response_schema"].is_null()) {
    const auto& s = expect(config, "response_schema", &Json::is_object, "a JSON Schema mapping");
    ResponseSchema schema;
    schema.json_schema = s;
    // A missing or non-text title is not an error; the schema then keeps its default name.
    if (s.contains("title") && s["title"].is_string()) schema.name = s["title"].get<std::string>();
    c.response_schema = std::move(schema);
  }
  // A null is refused for the two booleans, while the optional settings treat it as not given.
  if (config.contains("output_analytics")) {
    c.output_analytics = expect(config, "output_analytics", &Json::is_boolean, "true or false").get<bool>();
  }
  if (config.contains("auto_upload")) {
    c.auto_upload = expect(config, "auto_upload", &Json::is_boolean, "true or false").get<bool>();
  }
  c.output_transformer = config_text(config, "output_transformer");
  if (auto path = config_text(config, "credentials_path")) c.credentials_path = *path;
  if (config.contains("credentials_info") && !config["credentials_info"].is_null()) {
    c.credentials_info = expect(config, "credentials_info", &Json::is_object, "a mapping");
  }
  c.project_id = config_text(config, "project_id");
  c.location = config_text(config, "location");
  if (config.contains("client_params") && !config["client_params"].is_null()) {
    c.client_params = expect(config, "client_params", &Json::is_object, "a mapping");
  }
  c.validate();
  return c;
}

// Holds the rules on values, as opposed to JSON types. The invoker's constructor calls it too, so
// a config filled in directly by code meets the same rules as one from from_json().
void LMInvokerConfig::validate() const {
  if (retry_config.timeout && !orva_core::is_time_limit(*retry_config.timeout)) {
    throw orva_core::OptionValueError("The retry time-out must be " + std::string(orva_core::TIME_LIMIT_RULE) + ".");
  }
  if (retry_config.max_retries < 0) throw orva_core::OptionValueError("The retry count must not be negative.");
  if (output_transformer && *output_transformer != "json") {
    throw orva_core::OptionValueError("The output transformer must be \"json\".");
  }
  for (const auto& [key, value] : client_params.items()) {
    // The key is checked before the value, which is why the next message can name base_url
    // outright.
    if (key != "base_url")
      throw orva_core::OptionValueError("The client settings have an unknown setting '" + key + "'.");
    if (!value.is_string()) throw orva_core::OptionValueError("The client setting 'base_url' must be text.");
  }
  if (response_schema && !response_schema->json_schema.is_object()) {
    throw orva_core::OptionValueError("The response schema must be a JSON Schema mapping.");
  }
}

// ---------------------------------------------------------------------------------------------------
// The retry clock (real, or the tests' fake one)

namespace detail {

namespace {
// The mutex guards all the other fields. The recorded sleeps stay after the fake clock is switched
// off and are cleared when the next one starts.
struct FakeClockState {
  std::mutex mutex;
  bool active = false;
  Clock::time_point now{};
  std::vector<milliseconds> sleeps;
};
// A function-local static gives the whole process one state, built on first use in a thread-safe
// way.
FakeClockState& fake_clock() {
  static FakeClockState state;
  return state;
}
}  // namespace

// While the fake clock is active, time stands still except when retry_sleep() moves it on.
Clock::time_point retry_clock_now() {
  auto& f = fake_clock();
  std::lock_guard lock(f.mutex);
  return f.active ? f.now : Clock::now();
}

orva_core::Task<void> retry_sleep(milliseconds d) {
  {
    // The lock lives in this inner block so that it is released before the real wait below. A
    // mutex held across a suspension could block other threads, and the coroutine might resume on
    // a thread that does not own it.
    auto& f = fake_clock();
    std::lock_guard lock(f.mutex);
    if (f.active) {
      f.sleeps.push_back(d);
      // Moving the fake time on makes later deadline checks see the delay as spent, though no real
      // time passed.
      f.now += d;
      co_return;
    }
  }
  // The timer runs on the coroutine's own executor, so waiting suspends this request without
  // blocking its thread.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace detail

namespace testing {

// Fake time starts at the present real time and then stands still. Because the state is shared,
// only one of these may live at a time: a second would clear the first one's record, and its
// destructor would bring back the real clock for both.
ScopedFakeRetryClock::ScopedFakeRetryClock() {
  auto& f = detail::fake_clock();
  std::lock_guard lock(f.mutex);
  f.active = true;
  f.now = Clock::now();
  f.sleeps.clear();
}

ScopedFakeRetryClock::~ScopedFakeRetryClock() {
  auto& f = detail::fake_clock();
  std::lock_guard lock(f.mutex);
  f.active = false;
}

std::vector<milliseconds> ScopedFakeRetryClock::sleeps() const {
  auto& f = detail::fake_clock();
  std::lock_guard lock(f.mutex);
  return f.sleeps;
}

}  // namespace testing

// ---------------------------------------------------------------------------------------------------
// The invoker base

BaseLMInvoker::BaseLMInvoker(ModelId model_id, LMInvokerConfig config)
    : model_id_(std::move(model_id)), config_(std::move(config)), http_(std::make_unique<orva_clients::HttpSession>()) {
  // The checks read config_ because the constructor parameter has already been moved from. An
  // exception here means that no invoker with invalid settings comes into being.
  config_.validate();
  if (config_.response_schema) {
    // Checked once here, so a broken schema fails before any request.
    (void)detail::inline_schema_refs(config_.response_schema->json_schema);
  }
}

BaseLMInvoker::~BaseLMInvoker() = default;

// Built on first use; call_once makes concurrent first callers share a single logger.
const orva_core::LoggerPtr& BaseLMInvoker::logger() const {
  std::call_once(logger_once_, [this] { logger_ = orva_core::LoggerManager().get_logger(class_name()); });
  return logger_;
}

// Reads the retry clock, not the steady clock directly, so that the deadline and the checks in
// exchange() follow the same time, fake or real.
Clock::time_point BaseLMInvoker::request_deadline() const {
  if (config_.retry_config.timeout) {
    // A time-out too large to count (1e300 s) is a very long time, never a wrapped deadline.
    return detail::retry_clock_now() + orva_core::limit_from_seconds(*config_.retry_config.timeout);
  }
  return detail::retry_clock_now() + DEFAULT_REQUEST_DEADLINE;
}

orva_core::Task<LMOutput> BaseLMInvoker::invoke(std::vector<Message> messages, EventEmitterPtr event_emitter) {
  const std::optional<Clock::time_point> deadline = request_deadline();
  // Taken from the real clock even in tests, because finish_output() measures the duration against
  // that clock; mixing the two would give meaningless figures.
  const auto started = Clock::now();
  std::size_t attachments = 0;
  for (const auto& m : messages) {
    for (const auto& c : m.contents) attachments += std::holds_alternative<Attachment>(c) ? 1 : 0;
  }
  logger()->debug("Invoking %s with %d message(s) and %d attachment(s)", model_id_.name,
                  static_cast<int>(messages.size()), static_cast<int>(attachments));
  LMOutput out = co_await invoke_request(std::move(messages), deadline);
  // This may throw, so the event goes out only for a reply that passed its checks. A blocked reply
  // passes, and its event carries empty text.
  finish_output(out, started);
  if (event_emitter) event_emitter->emit(Json{{"type", "response"}, {"value", out.text}});
  co_return out;
}

// Decides by status alone; the body is accepted but not read. The second value tells exchange()
// whether another attempt makes sense: 429 and 503 are retried, 401 and 409 are not.
BaseLMInvoker::StatusClass BaseLMInvoker::classify_status(long status, const Json&) const {
  switch (status) {
    case 401:
    case 403:
      return {ErrorKind::AUTH, false};
    case 404:
      return {ErrorKind::MODEL_NOT_FOUND, false};
    case 408:
    case 504:
      return {ErrorKind::TIMEOUT, true};
    case 409:
      return {ErrorKind::CONFLICT, false};
    case 413:
      return {ErrorKind::CONTEXT_OVERFLOW, false};
    case 429:
      return {ErrorKind::RATE_LIMIT, true};
    case 503:
    case 529:
      return {ErrorKind::OVERLOADED, true};
    default:
      break;
  }
  // Any other server error counts as temporary, so a 500 or 502 is retried. What remains, such as
  // 400 or an unfollowed 302, is raised at the first attempt.
  if (status >= 500) return {ErrorKind::INTERNAL, true};
  return {ErrorKind::INVALID_ARGS, false};
}

// Returns the error instead of throwing it, so that exchange() can still choose to retry. The
// retryable pointer may be null if the caller does not need the answer.
std::exception_ptr BaseLMInvoker::error_for_status(const orva_clients::HttpResponse& response, bool* retryable) const {
  Json body;
  try {
    body = orva_core::parse_json(response.text());
  } catch (const std::exception&) {
    // An error page that is not JSON must not hide the HTTP failure itself, so the error is built
    // from the status with a null body.
    body = nullptr;
  }
  const long status = response.status;
  const auto cls = classify_status(status, body);
  if (retryable != nullptr) *retryable = cls.retryable;
  // The provider's machine-readable status may be named; its free text never is.
  std::string suffix = " (HTTP " + std::to_string(status);
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const auto& err = body["error"];
    // The first of the two that holds text is the only one considered, even if is_provider_code()
    // then rejects it. A numeric code is passed over. With status "UNAVAILABLE" accepted on a 503,
    // the suffix becomes " (HTTP 503, UNAVAILABLE)".
    for (const char* key : {"status", "code"}) {
      if (err.contains(key) && err[key].is_string()) {
        const auto code = err[key].get<std::string>();
        if (detail::is_provider_code(code)) suffix += ", " + code;
        break;
      }
    }
  }
  suffix += ")";
  // The type_identity argument carries the error type into the lambda. The default message loses
  // its last character, taken to be its full stop, so that the suffix fits before a new one: "It
  // failed." becomes "It failed (HTTP 503)."
  const auto build = [&]<class E>(std::type_identity<E>) {
    // A redirect is never followed for an API call (the request carries the key and a body): the message
    // says what came back instead of blaming the request.
    std::string message = status >= 300 && status < 400
                              ? "The model provider answered with a redirect (HTTP " + std::to_string(status) +
                                    "), which is not followed; check the provider's endpoint address."
                              : std::string(E::kDefaultMessage.substr(0, E::kDefaultMessage.size() - 1)) + suffix + ".";
    return std::make_exception_ptr(make_error<E>(std::move(message), status, body));
  };
  switch (cls.kind) {
    case ErrorKind::AUTH:
      return build(std::type_identity<ProviderAuthError>{});
    case ErrorKind::INVALID_ARGS:
      return build(std::type_identity<ProviderInvalidArgsError>{});
    case ErrorKind::CONTEXT_OVERFLOW:
      return build(std::type_identity<ContextOverflowError>{});
    case ErrorKind::MODEL_NOT_FOUND:
      return build(std::type_identity<ModelNotFoundError>{});
    case ErrorKind::TIMEOUT:
      return build(std::type_identity<APITimeoutError>{});
    case ErrorKind::CONFLICT:
      return build(std::type_identity<ProviderConflictError>{});
    case ErrorKind::RATE_LIMIT:
      return build(std::type_identity<ProviderRateLimitError>{});
    case ErrorKind::OVERLOADED:
      return build(std::type_identity<ProviderOverloadedError>{});
    case ErrorKind::INTERNAL:
      return build(std::type_identity<ProviderInternalError>{});
  }
  return build(std::type_identity<ProviderInternalError>{});
}

// Runs up to max_retries + 1 attempts under one deadline and returns the first response with a
// status below 300. make_request is held by reference across suspensions, so it must stay alive
// until the task is done.
orva_core::Task<orva_clients::HttpResponse> BaseLMInvoker::exchange(
    const std::function<orva_clients::HttpRequest()>& make_request, std::optional<Clock::time_point> deadline) {
  const int max_retries = config_.retry_config.max_retries;
  const auto timeout_error = [&](std::exception_ptr cause) {
    const std::string limit =
        config_.retry_config.timeout
            ? orva_core::format_float(*config_.retry_config.timeout) + " s"
            : std::to_string(DEFAULT_REQUEST_DEADLINE.count()) + " s (the default when no time-out is configured)";
    return std::make_exception_ptr(make_error<APITimeoutError>(
        "The request to the model provider ran out of time: it did not finish within the time limit of " + limit +
            ", retries included.",
        std::nullopt, nullptr, std::move(cause)));
  };
  // Every request has a deadline: invoke() sets one, and a caller that passes none has the configured one.
  const Clock::time_point until = deadline ? *deadline : request_deadline();
  // The request's limit as configured: an attempt's own time-out states it, not what is left of it.
  const milliseconds configured_limit = config_.retry_config.timeout
                                            ? orva_core::limit_from_seconds(*config_.retry_config.timeout)
                                            : milliseconds(DEFAULT_REQUEST_DEADLINE);
  // Keeps the previous attempt's failure, so that a time-out found at the top of the loop can
  // carry it as its cause. It is null before the first attempt.
  std::exception_ptr last;
  for (int attempt = 0;; ++attempt) {
    // The cast drops fractions, so 0.4 ms left counts as 0 and ends the request here instead of
    // starting a hopeless attempt.
    const auto left = std::chrono::duration_cast<milliseconds>(until - detail::retry_clock_now());
    if (left <= milliseconds(0)) std::rethrow_exception(timeout_error(last));
    // Built afresh for each attempt because sending moves the request away.
    orva_clients::HttpRequest request = make_request();
    // This can only lower the bound: a smaller one set by make_request is kept.
    request.max_body_bytes = std::min(request.max_body_bytes, orva_clients::MAX_MODEL_REPLY_BYTES);
    // The attempt ends with the request's time, so no attempt outlives the request; a reply that has
    // begun and then trickles is cut sooner, at the progress floor.
    request.timeout = std::max(left, milliseconds(1));
    request.stated_timeout = configured_limit;
    // Failures are stored here and dealt with after the handlers, since a coroutine may not
    // co_await inside a catch block and a retry has to wait.
    std::exception_ptr error;
    bool retryable = false;
    std::optional<milliseconds> retry_after;
    try {
      auto response = co_await http_->send_async(std::move(request));
      if (response.status < 300) co_return response;  // an unfollowed redirect is an error naming its status
      error = error_for_status(response, &retryable);
      if (auto h = response.headers.get("retry-after")) retry_after = detail::parse_retry_after(*h);
      // The header wins; the provider's own hint is consulted only if the header is absent or
      // cannot be parsed.
      if (!retry_after) retry_after = provider_retry_delay(response);
    } catch (const orva_clients::HttpTimeoutError& e) {
      // The request's own time ran out, or one attempt passed a limit of its own (no connection in time, a
      // reply or an upload below the progress floor): each says which.
      if (e.kind() != orva_clients::HttpTimeoutKind::total) {
        error = std::make_exception_ptr(
            make_error<APITimeoutError>(orva_clients::http_failure_of(e)->sentence(kProviderSubject), std::nullopt,
                                        nullptr, std::current_exception()));
      } else {
        error = timeout_error(std::current_exception());
      }
      retryable = true;
    } catch (const orva_clients::HttpResponseTooLargeError& e) {
      // retryable stays false, so an oversized reply ends the request without another download.
      error = std::make_exception_ptr(make_error<InvokerRuntimeError>(
          "The provider's reply was larger than the limit of " + orva_clients::describe_bound(e.limit()) + ".",
          std::nullopt, nullptr, std::current_exception()));
    } catch (const orva_clients::HttpTransportError& e) {
      // No answer came, or the answer was cut off: each says which, and what happened.
      error = std::make_exception_ptr(
          make_error<APIConnectionError>(orva_clients::http_failure_of(e)->sentence(kProviderSubject), std::nullopt,
                                         nullptr, std::current_exception()));
      retryable = true;
    }
    last = error;
    // Attempts count from 0. With max_retries = 2, failures of attempts 0 and 1 may be retried and
    // that of attempt 2 is raised; with 0, the first failure is final.
    if (!retryable || attempt >= max_retries) std::rethrow_exception(error);
    if (retry_after && *retry_after > kMaxRetryAfter) std::rethrow_exception(error);
    // Attempt 0 waits 0.25 to 0.5 s and attempt 3 waits 2 to 4 s. Attempt 6 would reach 32 s, is
    // capped at 30 s, and so waits 15 to 30 s.
    const double backoff = std::min(kMaxDelaySeconds, kBaseDelaySeconds * std::pow(2.0, attempt)) * jitter_factor();
    milliseconds delay = std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(backoff));
    // The provider's delay is a lower bound: with a back-off of 0.4 s and a Retry-After of 10 s,
    // the wait is 10 s.
    if (retry_after) delay = std::max(delay, *retry_after);
    if (detail::retry_clock_now() + delay >= until) {
      // Waiting would outlast the time limit: the last failure is the answer (a time-out stays one).
      std::rethrow_exception(error);
    }
    // Rethrowing is the way to read the class name out of an exception_ptr. Errors stored above
    // must derive from BaseInvokerError, or they would escape from here instead of being retried.
    try {
      std::rethrow_exception(error);
    } catch (const BaseInvokerError& e) {
      logger()->warning("%s on attempt %d of %d; retrying in %d ms", std::string(e.class_name()), attempt + 1,
                        max_retries + 1, static_cast<int>(delay.count()));
    }
    co_await detail::retry_sleep(delay);
  }
}

// No hint by default, which leaves the delay to the Retry-After header and the back-off.
std::optional<milliseconds> BaseLMInvoker::provider_retry_delay(const orva_clients::HttpResponse&) const {
  return std::nullopt;
}

// Here a body that is not JSON is an error, unlike in error_for_status(). The parser's exception
// is kept as the cause, and the message does not quote the body.
Json BaseLMInvoker::reply_json(const orva_clients::HttpResponse& response) const {
  try {
    return orva_core::parse_json(response.text());
  } catch (const std::exception&) {
    throw make_error<InvokerRuntimeError>("The provider's reply is not JSON.", response.status, nullptr,
                                          std::current_exception());
  }
}

// Settles the reply in a fixed order: refuse unusable text, parse and check structured output,
// then rebuild the output list from the result. Throwing at any step means invoke() returns
// nothing.
void BaseLMInvoker::finish_output(LMOutput& out, Clock::time_point started) const {
  const bool blocked = out.finish_details.is_object() && out.finish_details.value("blocked", false);
  const bool truncated = out.finish_details.is_object() && out.finish_details.value("truncated", false);
  if (out.finish_details.is_object()) {
    // The two flags are working signals, read above and removed so that the caller does not see
    // them. The finish reason stays, and the messages below use it.
    out.finish_details.erase("blocked");
    out.finish_details.erase("truncated");
  }
  const auto reason = [&] {
    return out.finish_details.is_object() && out.finish_details.contains("finish_reason") &&
                   out.finish_details["finish_reason"].is_string()
               ? " (finish reason " + out.finish_details["finish_reason"].get<std::string>() + ")"
               : std::string();
  };
  // Blocked is tested first, so it wins if both flags are set. It is not an error: the caller gets
  // empty text, and the parsing below is skipped.
  if (blocked) {
    out.text.clear();
  } else if (truncated) {
    throw make_error<MissingOutputItemError>("The model's reply was cut off before it was complete" + reason() + ".");
  } else if (out.text.find_first_not_of(" \t\r\n") == std::string::npos) {
    // Text made up only of spaces, tabs and line breaks counts as no text, just like an empty
    // string.
    throw make_error<MissingOutputItemError>("The model returned no text" + reason() + ".");
  }
  if (!blocked) {
    if (config_.response_schema) {
      Json parsed;
      try {
        parsed = detail::parse_json_reply(out.text);
      } catch (const std::exception&) {
        throw make_error<InvokerRuntimeError>("The model's reply is not the JSON the response schema asks for.",
                                              std::nullopt, nullptr, std::current_exception());
      }
      if (auto mismatch = detail::schema_mismatch(config_.response_schema->json_schema, parsed)) {
        // Thrown and caught on the spot so that the validation error, with the place of the
        // mismatch in loc, becomes the cause of the error the caller sees.
        try {
          throw orva_core::ValidationError(
              config_.response_schema->name,
              {orva_core::ValidationIssue{.loc = Json::array({*mismatch}),
                                          .type = "schema_mismatch",
                                          .msg = "The reply does not fit the response schema."}});
        } catch (const orva_core::ValidationError&) {
          throw make_error<InvokerRuntimeError>("The model's reply does not fit the response schema.", std::nullopt,
                                                nullptr, std::current_exception());
        }
      }
      // The conversion is optional and runs only on a reply that already fits the schema. It has
      // to come before parsed is moved into structured_output.
      if (config_.response_schema->to_record) {
        try {
          out.structured_record = config_.response_schema->to_record(parsed);
        } catch (const std::exception&) {
          throw make_error<InvokerRuntimeError>("The model's reply does not fit the response schema.", std::nullopt,
                                                nullptr, std::current_exception());
        }
      }
      out.structured_output = std::move(parsed);
    } else if (config_.output_transformer) {
      // Reached only without a response schema, which takes precedence over the transformer.
      try {
        out.structured_output = detail::parse_json_reply(out.text);
      } catch (const std::exception&) {
        out.structured_output = nullptr;  // left as text; the caller repairs or refuses it
      }
    }
  }
  out.outputs.clear();
  // At most one item is listed, with structured output preferred. If parsing failed, or the reply
  // was a literal JSON null, the text is listed instead. A blocked reply without structured output
  // leaves the list empty.
  if (!out.structured_output.is_null()) {
    out.outputs.push_back(LMOutputItem{"structured", out.structured_output});
  } else if (!blocked) {
    out.outputs.push_back(LMOutputItem{"text", out.text});
  }
  if (config_.output_analytics) {
    out.duration = std::chrono::duration<double>(Clock::now() - started).count();
  } else {
    // With analytics off, token usage that was already filled in is dropped and the duration is
    // not set here.
    out.token_usage = nullptr;
  }
}

}  // namespace orva_inference
