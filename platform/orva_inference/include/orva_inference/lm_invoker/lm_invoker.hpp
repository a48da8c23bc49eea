// orva_inference/lm_invoker/lm_invoker.hpp: the language-model invoker base, its configuration and the
// response schema.
//   auto invoker = orva_inference::build_lm_invoker("google/gemini-2.5-flash", api_key,
//                                                   LMInvokerConfig{.retry_config = {.timeout = 300}});
//   LMOutput out = co_await invoker->invoke(prompt_builder.format(vars, {image}));
// An invoker is immutable after construction and may serve any number of concurrent requests. Requests
// run over orva_clients::HttpSession on the worker pool; the caller's event loop is never blocked.
#pragma once

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/object.hpp"
#include "orva_core/retry.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_inference/schema/lm_output.hpp"

namespace orva_clients {
class HttpSession;
struct HttpRequest;
struct HttpResponse;
}  // namespace orva_clients

namespace orva_inference {

// Receives the events of a request (one {"type": "response", "value": <text>} when the reply is in).
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(const orva_core::Json& event) = 0;
};
using EventEmitterPtr = std::shared_ptr<EventEmitter>;

// The shape the reply must take: a JSON Schema object, and optionally a validator turning the parsed
// reply into a record (it throws, typically orva_core::ValidationError, to refuse the reply).
struct ResponseSchema {
  std::string name = "response";
  orva_core::Json json_schema = orva_core::Json::object();
  std::function<std::any(const orva_core::Json&)> to_record;
};

// The limit of a whole request (retries, back-off and uploads included) when RetryConfig names no time-out.
inline constexpr std::chrono::seconds DEFAULT_REQUEST_DEADLINE{600};

// The settings of an invoker (the "config" mapping of build_lm_invoker).
struct LMInvokerConfig {
  // timeout: the whole request's limit in seconds, retries and back-off included (none:
  // DEFAULT_REQUEST_DEADLINE);
  // max_retries: further attempts after a time-out, 429 or 5xx.
  orva_core::RetryConfig retry_config{};
  std::optional<ResponseSchema> response_schema;
  // Token usage and duration in the output.
  bool output_analytics = false;
  // Google: media beyond the inline request limit goes through the provider's file upload.
  bool auto_upload = true;
  // "json": the reply text is also parsed as JSON into structured_output (left as text when it is none).
  std::optional<std::string> output_transformer;
  // Google Vertex AI: service-account key file or its parsed contents, project and location.
  std::optional<std::filesystem::path> credentials_path;
  std::optional<orva_core::Json> credentials_info;
  std::optional<std::string> project_id;
  std::optional<std::string> location;
  // Client settings: "base_url" (OpenAI-compatible endpoint address).
  orva_core::Json client_params = orva_core::Json::object();

  // From the mapping form: "retry_config" ({"timeout", "max_retries"}), "response_schema" (a JSON
  // Schema object), "output_analytics", "auto_upload", "output_transformer", "credentials_path",
  // "credentials_info", "project_id", "location", "client_params". std::invalid_argument for an unknown
  // key or a value of the wrong kind (the message names the key, never the value).
  static LMInvokerConfig from_json(const orva_core::Json& config);
  // Checks the values (a positive, finite time-out, retries >= 0, a known output transformer).
  void validate() const;
};

class BaseLMInvoker : public orva_core::Object {
 public:
  BaseLMInvoker(ModelId model_id, LMInvokerConfig config);
  virtual ~BaseLMInvoker();
  BaseLMInvoker(const BaseLMInvoker&) = delete;
  BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

  // The invoker's class name ("GoogleLMInvoker"), used in error texts and logs.
  [[nodiscard]] std::string_view class_name() const noexcept override = 0;
  [[nodiscard]] const ModelId& model_id() const noexcept { return model_id_; }
  [[nodiscard]] const LMInvokerConfig& config() const noexcept { return config_; }

  // Sends one request and returns the reply. Throws the errors of orva_inference/exceptions.hpp.
  orva_core::Task<LMOutput> invoke(std::vector<Message> messages, EventEmitterPtr event_emitter = nullptr);

 protected:
  // One request; `deadline` is when the whole request must be over (invoke() always sets one).
  virtual orva_core::Task<LMOutput> invoke_request(std::vector<Message> messages,
                                                   std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

  // When a request starting now must be over: the configured time-out, else DEFAULT_REQUEST_DEADLINE.
  [[nodiscard]] std::chrono::steady_clock::time_point request_deadline() const;
  // Sends the request `make_request` builds (called again for each attempt), retrying time-outs,
  // connection failures, 429 and 5xx with exponential back-off and jitter (honouring Retry-After) while
  // retries and time are left. A final error status becomes the error error_for_status() makes; a
  // redirect is not followed and is refused naming its status. A reply is read up to the request's
  // max_body_bytes, at most orva_clients::MAX_MODEL_REPLY_BYTES; a longer one is InvokerRuntimeError
  // naming the bound. Every attempt ends by `deadline` (none: request_deadline()).
  orva_core::Task<orva_clients::HttpResponse> exchange(const std::function<orva_clients::HttpRequest()>& make_request,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline);
  // What an error status means, and whether it is worth another attempt.
  enum class ErrorKind {
    AUTH,
    INVALID_ARGS,
    CONTEXT_OVERFLOW,
    MODEL_NOT_FOUND,
    TIMEOUT,
    CONFLICT,
    RATE_LIMIT,
    OVERLOADED,
    INTERNAL
  };
  struct StatusClass {
    ErrorKind kind;
    bool retryable;
  };
  // By status alone: 401/403 auth, 404 model, 408/504 time-out, 409 conflict, 413 overflow, 429 rate
  // limit, 503/529 overloaded, other 5xx internal, other 4xx invalid arguments. Providers refine it from
  // their error body.
  [[nodiscard]] virtual StatusClass classify_status(long status, const orva_core::Json& body) const;
  // The typed error for an error status (400 and above), with the provider's body kept as data.
  [[nodiscard]] std::exception_ptr error_for_status(const orva_clients::HttpResponse& response, bool* retryable) const;
  // Makes an error of this invoker.
  template <class E>
  [[nodiscard]] E make_error(std::string message, std::optional<long> status = std::nullopt,
                             orva_core::Json body = nullptr, std::exception_ptr cause = nullptr) const {
    // A provider that echoes the credential in its error body keeps it there: the kept body never holds it.
    return E(typename E::Details{std::move(message), std::string(class_name()), status,
                                 detail::mask_secrets(std::move(body), credentials_in_use()), cause});
  }
  // The credentials this invoker sends (its API key), masked wherever an error keeps what a provider said.
  [[nodiscard]] virtual std::vector<std::string> credentials_in_use() const { return {}; }
  // The provider's own retry hint in an error reply, when it gives one beside Retry-After.
  [[nodiscard]] virtual std::optional<std::chrono::milliseconds> provider_retry_delay(
      const orva_clients::HttpResponse& response) const;
  // The JSON body of a successful reply; InvokerRuntimeError caused by the parse error when it is none.
  [[nodiscard]] orva_core::Json reply_json(const orva_clients::HttpResponse& response) const;
  // Finishes a reply: a subclass sets finish_details "blocked" (refused by the provider's safety
  // filters: returned as it is, without text) or "truncated" (cut off: MissingOutputItemError). An
  // empty reply is MissingOutputItemError; the response schema (a reply that is not the JSON it asks
  // for is InvokerRuntimeError, caused by the parse or validation failure) and the output transformer
  // are applied, and the analytics kept or dropped.
  void finish_output(LMOutput& out, std::chrono::steady_clock::time_point started) const;

  [[nodiscard]] orva_clients::HttpSession& http() const noexcept { return *http_; }
  // The logger named after the invoker's class (made on first use).
  [[nodiscard]] const orva_core::LoggerPtr& logger() const;

 private:
  ModelId model_id_;
  LMInvokerConfig config_;
  std::unique_ptr<orva_clients::HttpSession> http_;
  mutable std::once_flag logger_once_;
  mutable orva_core::LoggerPtr logger_;
};

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// Replaces the clock and the sleep of the retry loop and upload polling while alive: sleeping advances
// the fake clock at once and is recorded, so tests of back-off never wait.
class ScopedFakeRetryClock {
 public:
  ScopedFakeRetryClock();
  ~ScopedFakeRetryClock();
  ScopedFakeRetryClock(const ScopedFakeRetryClock&) = delete;
  ScopedFakeRetryClock& operator=(const ScopedFakeRetryClock&) = delete;
  // The sleeps asked for, in order.
  [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const;
};

}  // namespace testing

}  // namespace orva_inference
