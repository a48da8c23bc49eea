// orva_clients/errors.hpp: the failures of the HTTP layer and the service clients.
//   try { session.send(req); } catch (const orva_clients::HttpTimeoutError& e) { ... }
// Each error is an orva_core::ConcreteError: exactly one standard exception class (its kind) plus the
// NamedError mixin, which gives its class name (kClassName) for logs and diagnostics (orva_core::type_name). Messages never hold a URL path or a
// secret.
#pragma once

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

// A transfer that ran past its connect, read or total time limit.
ORVA_CONCRETE_ERROR(HttpTimeoutError, NamedError, orva_core::TimeoutError, HttpRequestError)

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
