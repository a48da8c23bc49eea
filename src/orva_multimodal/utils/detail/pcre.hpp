// Private: the library's one PCRE2 wrapper, a compiled (JIT where available) pattern over bytes, built
// once and shared between threads.
//   static const Pattern fence("```(?:json)?\\n?([\\s\\S]*?)\\n?```");   auto body = fence.search(text, 1);
//   static const Pattern label("[A-Za-z][A-Za-z0-9 _.-]{0,79}", Pattern::kWhole);   bool ok = label.full_match(text);
// Options are PCRE2 compile options (PCRE2_UTF, PCRE2_UCP, ...); kWhole anchors the pattern at both ends
// of the subject. An invalid pattern throws std::logic_error. Code that needs its own match loop (the
// redaction passes) reads code() and jit().
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orva_core/handles/pcre2.hpp"

namespace orva_multimodal::utils::detail {

class Pattern {
 public:
  static constexpr std::uint32_t kWhole = PCRE2_ANCHORED | PCRE2_ENDANCHORED;

  explicit Pattern(std::string_view pattern, std::uint32_t options = 0, pcre2_compile_context* context = nullptr) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, context));
    if (!code_) {
      PCRE2_UCHAR buffer[256] = {};
      pcre2_get_error_message(err, buffer, sizeof buffer);
      throw std::logic_error("pattern does not compile at offset " + std::to_string(offset) + ": " +
                             reinterpret_cast<const char*>(buffer));
    }
    // The interpreter serves when JIT is unavailable.
    jit_ = pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE) == 0;
  }

  [[nodiscard]] const pcre2_code* code() const noexcept { return code_.get(); }
  [[nodiscard]] bool jit() const noexcept { return jit_; }

  // The first match's capture group `group` (0 = whole match; empty when the group took no part), or
  // nothing when there is no match.
  [[nodiscard]] std::optional<std::string_view> search(std::string_view subject, int group = 0) const {
    orva_core::Pcre2MatchData md(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!md) throw std::bad_alloc();
    const int rc =
        pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (group >= rc || ov[2 * group] == PCRE2_UNSET) return std::string_view{};
    return subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
  }

  // True when the whole subject matches (whatever the compile options).
  [[nodiscard]] bool full_match(std::string_view subject) const {
    thread_local orva_core::Pcre2MatchData md(pcre2_match_data_create(4, nullptr));
    if (!md) throw std::bad_alloc();
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, kWhole, md.get(),
                       nullptr) >= 0;
  }

 private:
  orva_core::Pcre2Code code_;
  bool jit_ = false;
};

}  // namespace orva_multimodal::utils::detail
