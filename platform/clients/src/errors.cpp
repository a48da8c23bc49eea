#include "orva_clients/errors.hpp"

namespace orva_clients {

HttpTransportError::HttpTransportError(const std::string& message, int curl_code)
    : std::runtime_error(message), curl_code_(curl_code) {}

HttpTimeoutError::HttpTimeoutError(const std::string& message) : orva_core::TimeoutError(message) {}

HttpResponseTooLargeError::HttpResponseTooLargeError(const std::string& message, std::size_t limit)
    : std::runtime_error(message), limit_(limit) {}

HttpStatusError::HttpStatusError(long status)
    : std::runtime_error("HTTP request returned status " + std::to_string(status) + "."), status_(status) {}

HttpInvalidJsonError::HttpInvalidJsonError(long status)
    : std::invalid_argument("The HTTP response body is not valid JSON (status " + std::to_string(status) + ")."),
      status_(status) {}

}  // namespace orva_clients
