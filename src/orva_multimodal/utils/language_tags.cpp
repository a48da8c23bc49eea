// Language names and tags through ICU.

#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <map>

#include "orva_core/text.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"

namespace orva_multimodal::utils::detail {

namespace {

// Folds case by English rules rather than the process's default locale: under a Turkish default,
// "I" would become a dotless "ı" and lookups would miss.
std::string lower_utf8(icu::UnicodeString text) {
  text.toLower(icu::Locale::getEnglish());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// English display name (lower case) -> shortest ISO code naming it.
const std::map<std::string, std::string, std::less<>>& names_to_codes() {
  // Built on the first call and shared read-only afterwards; C++ makes concurrent first calls wait
  // for that one build.
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const char* const* code = uloc_getISOLanguages(); *code != nullptr; ++code) {
      icu::UnicodeString display;
      icu::Locale(*code).getDisplayLanguage(icu::Locale::getEnglish(), display);
      std::string name = lower_utf8(display);
      out.emplace(*code, *code);                    // the code itself
      if (name.empty() || name == *code) continue;  // ICU has no English name for it
      auto [it, inserted] = out.emplace(std::move(name), *code);
      // When two codes share a name, the shorter one wins, and on equal length the one listed
      // first stays.
      if (!inserted && std::string_view(*code).size() < it->second.size()) it->second = *code;
    }
    return out;
  }();
  return table;
}

}  // namespace

// Takes a name or a code in any case: "French" and "FR" both give "fr". Blank or unknown input
// gives nullopt.
std::optional<std::string> language_name_to_code(std::string_view name) {
  const std::string_view trimmed = orva_core::strip(name);
  if (trimmed.empty()) return std::nullopt;
  // The key must be folded just as the table's names were, since the map compares bytes.
  const std::string key = lower_utf8(
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size()))));
  const auto& table = names_to_codes();
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Reduces a tag to its language, so "en-US" gives "en". The length cap also keeps the narrowing
// cast below in range.
std::optional<std::string> bcp47_language_subtag(std::string_view tag) {
  if (tag.empty() || tag.size() > 256) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale =
      icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<std::int32_t>(tag.size())), status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  std::string language = locale.getLanguage();
  // A well-formed tag may still name no language: "und" parses, but leaves this empty.
  if (language.empty()) return std::nullopt;
  return language;
}

}  // namespace orva_multimodal::utils::detail
