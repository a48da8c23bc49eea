#include "orva_clients/errors.hpp"

#include "orva_core/text_format.hpp"

namespace orva_clients {

HttpTransportError::HttpTransportError(const std::string& message, int curl_code)
    : ConcreteError(message), curl_code_(curl_code) {}

HttpTimeoutError::HttpTimeoutError(const std::string& message, HttpTimeoutKind kind, std::chrono::milliseconds limit,
                                   std::size_t min_bytes_per_second)
    : ConcreteError(message), kind_(kind), limit_(limit), min_bytes_per_second_(min_bytes_per_second) {}

std::string describe_timeout(HttpTimeoutKind kind, std::chrono::milliseconds limit, std::size_t min_bytes_per_second) {
  const std::string seconds = orva_core::format_g(std::chrono::duration<double>(limit).count()) + " s";
  switch (kind) {
    case HttpTimeoutKind::connect:
      return "no connection within " + seconds;
    case HttpTimeoutKind::progress_floor:
      return "its answer stayed below " + std::to_string(min_bytes_per_second) + " bytes a second for " + seconds;
    case HttpTimeoutKind::total:
      break;
  }
  return "no complete answer within " + seconds;
}

HttpResponseTooLargeError::HttpResponseTooLargeError(const std::string& message, std::size_t limit)
    : ConcreteError(message), limit_(limit) {}

HttpStatusError::HttpStatusError(long status)
    : ConcreteError("HTTP request returned status " + std::to_string(status) + "."), status_(status) {}

HttpInvalidJsonError::HttpInvalidJsonError(long status)
    : ConcreteError("The HTTP response body is not valid JSON (status " + std::to_string(status) + ")."),
      status_(status) {}

}  // namespace orva_clients
