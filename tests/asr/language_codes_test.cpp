/*
 * Checks the two lookups that turn a language's English name or a BCP 47 tag into a short language
 * code, with an empty optional for text they do not recognise.
 */
#include <gtest/gtest.h>

#include "orva_multimodal/utils/audio_to_text_utils.hpp"

namespace detail = orva_multimodal::utils::detail;

namespace {

TEST(LanguageCodes, EnglishNamesGiveTheirShortestIsoCode) {
  // Letter case and outer blanks do not matter, and a code given as the name is accepted too.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"English", "en"},    {"english", "en"},  {" Indonesian ", "id"}, {"Chinese", "zh"},
      {"Cantonese", "yue"}, {"Japanese", "ja"}, {"Klingonese", {}},     {"", {}},
      {"EN", "en"},         {"\xff\xfe", {}},
  };
  for (const auto& [name, code] : cases) {
    EXPECT_EQ(detail::language_name_to_code(name), code) << name;
  }
}

TEST(LanguageCodes, Bcp47TagsGiveTheirLanguageSubtag) {
  // Script and region are dropped and the result is lower case.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"id-ID", "id"}, {"en-US", "en"},   {"en-GB", "en"}, {"yue-Hant-HK", "yue"}, {"EN-us", "en"},
      {"", {}},        {"not a tag", {}}, {"en_US!", {}},  {"12-34", {}},
  };
  for (const auto& [tag, code] : cases) {
    EXPECT_EQ(detail::bcp47_language_subtag(tag), code) << tag;
  }
}

}  // namespace
