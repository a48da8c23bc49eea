/*
 * Forms the message and debug details of failed model calls. The constructors settle the message
 * once, with a default where none was given, and debug_info copies from the provider's error body
 * just the integers and the texts that is_provider_code accepts. mask_secrets is a separate helper
 * that replaces given strings throughout a JSON value.
 */
#include "orva_inference/exceptions.hpp"

#include <algorithm>

namespace orva_inference {

namespace {
constexpr std::string_view kBaseDefaultMessage = "The model invocation failed.";
}

BaseInvokerError::BaseInvokerError(Details details) : BaseInvokerError(std::move(details), kBaseDefaultMessage) {}

// The base is initialised first, so text_form reads details before the next initialiser moves them
// away.
BaseInvokerError::BaseInvokerError(Details details, std::string_view default_message)
    : std::runtime_error(text_form(details, default_message)), details_(std::move(details)) {
  // After this, details_.message is set for every instance, the default included.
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
      if (!err.contains(key)) continue;
      const auto& value = err[key];
      if (value.is_number_integer() || (value.is_string() && detail::is_provider_code(value.get<std::string>()))) {
        info[std::string("provider_") + key] = value;
      }
    }
  }
  return info;
}

bool detail::is_provider_code(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  bool upper = false;
  bool lower = false;
  // Starting as if a separator had just been read makes a leading "_" or "." fail.
  // "RESOURCE_EXHAUSTED" passes, while "Bad_Request" (mixed case), "a__b" and "code_" do not.
  char previous = '_';
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c == '_' || c == '.') {
      if (previous == '_' || previous == '.') return false;  // a separator between words only
    } else {
      return false;
    }
    previous = c;
  }
  return !(upper && lower) && previous != '_' && previous != '.';
}

orva_core::Json detail::mask_secrets(orva_core::Json body, const std::vector<std::string>& secrets) {
  const auto mask = [&secrets](std::string text) {
    for (const auto& secret : secrets) {
      if (secret.empty()) continue;
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[REDACTED]");
        // Steps over the 10 characters of "[REDACTED]". Otherwise a secret such as "RED" would be
        // found inside the replacement and the loop would not end.
        at += 10;
      }
    }
    return text;
  };
  if (body.is_string()) return mask(body.get<std::string>());
  if (body.is_array()) {
    for (auto& item : body) item = mask_secrets(std::move(item), secrets);
  } else if (body.is_object()) {
    orva_core::Json out = orva_core::Json::object();
    // Object keys are masked as well as values, which is why the object is rebuilt and not edited
    // in place.
    for (auto& [key, value] : body.items()) out[mask(key)] = mask_secrets(std::move(value), secrets);
    return out;
  }
  return body;
}

}  // namespace orva_inference
