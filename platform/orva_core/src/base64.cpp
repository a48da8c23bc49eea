/*
 * Turns bytes into padded Base64 text, written to a caller's buffer or returned as a new string.
 */
#include "orva_core/base64.hpp"

namespace orva_core {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// `out` needs room for four characters per started group of three bytes; no terminating null is
// written.
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 3) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    p += 3;
    n -= 3;
    out += 4;
  }
  // One or two bytes remain: the missing bits count as zero and the missing characters become '='.
  // The single byte 0x4D gives "TQ==".
  if (n > 0) {
    std::uint32_t v = std::uint32_t{p[0]} << 16;
    if (n == 2) v |= std::uint32_t{p[1]} << 8;
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(base64_length(bytes.size()), '\0');
  base64_encode_into(bytes, out.data());
  return out;
}

}  // namespace orva_core
