/*
 * Implements the text helpers of the error code: whole-text PCRE2 matching, and UTF-8 aware
 * trimming and cutting. Trimming and cutting both walk the text through one decoder that moves
 * ahead by at least one byte even on malformed input, so their loops end. The media type helpers
 * combine the two halves: mime_base normalises a value, and is_mime_type expects text in that
 * form.
 */
#include "text_support.hpp"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace orva_multimodal::exceptions::detail {

namespace {

pcre2_code* as_code(void* p) {
  return static_cast<pcre2_code*>(p);
}

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const noexcept { pcre2_match_data_free(m); }
};

// Decodes one UTF-8 sequence at `pos`; returns its length, or 1 with `cp` = 0xFFFFFFFF for a bad byte.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& cp) noexcept {
  // The lead byte gives the length, and each later byte adds six bits. For C3 A9 the length is 2
  // and the value starts at 3, then (3 << 6) | 0x29 gives 0xE9.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  char32_t value = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    value = b0 & 0x07;
  } else {
    cp = 0xFFFFFFFF;
    return 1;
  }
  // A sequence cut off by the end of the text counts as one bad byte, which also keeps the loop
  // below within bounds.
  if (pos + len > text.size()) {
    cp = 0xFFFFFFFF;
    return 1;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFFFFFF;
      return 1;
    }
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return len;
}

// White space: the ASCII controls, NEL, and the Unicode space, line and paragraph separators.
bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

FullMatch::FullMatch(std::string_view pattern) : code_(nullptr) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The two anchor flags make a match cover the whole text. No UTF option is set, so patterns work
  // on bytes.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
  if (code == nullptr) throw std::logic_error("invalid pattern: " + std::string(pattern));
  // JIT is an optimisation only; the interpreter serves when it is unavailable.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

FullMatch::~FullMatch() {
  pcre2_code_free(as_code(code_));
}

bool FullMatch::operator()(std::string_view text) const {
  // One match block per thread serves every FullMatch, so concurrent calls do not share it. Its
  // contents are overwritten by the next match, and only the return code is used.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(4, nullptr));
  if (!data) throw std::bad_alloc();
  const int rc =
      pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
  // Zero still means a match, one with more captures than the block can hold. No match and
  // matching errors are both negative and read as false.
  return rc >= 0;
}

bool is_blank(std::string_view text) noexcept {
  return strip(text).empty();
}

std::string_view strip(std::string_view text) noexcept {
  // The result is a view into the caller's text, which must outlive it.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    char32_t cp = 0;
    const std::size_t len = decode(text, begin, cp);
    if (!is_space(cp)) break;
    begin += len;
  }
  // Walk back to the start of each trailing sequence, then test it.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    const std::size_t len = decode(text, start, cp);
    // For a trailing E3 80 80, start steps back to E3 and decode returns length 3 with 0x3000, so
    // the space is cut. A length that does not reach end means malformed bytes, which are kept.
    if (start + len != end || !is_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view first_code_points(std::string_view text, std::size_t limit) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    char32_t cp = 0;
    pos += decode(text, pos, cp);
  }
  return text.substr(0, pos);
}

std::string mime_base(std::string_view value) {
  // Without a ";" find returns npos and substr takes the whole value. " Video/MP4 ; codecs=avc1"
  // becomes "video/mp4".
  return ascii_lower(strip(value.substr(0, value.find(';'))));
}

bool is_mime_type(std::string_view text) {
  static const FullMatch kMimeType("[a-z0-9!#$&^_.+-]+/[a-z0-9!#$&^_.+-]+");
  return kMimeType(text);
}

}  // namespace orva_multimodal::exceptions::detail
