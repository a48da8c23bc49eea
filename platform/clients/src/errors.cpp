#include "orva_clients/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace orva_clients {

namespace {

std::string demangled_unqualified(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  std::string full = (status == 0 && name) ? std::string(name.get()) : std::string(type.name());
  // Template arguments may hold "::" too; cut only the qualification before the class's own name.
  const auto angle = full.find('<');
  const auto head = full.substr(0, angle);
  const auto colon = head.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace

std::string error_type_name(const std::exception& error) {
  if (const auto* named = dynamic_cast<const NamedError*>(&error)) return std::string(named->type_name());
  if (const auto* base = dynamic_cast<const orva_core::BaseError*>(&error)) return std::string(base->class_name());
  return demangled_unqualified(typeid(error));
}

std::string error_type_name(const std::exception_ptr& error) {
  if (!error) return "UnknownError";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_type_name(e);
  } catch (const orva_core::BaseError& e) {
    return std::string(e.class_name());
  } catch (...) {
    return "UnknownError";
  }
}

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
