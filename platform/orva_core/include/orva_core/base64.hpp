// orva_core/base64.hpp: standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
//   std::string text = orva_core::base64_encode(bytes);
//   base64_encode_into(bytes, out + offset);   // writes base64_length(bytes.size()) characters in place
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orva_core {

// The length of the base64 text of `n` bytes.
constexpr std::size_t base64_length(std::size_t n) noexcept {
  return (n + 2) / 3 * 4;
}
// Writes the base64 text of `bytes` to `out` (base64_length(bytes.size()) characters, no terminator).
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out) noexcept;
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace orva_core
