// orva_clients/errors.hpp: the failures of the HTTP layer and the service clients.
//   try { session.send(req); } catch (const orva_clients::HttpTimeoutError& e) { ... }
// Each error is an orva_core::ConcreteError: exactly one standard exception class (its kind) plus the
// NamedError mixin, which gives its class name (kClassName) for logs and diagnostics (orva_core::type_name). Messages never hold a URL path or a
// secret.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orva_core/exceptions.hpp"
#include "orva_core/json.hpp"

namespace orva_clients {

// Mixin (not a std::exception) that names the concrete error class; orva_core::type_name reads it.
using orva_core::NamedError;

// Mixin for errors that carry a remote service's structured answer.
class ServiceResponseError {
 public:
  virtual ~ServiceResponseError() = default;
  // The answer as a mapping: {"Error": {"Code": ..., "Message": ...}, "ResponseMetadata": {"HTTPStatusCode": n}}.
  [[nodiscard]] virtual const orva_core::Json& response() const noexcept = 0;
};

// Mixin (not a std::exception) of every failure of an HTTP request: transport, time-out, oversized body,
// error status (raise_for_status) and a body that is not the JSON asked for. One handler sees them all:
//   catch (const orva_clients::HttpRequestError&) { ... }
class HttpRequestError {
 public:
  virtual ~HttpRequestError() = default;
};

// How far a transfer that failed in transport had come, from what it measured itself.
enum class HttpTransportKind {
  not_reached,  // no answer came: no connection was made (the name, the connection, TLS or the proxy failed),
                // the connection ended before the answer's first byte, or the request was not sent at all
  cut_off,      // the answer had begun, and the connection broke or was closed before it was whole
};

// A transfer that failed before a complete response arrived (connection refused, TLS, a connection reset,
// an answer cut off). kind() says how far it had come; detail() says what happened in words ("no connection
// could be made", "the connection broke after 812 bytes of the answer").
class HttpTransportError
    : public orva_core::ConcreteError<HttpTransportError, NamedError, std::runtime_error, HttpRequestError> {
 public:
  static constexpr std::string_view kClassName = "HttpTransportError";
  HttpTransportError(const std::string& message, int curl_code, HttpTransportKind kind = HttpTransportKind::not_reached,
                     std::string detail = {});
  // The libcurl result code (CURLcode), for diagnostics.
  [[nodiscard]] int curl_code() const noexcept { return curl_code_; }
  [[nodiscard]] HttpTransportKind kind() const noexcept { return kind_; }
  // What happened, for a message (never a URL path or a secret).
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

 private:
  int curl_code_;
  HttpTransportKind kind_;
  std::string detail_;
};

// Which limit of a transfer ran out.
enum class HttpTimeoutKind {
  connect,         // no connection within the connect limit
  total,           // the transfer was not over within its total limit
  progress_floor,  // its answer, once begun, came in below the progress floor for the whole stall window
  upload_floor,    // its request body, while it was sent, went out below the progress floor for the whole window
};

// A transfer that ran past one of its time limits; kind() tells which, limit() gives its figure (the
// connect limit, the total limit or the stall window) and min_bytes_per_second() the floor it was held to.
class HttpTimeoutError
    : public orva_core::ConcreteError<HttpTimeoutError, NamedError, orva_core::TimeoutError, HttpRequestError> {
 public:
  static constexpr std::string_view kClassName = "HttpTimeoutError";
  explicit HttpTimeoutError(const std::string& message, HttpTimeoutKind kind = HttpTimeoutKind::total,
                            std::chrono::milliseconds limit = {}, std::size_t min_bytes_per_second = 0);
  [[nodiscard]] HttpTimeoutKind kind() const noexcept { return kind_; }
  [[nodiscard]] std::chrono::milliseconds limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t min_bytes_per_second() const noexcept { return min_bytes_per_second_; }

 private:
  HttpTimeoutKind kind_;
  std::chrono::milliseconds limit_;
  std::size_t min_bytes_per_second_;
};

// What ran out, for a message: "no connection within 10 s", "no complete answer within 600 s", "its answer
// stayed below 1024 bytes a second for 60 s", "its upload stayed below 1024 bytes a second for 60 s" (seconds
// written as %g).
std::string describe_timeout(HttpTimeoutKind kind, std::chrono::milliseconds limit, std::size_t min_bytes_per_second);
inline std::string describe_timeout(const HttpTimeoutError& error) {
  return describe_timeout(error.kind(), error.limit(), error.min_bytes_per_second());
}

// How a request failed on its way, as a client tells its user: no answer came, the answer was cut off, the
// transfer was too slow (the progress floor), or its time ran out. The one reading of the HTTP layer's
// transport failures and time-outs every client words its messages from:
//   if (auto f = orva_clients::http_failure_of(error)) throw StoreError(f->sentence("the Elasticsearch store"));
struct HttpFailure {
  enum class Kind { not_reached, cut_off, too_slow, out_of_time };
  Kind kind;
  // What the transfer saw: "no connection could be made", "no connection within 10 s", "the connection broke
  // after 812 bytes of the answer", "its answer stayed below 1024 bytes a second for 60 s", "no complete
  // answer within 300 s".
  std::string detail;

  // "<Subject> could not be reached: <detail>.", "The answer from <subject> was cut off: <detail>.",
  // "<Subject> was too slow: <detail>.", "<Subject> did not answer in time: <detail>." (`subject` as written
  // inside a sentence, "the model provider"; its first letter is raised where it starts one).
  [[nodiscard]] std::string sentence(std::string_view subject) const;
  // The same as a clause, without the capital and the full stop: "the model provider could not be reached
  // (<detail>)".
  [[nodiscard]] std::string clause(std::string_view subject) const;
};

// The words for a transfer to `subject` that failed: `usual`, a caller's set words for a failure of
// `usual_kind` (also for a failure none of the HTTP layer's errors tells), unless the failure is of another
// kind: then its own clause. A transcription error says "the transcription service could not be reached"
// for no answer, and "the answer from the transcription service was cut off (...)" for a cut-off one.
std::string failure_clause(const std::optional<HttpFailure>& failure, HttpFailure::Kind usual_kind,
                           std::string_view usual, std::string_view subject);

// The failure an error of the HTTP layer stands for: an HttpTransportError or an HttpTimeoutError (none for
// any other error). The exception_ptr form also looks through the causes an error was raised from (a
// taxonomy error's cause(), std::nested_exception), so a client's own error made from one still tells.
std::optional<HttpFailure> http_failure_of(const std::exception& error);
std::optional<HttpFailure> http_failure_of(const std::exception_ptr& error);

// A response body larger than the request's bound; the transfer was stopped.
class HttpResponseTooLargeError
    : public orva_core::ConcreteError<HttpResponseTooLargeError, NamedError, std::runtime_error, HttpRequestError> {
 public:
  static constexpr std::string_view kClassName = "HttpResponseTooLargeError";
  HttpResponseTooLargeError(const std::string& message, std::size_t limit);
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
};

// A complete response whose status is 400 or above, raised only on request (raise_for_status).
class HttpStatusError
    : public orva_core::ConcreteError<HttpStatusError, NamedError, std::runtime_error, HttpRequestError> {
 public:
  static constexpr std::string_view kClassName = "HttpStatusError";
  explicit HttpStatusError(long status);
  [[nodiscard]] long status_code() const noexcept { return status_; }

 private:
  long status_;
};

// A response body that is not valid JSON where JSON was expected (HttpResponse::json). A value error
// and a request failure at once.
class HttpInvalidJsonError
    : public orva_core::ConcreteError<HttpInvalidJsonError, NamedError, std::invalid_argument, HttpRequestError> {
 public:
  static constexpr std::string_view kClassName = "HttpInvalidJsonError";
  explicit HttpInvalidJsonError(long status);
  [[nodiscard]] long status_code() const noexcept { return status_; }

 private:
  long status_;
};

}  // namespace orva_clients
