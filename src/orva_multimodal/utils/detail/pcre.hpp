// Private: a compiled, JIT-optimised PCRE2 pattern over bytes, built once and shared between threads.
//   static const Pattern p("^[0-9]+$");  bool ok = p.full_match(text);
#pragma once

#include <pcre2.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orva_multimodal::utils::detail {

class Pattern {
 public:
  explicit Pattern(std::string_view pattern, uint32_t options = 0) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("invalid pattern: " + std::string(pattern));
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match's capture group `group` (0 = whole match), or nothing when there is no match.
  [[nodiscard]] std::optional<std::string_view> search(std::string_view subject, int group = 0) const {
    MatchData md(code_);
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (group >= rc || ov[2 * group] == PCRE2_UNSET) return std::string_view{};
    return subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
  }

  // True when the whole subject matches.
  [[nodiscard]] bool full_match(std::string_view subject) const {
    auto m = search(subject);
    return m && m->data() == subject.data() && m->size() == subject.size();
  }

 private:
  class MatchData {
   public:
    explicit MatchData(const pcre2_code* code) : md_(pcre2_match_data_create_from_pattern(code, nullptr)) {
      if (md_ == nullptr) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(md_); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    [[nodiscard]] pcre2_match_data* get() const noexcept { return md_; }

   private:
    pcre2_match_data* md_;
  };

  pcre2_code* code_ = nullptr;
};

}  // namespace orva_multimodal::utils::detail
