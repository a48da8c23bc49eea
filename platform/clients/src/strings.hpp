// Private text helpers of the client layer (not installed):
//   detail::ascii_lower("Content-Type")   -> "content-type"
//   detail::trim("  value \r\n")          -> "value"
//   detail::env_value("AWS_REGION")       -> std::nullopt when unset or empty
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "orva_core/text.hpp"

namespace orva_clients::detail {

// The shared text helpers of orva_core: ASCII lower-casing, and trimming of ASCII white space (header
// fields, INI lines, small files).
using orva_core::ascii_lower;
inline std::string_view trim(std::string_view text) noexcept {
  return orva_core::ascii_strip(text);
}

// The value of an environment variable; std::nullopt when it is unset or empty.
inline std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace orva_clients::detail
