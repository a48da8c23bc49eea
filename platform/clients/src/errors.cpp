#include "orva_clients/errors.hpp"

namespace orva_clients {

HttpTransportError::HttpTransportError(const std::string& message, int curl_code)
    : ConcreteError(message), curl_code_(curl_code) {}

HttpResponseTooLargeError::HttpResponseTooLargeError(const std::string& message, std::size_t limit)
    : ConcreteError(message), limit_(limit) {}

HttpStatusError::HttpStatusError(long status)
    : ConcreteError("HTTP request returned status " + std::to_string(status) + "."), status_(status) {}

HttpInvalidJsonError::HttpInvalidJsonError(long status)
    : ConcreteError("The HTTP response body is not valid JSON (status " + std::to_string(status) + ")."),
      status_(status) {}

}  // namespace orva_clients
