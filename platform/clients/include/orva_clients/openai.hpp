// orva_clients/openai.hpp: a small client of OpenAI-compatible HTTP APIs (audio transcriptions and
// chat completions), with the error kinds callers translate.
//   orva_clients::OpenAIClient client({.api_key = key, .base_url = base});   // or from the environment
//   orva_core::Json verbose = client.create_transcription({.model = "whisper-1", .file = {...}});
//   orva_core::Json reply = co_await client.create_chat_completion_async({.model = m, .messages = msgs});
// The key comes from the argument (an empty one: no key is sent) or OPENAI_API_KEY, the base address from
// the argument or OPENAI_BASE_URL ("https://api.openai.com/v1" otherwise). Requests are retried on
// connection failures, time-outs, 408, 409, 429 and 5xx (2 retries by default, exponential back-off,
// Retry-After honoured), all within one deadline; answers are bounded (a transcription's by
// MAX_TRANSCRIPT_REPLY_BYTES, a chat completion's, a model's answer, by MAX_MODEL_REPLY_BYTES).
// Error texts hold the status and the kind only, never the server's words, a key or a URL path.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_clients/errors.hpp"
#include "orva_clients/http.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"

namespace orva_clients {

// Root of the client's errors; raised as itself when the client cannot be made (no API key, a time-out not
// above 0) or a request's own time-out is not above 0.
ORVA_CONCRETE_ERROR(OpenAIError, NamedError, std::runtime_error)

// A request to the API failed. `status_code()` is set for the kinds made from an HTTP answer.
class APIError : public orva_core::ConcreteError<APIError, OpenAIError> {
 public:
  static constexpr std::string_view kClassName = "APIError";
  explicit APIError(const std::string& message, std::optional<int> status_code = std::nullopt);
  [[nodiscard]] std::optional<int> status_code() const noexcept { return status_code_; }

 private:
  std::optional<int> status_code_;
};

// No whole answer: the connection failed or broke. failure() says how, when a transfer failed ("The API
// could not be reached: ...", "The answer from the API was cut off: ...", in what()).
class APIConnectionError : public orva_core::ConcreteError<APIConnectionError, APIError> {
 public:
  static constexpr std::string_view kClassName = "APIConnectionError";
  explicit APIConnectionError(const std::string& message = "Connection error.") : ConcreteError(message) {}
  explicit APIConnectionError(HttpFailure failure)
      : ConcreteError(failure.sentence("the API")), failure_(std::move(failure)) {}
  [[nodiscard]] const std::optional<HttpFailure>& failure() const noexcept { return failure_; }

 private:
  std::optional<HttpFailure> failure_;
};

// No answer within the request's time limit. A kind of connection failure, as in the providers' clients.
class APITimeoutError : public orva_core::ConcreteError<APITimeoutError, APIConnectionError> {
 public:
  static constexpr std::string_view kClassName = "APITimeoutError";
  APITimeoutError() : ConcreteError("Request timed out.") {}
  explicit APITimeoutError(HttpFailure failure) : ConcreteError(std::move(failure)) {}
};

// An answer larger than the client takes (the bound of its operation); the transfer was stopped.
class APIResponseTooLargeError : public orva_core::ConcreteError<APIResponseTooLargeError, APIError> {
 public:
  static constexpr std::string_view kClassName = "APIResponseTooLargeError";
  explicit APIResponseTooLargeError(std::size_t limit);
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
};

// A successful answer whose body is not the JSON the operation returns.
class APIResponseValidationError : public orva_core::ConcreteError<APIResponseValidationError, APIError> {
 public:
  static constexpr std::string_view kClassName = "APIResponseValidationError";
  explicit APIResponseValidationError(int status_code)
      : ConcreteError("The API returned a response that is not valid JSON.", status_code) {}
};

// An answer with an error status (400 or above). The server's "error.message" stays in server_message().
class APIStatusError : public orva_core::ConcreteError<APIStatusError, APIError> {
 public:
  static constexpr std::string_view kClassName = "APIStatusError";
  APIStatusError(int status_code, std::string server_message);
  [[nodiscard]] const std::string& server_message() const noexcept { return server_message_; }

 private:
  std::string server_message_;
};

ORVA_CONCRETE_ERROR(BadRequestError, APIStatusError)           // 400
ORVA_CONCRETE_ERROR(AuthenticationError, APIStatusError)       // 401
ORVA_CONCRETE_ERROR(PermissionDeniedError, APIStatusError)     // 403
ORVA_CONCRETE_ERROR(NotFoundError, APIStatusError)             // 404
ORVA_CONCRETE_ERROR(ConflictError, APIStatusError)             // 409
ORVA_CONCRETE_ERROR(UnprocessableEntityError, APIStatusError)  // 422
ORVA_CONCRETE_ERROR(RateLimitError, APIStatusError)            // 429
ORVA_CONCRETE_ERROR(InternalServerError, APIStatusError)       // 500 and above

// Throws the status kind for `status` (400 or above) with the server's message.
[[noreturn]] void raise_openai_status_error(int status, std::string server_message);

inline constexpr std::string_view OPENAI_DEFAULT_BASE_URL = "https://api.openai.com/v1";

struct OpenAIClientOptions {
  // The key; OPENAI_API_KEY when not given. Creating a client without either throws OpenAIError. An
  // empty key is an endpoint that takes none: its requests carry no Authorization header.
  std::optional<std::string> api_key;
  // The API's base address; OPENAI_BASE_URL when not given, else OPENAI_DEFAULT_BASE_URL.
  std::optional<std::string> base_url;
  // Limit of each request attempt, above 0; the request with its retries and back-off ends within
  // `timeout` times the attempts (APITimeoutError), at most orva_core::LONGEST_TIME_LIMIT.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  // The progress floor's window of an attempt: while the file is sent, and once the answer has begun, a
  // transfer that moves less than orva_clients::DEFAULT_MIN_BYTES_PER_SECOND on average over this long ends
  // as a time-out. The server's time before its first byte (a long file being transcribed) counts against
  // `timeout` only. Zero: only `timeout` ends an attempt.
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(2)};
  // Further attempts after a retryable failure.
  int max_retries = 2;
  // First back-off delay; doubled per retry up to 8 s (tests shorten it).
  std::chrono::milliseconds initial_retry_delay{500};
};

// One file of a multipart upload; `data` is viewed, not copied, until the request body is built.
struct UploadFile {
  std::string filename;
  std::string_view data;
  std::string content_type;
};

// The fields of one transcription request; unset fields are not sent.
struct TranscriptionRequest {
  std::string model;
  UploadFile file;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<std::string> response_format;
  std::optional<double> temperature;
  std::vector<std::string> timestamp_granularities;
};

struct ChatCompletionRequest {
  std::string model;
  orva_core::Json messages = orva_core::Json::array();
  std::optional<double> temperature;
  std::optional<long long> max_tokens;
  // Fields laid over the JSON body at its top level, replacing typed fields of the same name.
  orva_core::Json extra_body = orva_core::Json::object();
  // This request's limit instead of the client's, above 0.
  std::optional<std::chrono::milliseconds> timeout;
};

class OpenAIClient {
 public:
  explicit OpenAIClient(OpenAIClientOptions options = {});
  OpenAIClient(const OpenAIClient&) = delete;
  OpenAIClient& operator=(const OpenAIClient&) = delete;

  // POST {base}/audio/transcriptions as multipart/form-data; the parsed JSON answer. Blocking.
  [[nodiscard]] orva_core::Json create_transcription(const TranscriptionRequest& request);
  // The same without holding a thread: the body is built (and the file copied into it) before this
  // returns, so `request` need not outlive the task; the client must.
  [[nodiscard]] orva_core::Task<orva_core::Json> create_transcription_async(const TranscriptionRequest& request);
  // POST {base}/chat/completions with a JSON body; the parsed JSON answer. Blocking.
  [[nodiscard]] orva_core::Json create_chat_completion(const ChatCompletionRequest& request);
  // The same on the worker pool, resuming the caller on its own executor. The client must outlive it.
  orva_core::Task<orva_core::Json> create_chat_completion_async(ChatCompletionRequest request);

  // The request body create_chat_completion sends (typed fields, then extra_body laid over them).
  [[nodiscard]] static orva_core::Json chat_completion_body(ChatCompletionRequest request);

  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const OpenAIClientOptions& options() const noexcept { return options_; }

 private:
  // The multipart body of a transcription request and its content type.
  [[nodiscard]] static std::pair<std::string, std::string> transcription_body(const TranscriptionRequest& request);
  // One request with the client's retries, its answer read up to `max_reply_bytes`; the parsed JSON answer
  // or the error kind of the failure.
  orva_core::Task<orva_core::Json> post_async(std::string path, std::string content_type, std::string body,
                                              std::chrono::milliseconds timeout, std::size_t max_reply_bytes);

  OpenAIClientOptions options_;
  std::string api_key_;
  std::string base_url_;
  HttpSession session_;
};

}  // namespace orva_clients
