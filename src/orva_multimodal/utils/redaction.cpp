#include "orva_multimodal/utils/redaction.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "detail/pcre.hpp"
#include "orva_core/handles/pcre2.hpp"
#include "orva_core/text.hpp"

namespace orva_multimodal::utils {

namespace {

constexpr std::string_view kMarker = "[REDACTED]";
constexpr std::string_view kBearerReplacement = "Bearer [REDACTED]";
constexpr std::string_view kUrlTail = "/[REDACTED]";
constexpr std::string_view kPathMarker = "[PATH]";
constexpr std::string_view kTruncated = "\xE2\x80\xA6[TRUNCATED]";

// PCRE2's \s under UCP is the Z property plus the ASCII controls; U+0085 (NEL) is Unicode white space
// too, so every whitespace class below names it explicitly.
constexpr const char* kPatternTexts[] = {
    // Bearer credentials.
    R"re((?i)\bBearer[\s\x{85}]+[^\s\x{85},;]+)re",
    // Quoted secret assignments. A value whose quote is escaped inside it runs to the first unescaped
    // quote; only when the line has none does the value end at the first quote of its kind.
    R"re((?i)(['"]?)(api[_-]?key|access[_-]?(?:key|token)|refresh[_-]?token|token|password|passwd|secret|)re"
    R"re(authorization|credentials?)\1([\s\x{85}]*[:=][\s\x{85}]*))re"
    R"re((?|(")((?:[^"\\\n]++|\\[^\n])*+)"|(')((?:[^'\\\n]++|\\[^\n])*+)'|(['"])(.*?)\4))re",
    // Unquoted secret assignments.
    R"re((?i)(['"]?)(api[_-]?key|access[_-]?(?:key|token)|refresh[_-]?token|token|password|passwd|secret|)re"
    R"re(authorization|credentials?)\1([\s\x{85}]*[:=][\s\x{85}]*)(?!['"])([^\s\x{85},;'"]+))re",
    // Sensitive payload fields: the rest of the line.
    R"re((?im)\b(prompt|content|payload|request(?:_body)?|response(?:_body)?|input_value|headers))re"
    R"re(([\s\x{85}]*[:=][\s\x{85}]*).*$)re",
    // Web addresses. A bracketed IPv6 host (with optional user information before it) is an address
    // like any other; the closing bracket is optional so that a malformed host still loses its path.
    R"re((?i)\bhttps?://(?:(?:[^\s\x{85}\]\[()<>"'/?#]*@)?\[[^\s\x{85}\]\[()<>"'/?#@]*\]?)re"
    R"re([^\s\x{85}\]\[()<>"']*|[^\s\x{85}\]\[()<>"']+))re",
    // Windows paths.
    R"re(\b[A-Za-z]:\\(?:[^\\\s\x{85}]+\\)*[^\\\s\x{85},;:]+)re",
    // Absolute paths under the usual roots.
    R"re((?<![\w:])/(?:home|workspace|tmp|var|Users|opt|mnt|root|private|usr|etc|data|srv)/[^\s\x{85}"'<>(),;]+)re",
};
constexpr std::size_t kPatternCount = std::size(kPatternTexts);
enum PatternIndex : std::size_t {
  kBearer,
  kQuotedSecret,
  kSecretValue,
  kSensitiveField,
  kUrl,
  kWindowsPath,
  kAbsolutePath
};

// Enough ovector pairs for the pattern with the most groups (the quoted secret: five).
constexpr std::uint32_t kOvectorPairs = 8;
// Deep inputs (thousands of path segments) need more than PCRE2's 32 KiB default JIT stack.
constexpr std::size_t kJitStackStart = std::size_t{32} * 1024;
constexpr std::size_t kJitStackMax = std::size_t{32} * 1024 * 1024;

using Compiled = detail::Pattern;

class PatternSet {
 public:
  PatternSet() {
    orva_core::Pcre2CompileContext ctx(pcre2_compile_context_create(nullptr));
    if (!ctx) throw std::bad_alloc();
    pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
    patterns_.reserve(kPatternCount);
    for (const char* text : kPatternTexts) {
      patterns_.emplace_back(text, PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, ctx.get());
    }
  }

  [[nodiscard]] const Compiled& operator[](std::size_t i) const { return patterns_[i]; }

 private:
  std::vector<Compiled> patterns_;
};

const PatternSet& patterns() {
  static const PatternSet set;
  return set;
}

// Per-thread match state: match data, a JIT stack and a match context that points at it.
class MatchScratch {
 public:
  MatchScratch()
      : data_(pcre2_match_data_create(kOvectorPairs, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        stack_(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    if (!data_ || !context_) throw std::bad_alloc();
    if (stack_) pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
  }

  // Finds the next match at or after `start`. Returns false when there is none; throws nothing.
  // A value below zero in `error` means the engine gave up (resource limits), not that nothing matched.
  bool find(const Compiled& re, std::string_view subject, std::size_t start, int& error) {
    error = 0;
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = PCRE2_ERROR_NOMATCH;
    if (re.jit()) {
      rc = pcre2_jit_match(re.code(), s, subject.size(), start, 0, data_.get(), context_.get());
      // The JIT may run out of stack on pathological input; the interpreter keeps its frames on the heap.
      if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        rc = pcre2_match(re.code(), s, subject.size(), start, PCRE2_NO_JIT, data_.get(), context_.get());
      }
    } else {
      rc = pcre2_match(re.code(), s, subject.size(), start, 0, data_.get(), context_.get());
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
      error = rc;
      return false;
    }
    return true;
  }

  // Group `n` of the last match, or empty when it did not take part.
  [[nodiscard]] std::string_view group(std::string_view subject, std::uint32_t n) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get()) + std::size_t{2} * n;
    if (ov[0] == PCRE2_UNSET) return {};
    return subject.substr(ov[0], ov[1] - ov[0]);
  }
  [[nodiscard]] std::size_t begin() const { return pcre2_get_ovector_pointer(data_.get())[0]; }
  [[nodiscard]] std::size_t end() const { return pcre2_get_ovector_pointer(data_.get())[1]; }

 private:
  orva_core::Pcre2MatchData data_;
  orva_core::Pcre2MatchContext context_;
  orva_core::Pcre2JitStack stack_;
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

bool is_redacted_value(std::string_view v) {
  return v == REDACTED || v == kMarker;
}

// The replacement of one web address: scheme and authority (without user information) kept, then "/[REDACTED]".
void redact_url(std::string& out, std::string_view url) {
  const std::size_t sep = url.find("://");
  const std::string_view scheme = url.substr(0, sep);
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(scheme).append("://").append(authority).append(kUrlTail);
}

// True when `url`, followed by `rest`, is already the redacted form "scheme://host/[REDACTED]".
bool is_redacted_url(std::string_view url, std::string_view rest) {
  if (!rest.starts_with(kMarker) || !url.ends_with('/')) return false;
  std::string_view authority = url.substr(url.find("://") + 3);
  authority.remove_suffix(1);
  return authority.find_first_of("/?#@") == std::string_view::npos;
}

// Runs one pass over `text`: every match, left to right, is replaced by what `replace` appends.
// Returns false (and leaves `out` alone) when nothing matched.
template <class Replace>
bool run_pass(const Compiled& re, std::string_view text, std::string& out, Replace&& replace) {
  MatchScratch& m = scratch();
  std::size_t start = 0;
  std::size_t copied = 0;
  bool matched = false;
  int error = 0;
  while (start <= text.size()) {
    if (!m.find(re, text, start, error)) break;
    if (!matched) {
      out.clear();
      out.reserve(text.size() + 64);
      matched = true;
    }
    const std::size_t b = m.begin();
    const std::size_t e = m.end();
    out.append(text.substr(copied, b - copied));
    replace(out, m, text);
    copied = e;
    // None of the patterns matches the empty text; guard anyway so a match can never stall the loop.
    start = e > b ? e : e + 1;
  }
  if (error < 0) {
    // The engine gave up on this text (resource limits on pathological input). What it could not
    // examine may hold a secret, so it is masked rather than passed through.
    if (!matched) {
      out.clear();
      matched = true;
    }
    out.append(text.substr(copied, start - copied));
    out.append(kMarker);
    copied = text.size();
  }
  if (!matched) return false;
  out.append(text.substr(std::min(copied, text.size())));
  return true;
}

}  // namespace

std::string redact_text(std::string_view value, std::optional<std::int64_t> limit) {
  const PatternSet& re = patterns();
  std::string buffers[2];
  int current = -1;  // -1: the text is still `value`
  std::string_view text = value;

  if (!orva_core::utf8::is_valid(value)) {
    buffers[0] = orva_core::utf8::to_valid(std::string(value));
    current = 0;
    text = buffers[0];
  }

  auto pass = [&](std::size_t index, auto&& replace) {
    const int next = current == 0 ? 1 : 0;
    if (run_pass(re[index], text, buffers[next], replace)) {
      current = next;
      text = buffers[current];
    }
  };

  pass(kBearer, [](std::string& out, MatchScratch&, std::string_view) { out.append(kBearerReplacement); });
  pass(kQuotedSecret, [](std::string& out, MatchScratch& m, std::string_view s) {
    if (is_redacted_value(m.group(s, 5))) {
      out.append(s.substr(m.begin(), m.end() - m.begin()));
      return;
    }
    const std::string_view quote = m.group(s, 1);
    const std::string_view value_quote = m.group(s, 4);
    out.append(quote).append(m.group(s, 2)).append(quote).append(m.group(s, 3));
    out.append(value_quote).append(kMarker).append(value_quote);
  });
  pass(kSecretValue, [](std::string& out, MatchScratch& m, std::string_view s) {
    if (is_redacted_value(m.group(s, 4))) {
      out.append(s.substr(m.begin(), m.end() - m.begin()));
      return;
    }
    const std::string_view quote = m.group(s, 1);
    out.append(quote).append(m.group(s, 2)).append(quote).append(m.group(s, 3)).append(kMarker);
  });
  pass(kSensitiveField, [](std::string& out, MatchScratch& m, std::string_view s) {
    out.append(m.group(s, 1)).append(m.group(s, 2)).append(kMarker);
  });
  pass(kUrl, [](std::string& out, MatchScratch& m, std::string_view s) {
    const std::string_view url = s.substr(m.begin(), m.end() - m.begin());
    if (is_redacted_url(url, s.substr(m.end()))) {
      out.append(url);
    } else {
      redact_url(out, url);
    }
  });
  pass(kWindowsPath, [](std::string& out, MatchScratch&, std::string_view) { out.append(kPathMarker); });
  pass(kAbsolutePath, [](std::string& out, MatchScratch&, std::string_view) { out.append(kPathMarker); });

  if (limit) {
    const auto keep = static_cast<std::size_t>(*limit < 0 ? 0 : *limit);
    // Only texts of more than `keep` bytes can hold more than `keep` code points.
    if (text.size() > keep) {
      if (const std::size_t cut = orva_core::utf8::prefix(text, keep).size(); cut < text.size()) {
        std::string out;
        out.reserve(cut + kTruncated.size());
        out.append(text.substr(0, cut)).append(kTruncated);
        return out;
      }
    }
  }
  if (current < 0) return std::string(value);
  return std::move(buffers[current]);
}

namespace detail {

std::string lower_key(std::string_view key) {
  std::string out(key);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return out;
  // Full Unicode lower-casing, as a text's lower-case form is defined; stray bytes become U+FFFD and
  // so can never lower-case into a safe key.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  u.toLower(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
  return out;
}

}  // namespace detail

namespace {

using ObjectEntries = orva_core::Json::object_t::Container;

bool is_safe_key(const std::string& key, const KeySet& safe_keys) {
  return safe_keys.find(detail::lower_key(key)) != safe_keys.end();
}

}  // namespace

orva_core::Json redact_sensitive_data(const orva_core::Json& data, const KeySet& safe_keys) {
  if (data.is_object()) {
    orva_core::Json out = orva_core::Json::object();
    // The keys are unique already: append without the ordered map's linear duplicate search.
    auto& entries = static_cast<ObjectEntries&>(out.get_ref<orva_core::Json::object_t&>());
    entries.reserve(data.size());
    for (auto it = data.begin(); it != data.end(); ++it) {
      entries.emplace_back(it.key(), is_safe_key(it.key(), safe_keys) ? redact_sensitive_data(it.value(), safe_keys)
                                                                      : orva_core::Json(REDACTED));
    }
    return out;
  }
  if (data.is_array()) {
    orva_core::Json out = orva_core::Json::array();
    out.get_ref<orva_core::Json::array_t&>().reserve(data.size());
    for (const auto& item : data) out.push_back(redact_sensitive_data(item, safe_keys));
    return out;
  }
  return data;
}

orva_core::Json redact_sensitive_data(orva_core::Json&& data, const KeySet& safe_keys) {
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (is_safe_key(it.key(), safe_keys)) {
        it.value() = redact_sensitive_data(std::move(it.value()), safe_keys);
      } else {
        it.value() = REDACTED;
      }
    }
    return std::move(data);
  }
  if (data.is_array()) {
    for (auto& item : data) item = redact_sensitive_data(std::move(item), safe_keys);
  }
  return std::move(data);
}

}  // namespace orva_multimodal::utils
