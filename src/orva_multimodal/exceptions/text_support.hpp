// Private helpers of the error taxonomy: whole-text patterns and white-space handling.
//   static const FullMatch kLabel("[A-Za-z][A-Za-z0-9 _.-]{0,79}");  if (kLabel(text)) ...
// Patterns are compiled once (JIT where available); matching is thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orva_multimodal::exceptions::detail {

// A compiled PCRE2 pattern that must match the whole text. Invalid patterns throw std::logic_error.
class FullMatch {
 public:
  explicit FullMatch(std::string_view pattern);
  ~FullMatch();
  FullMatch(const FullMatch&) = delete;
  FullMatch& operator=(const FullMatch&) = delete;

  // True when the whole of `text` matches.
  [[nodiscard]] bool operator()(std::string_view text) const;

 private:
  void* code_;  // pcre2_code_8*, kept opaque so that this header does not pull in pcre2.h
};

// True when `text` is empty or holds only white space (ASCII and Unicode; see is_space in the source).
[[nodiscard]] bool is_blank(std::string_view text) noexcept;
// `text` without leading and trailing (Unicode) white space.
[[nodiscard]] std::string_view strip(std::string_view text) noexcept;
// `text` with ASCII letters lowered; other bytes unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// The first `limit` code points of UTF-8 `text` (bytes that are not valid UTF-8 count as one each).
[[nodiscard]] std::string_view first_code_points(std::string_view text, std::size_t limit) noexcept;

// A media type without its parameters: the part before the first ";", trimmed, ASCII letters lowered.
[[nodiscard]] std::string mime_base(std::string_view value);
// True when `text` is a whole concrete media type, "type/subtype" of lower-case token characters.
[[nodiscard]] bool is_mime_type(std::string_view text);

}  // namespace orva_multimodal::exceptions::detail
