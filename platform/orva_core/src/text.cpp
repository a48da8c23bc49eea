#include "orva_core/text.hpp"

#include <cstdint>
#include <cstring>

namespace orva_core {

namespace utf8 {

namespace {

// Length of the maximal ill-formed subpart at the start of `text`: the bytes that begin a sequence
// but stop short (at least one).
std::size_t invalid_subpart_length(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = p[0];
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t need = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  if (i < n && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i < need && i < n && p[i] >= 0x80 && p[i] <= 0xBF) ++i;
  }
  return i;
}

}  // namespace

std::size_t sequence_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

std::size_t decode(std::string_view text, std::size_t pos, char32_t& cp) noexcept {
  const std::string_view rest = text.substr(pos);
  const std::size_t len = sequence_length(rest);
  if (len == 0) {
    cp = kInvalid;
    return 1;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
  switch (len) {
    case 1:
      cp = p[0];
      break;
    case 2:
      cp = (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
      break;
    case 3:
      cp = (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
      break;
    default:
      cp = (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) | (char32_t{p[2] & 0x3Fu} << 6) |
           (p[3] & 0x3Fu);
  }
  return len;
}

std::size_t first_invalid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time; most text is ASCII.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const std::size_t len = sequence_length(text.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string valid_copy(std::string_view in) {
  std::size_t bad = first_invalid(in);
  if (bad == std::string_view::npos) return std::string(in);
  // The exact size first, so that the copy is made in one allocation.
  std::size_t size = in.size();
  for (std::size_t at = bad; at != std::string_view::npos;) {
    const std::size_t length = invalid_subpart_length(in.substr(at));
    size = size - length + kReplacement.size();
    const std::size_t next = first_invalid(in.substr(at + length));
    at = next == std::string_view::npos ? next : at + length + next;
  }
  std::string out;
  out.reserve(size);
  std::size_t run_start = 0;  // start of the valid run not yet copied
  while (bad != std::string_view::npos) {
    out.append(in.substr(run_start, bad - run_start)).append(kReplacement);
    run_start = bad + invalid_subpart_length(in.substr(bad));
    const std::size_t next = first_invalid(in.substr(run_start));
    bad = next == std::string_view::npos ? next : run_start + next;
  }
  out.append(in.substr(run_start));
  return out;
}

std::string to_valid(std::string text) {
  if (is_valid(text)) return text;
  return valid_copy(text);
}

std::size_t count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    char32_t cp = 0;
    pos += decode(text, pos, cp);
  }
  return n;
}

std::string_view prefix(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) {
    char32_t cp = 0;
    pos += decode(text, pos, cp);
  }
  return text.substr(0, pos);
}

}  // namespace utf8

bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    char32_t cp = 0;
    const std::size_t len = utf8::decode(text, begin, cp);
    if (!is_space(cp)) break;
    begin += len;
  }
  // Walk back to the start of each trailing sequence, then test it.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    const std::size_t len = utf8::decode(text, start, cp);
    if (start + len != end || !is_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view ascii_strip(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace orva_core
