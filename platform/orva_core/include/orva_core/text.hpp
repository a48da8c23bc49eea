// orva_core/text.hpp: the one home of UTF-8 decoding, validation and counting, and of text trimming.
//   orva_core::utf8::count("né")                 -> 2        (ill-formed bytes count one each)
//   orva_core::utf8::prefix("néant", 2)          -> "né"
//   orva_core::utf8::to_valid("a\xFFb")          -> "a\uFFFDb"  (each maximal ill-formed part replaced)
//   orva_core::strip("\u3000 label \n")          -> "label"    (Unicode white space)
//   orva_core::ascii_lower("Content-Type")       -> "content-type"
// Decoding is strict: overlong forms, surrogates and values above U+10FFFF are ill-formed. Encoding is
// orva_core::append_utf8 (text_format.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orva_core {

namespace utf8 {

// The code point an ill-formed byte decodes to.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts `text`, or 0 when it is ill-formed (or `text` is empty).
[[nodiscard]] std::size_t sequence_length(std::string_view text) noexcept;
// Decodes the code point at `pos`; returns its length. An ill-formed byte gives kInvalid and length 1.
[[nodiscard]] std::size_t decode(std::string_view text, std::size_t pos, char32_t& cp) noexcept;
// Offset of the first byte that does not begin a well-formed sequence, or npos when `text` is valid.
[[nodiscard]] std::size_t first_invalid(std::string_view text) noexcept;
[[nodiscard]] inline bool is_valid(std::string_view text) noexcept {
  return first_invalid(text) == std::string_view::npos;
}
// `text` with each maximal ill-formed subsequence replaced by U+FFFD (unchanged, without a copy, when valid).
[[nodiscard]] std::string to_valid(std::string text);
// The same for a text the caller keeps: one copy, made in one allocation.
[[nodiscard]] std::string valid_copy(std::string_view text);
// Number of code points; each ill-formed byte counts as one.
[[nodiscard]] std::size_t count(std::string_view text) noexcept;
// The first `n` code points of `text` (ill-formed bytes count as one each).
[[nodiscard]] std::string_view prefix(std::string_view text, std::size_t n) noexcept;

}  // namespace utf8

// Unicode white space: the ASCII controls \t..\r and \x1c..\x1f, space, NEL, no-break space, and the
// Unicode space, line and paragraph separators.
[[nodiscard]] bool is_space(char32_t cp) noexcept;
// `text` without leading and trailing (Unicode) white space.
[[nodiscard]] std::string_view strip(std::string_view text) noexcept;
// True when `text` is empty or white space only.
[[nodiscard]] inline bool is_blank(std::string_view text) noexcept {
  return strip(text).empty();
}
// `text` without leading and trailing ASCII white space (protocol fields, configuration lines).
[[nodiscard]] std::string_view ascii_strip(std::string_view text) noexcept;
// `text` with ASCII letters lowered; other bytes unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace orva_core
