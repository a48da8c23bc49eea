// Private text helpers of the client layer (not installed):
//   detail::ascii_lower("Content-Type")   -> "content-type"
//   detail::trim("  value \r\n")          -> "value"
#pragma once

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

}  // namespace orva_clients::detail
