// Private text helpers of the client layer (not installed):
//   detail::ascii_lower("Content-Type")   -> "content-type"
//   detail::trim("  value \r\n")          -> "value"
//   detail::env_value("AWS_REGION")       -> std::nullopt when unset or empty
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace orva_clients::detail {

// `text` with ASCII letters lowered; other bytes unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `text` without leading and trailing ASCII white space (header fields, INI lines, small files).
inline std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The value of an environment variable; std::nullopt when it is unset or empty.
inline std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace orva_clients::detail
