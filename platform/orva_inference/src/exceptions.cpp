#include "orva_inference/exceptions.hpp"

#include <algorithm>

namespace orva_inference {

namespace {
constexpr std::string_view kBaseDefaultMessage = "The model invocation failed.";
}

BaseInvokerError::BaseInvokerError(Details details) : BaseInvokerError(std::move(details), kBaseDefaultMessage) {}

BaseInvokerError::BaseInvokerError(Details details, std::string_view default_message)
    : std::runtime_error(text_form(details, default_message)), details_(std::move(details)) {
  if (!details_.message) details_.message = std::string(default_message);
}

std::string BaseInvokerError::text_form(const Details& details, std::string_view default_message) {
  const std::string message = details.message ? *details.message : std::string(default_message);
  if (details.invoker.empty()) return message;
  return "[" + details.invoker + "] " + message;
}

bool BaseInvokerError::has_class(std::string_view name) const {
  const auto names = class_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

orva_core::Json BaseInvokerError::debug_info() const {
  orva_core::Json info = orva_core::Json::object();
  info["error_type"] = std::string(class_name());
  if (!details_.invoker.empty()) info["invoker"] = details_.invoker;
  if (details_.status_code) info["status_code"] = *details_.status_code;
  // Only the provider's machine-readable status, never its free text (which may echo the request).
  const auto& body = details_.provider_body;
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const auto& err = body["error"];
    for (const char* key : {"status", "code", "type"}) {
      if (err.contains(key) && (err[key].is_string() || err[key].is_number_integer())) {
        info[std::string("provider_") + key] = err[key];
      }
    }
  }
  return info;
}

}  // namespace orva_inference
