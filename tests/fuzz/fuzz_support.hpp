// Shared helpers of the fuzz targets: the input as text, and a check that aborts with a message (a
// finding that libFuzzer reports and saves like a crash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orva_core/json.hpp"

namespace orva_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Whether `text` is well-formed UTF-8, as the JSON writer (where labels and messages end up) checks it.
inline bool is_valid_utf8(std::string_view text) {
  try {
    (void)orva_core::Json(std::string(text)).dump();
    return true;
  } catch (const orva_core::Json::type_error&) {
    return false;
  }
}

}  // namespace orva_fuzz
