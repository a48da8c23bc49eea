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

// A transfer that failed before a complete response arrived (connection refused, TLS, protocol).
class HttpTransportError
    : public orva_core::ConcreteError<HttpTransportError, NamedError, std::runtime_error, HttpRequestError> {
 public:
  static constexpr std::string_view kClassName = "HttpTransportError";
  HttpTransportError(const std::string& message, int curl_code);
  // The libcurl result code (CURLcode), for diagnostics.
  [[nodiscard]] int curl_code() const noexcept { return curl_code_; }

 private:
  int curl_code_;
};

// Which limit of a transfer ran out.
enum class HttpTimeoutKind {
  connect,         // no connection within the connect limit
  total,           // the transfer was not over within its total limit
  progress_floor,  // its answer, once begun, came in below the progress floor for the whole stall window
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
// stayed below 1024 bytes a second for 60 s" (seconds written as %g).
std::string describe_timeout(HttpTimeoutKind kind, std::chrono::milliseconds limit, std::size_t min_bytes_per_second);
inline std::string describe_timeout(const HttpTimeoutError& error) {
  return describe_timeout(error.kind(), error.limit(), error.min_bytes_per_second());
}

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
