/*
 * Pins down the enumerations and constant holders of constants.hpp: their texts, their order, the
 * conversions between text and member, and the errors for unknown input. A templated helper walks
 * the member table of an enumeration and checks each entry against itself. Such a check would
 * still pass after a text was changed, so the other tests compare with literals. The tests share
 * no state and can run in any order.
 */
#include "orva_multimodal/constants.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orva_multimodal;

// Every value is unique within its enumeration, and name and value lead back to the member.
template <StrEnum E>
void expect_round_trips() {
  std::set<std::string_view> values;
  for (const auto& entry : members<E>()) {
    // insert() returns false in second when the text is already in the set, so two members with
    // one text fail here and the text is printed.
    EXPECT_TRUE(values.insert(entry.value).second) << entry.value;
    EXPECT_EQ(from_string<E>(entry.value), entry.member);
    EXPECT_EQ(from_name<E>(entry.name), entry.member);
    EXPECT_EQ(to_string(entry.member), entry.value);
  }
}

// Nothing finds enumerations by itself: a new one is covered only once it gets its own line here.
TEST(Constants, EnumerationsRoundTrip) {
  expect_round_trips<ModelProvider>();
  expect_round_trips<Modality>();
  expect_round_trips<ModalityConverterApproach>();
  expect_round_trips<ModalityConverterTask>();
  expect_round_trips<CaptionOutputFormattingStrategy>();
  expect_round_trips<ModalityConverterBuildStrategy>();
  expect_round_trips<ModalityTransformerType>();
  expect_round_trips<MediaBackend>();
  expect_round_trips<ModalityTransformerRouterPreset>();
  expect_round_trips<ConverterResultTag>();
}

TEST(Constants, ValuesAndOrder) {
  std::vector<std::string_view> providers;
  for (const auto& e : members<ModelProvider>()) providers.push_back(e.value);
  // Vector equality covers length, content and order, so adding, removing or moving a member fails
  // until this list is updated too.
  EXPECT_EQ(providers, (std::vector<std::string_view>{"google", "openai", "openai-chat-completions", "prosa",
                                                      "google_cloud", "qwen", "youtube", "snowflake"}));
  std::vector<std::string_view> approaches;
  for (const auto& e : members<ModalityConverterApproach>()) approaches.push_back(e.value);
  EXPECT_EQ(approaches, (std::vector<std::string_view>{"lm_based", "asr", "transcript_fetch", "whisper", "gemini",
                                                       "google_cloud", "prosa", "youtube", "qwen", "snowflake"}));
  // The text is not simply the member name in lower case: CAPTION is plural as text, while
  // STRUCTURED_CAPTION stays singular.
  EXPECT_EQ(to_string(ConverterResultTag::CAPTION), "captions");
  EXPECT_EQ(to_string(ConverterResultTag::STRUCTURED_CAPTION), "structured_caption");
  EXPECT_EQ(members<MediaBackend>().size(), 1u);
  EXPECT_EQ(DEFAULT_ROUTER_EMBEDDING_MODEL, "twelvelabs/marengo3.0");
}

TEST(Constants, MembersCompareByValue) {
  EXPECT_TRUE(ModelProvider::GOOGLE_CLOUD == "google_cloud");
  EXPECT_TRUE("google_cloud" == ModelProvider::GOOGLE_CLOUD);
  // Members of different enumerations are equal when their texts are, here both "google_cloud";
  // the type plays no part.
  EXPECT_TRUE(ModelProvider::GOOGLE_CLOUD == ModalityConverterApproach::GOOGLE_CLOUD);
  EXPECT_TRUE(ModelProvider::SNOWFLAKE == ModalityConverterApproach::SNOWFLAKE);
  EXPECT_TRUE(Modality::TEXT == CaptionOutputFormattingStrategy::TEXT);
  EXPECT_TRUE(ModalityConverterTask::MERMAID == ConverterResultTag::MERMAID);
  EXPECT_FALSE(ModelProvider::GOOGLE == ModalityConverterApproach::GEMINI);
  EXPECT_FALSE(ConverterResultTag::CAPTION == "caption");
  // The same text is valid in both enumerations, so the template argument decides which member
  // comes back.
  EXPECT_EQ(from_string<ModelProvider>("google_cloud"), ModelProvider::GOOGLE_CLOUD);
  EXPECT_EQ(from_string<ModalityConverterApproach>("google_cloud"), ModalityConverterApproach::GOOGLE_CLOUD);
}

TEST(Constants, UnknownTextsFail) {
  try {
    (void)from_string<Modality>("Image");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'Image' is not a valid Modality");
  }
  EXPECT_THROW((void)from_string<ConverterResultTag>("caption"), std::invalid_argument);
  // Names and values are separate keys that fail differently: an unknown name throws out_of_range,
  // an unknown value throws invalid_argument, and the try_ form returns nullopt.
  EXPECT_THROW((void)from_name<Modality>("image"), std::out_of_range);
  EXPECT_EQ(try_from_string<Modality>("IMAGE"), std::nullopt);
}

TEST(Constants, TextFormsAreTheValue) {
  EXPECT_EQ(fmt::format("{}", ModelProvider::OPENAI_CHAT_COMPLETIONS), "openai-chat-completions");
  std::ostringstream out;
  out << ConverterResultTag::CAPTION;
  EXPECT_EQ(out.str(), "captions");
  orva_core::Json j = {{"tag", ConverterResultTag::STRUCTURED_CAPTION}, {"modality", Modality::AUDIO}};
  // The keys come out as inserted; sorted keys would put "modality" before "tag".
  EXPECT_EQ(j.dump(), R"({"tag":"structured_caption","modality":"audio"})");
  EXPECT_EQ(j["modality"].get<Modality>(), Modality::AUDIO);
  EXPECT_THROW((void)orva_core::Json("sound").get<Modality>(), std::invalid_argument);
}

TEST(Constants, Holders) {
  EXPECT_EQ(CaptionConstants::NOT_GIVEN, ImageToTextConstants::NOT_GIVEN);
  // decltype of the declared name keeps its const, so compilation stops if the constant becomes
  // mutable or changes type.
  static_assert(std::is_same_v<decltype(CaptionConstants::DEFAULT_NUMBER_OF_CAPTIONS), const int>);
  EXPECT_EQ(CaptionConstants::DEFAULT_NUMBER_OF_CAPTIONS, 5);
  EXPECT_EQ(DocumentConstants::ALLOWED_MIME_TYPES[0], "image/");
  EXPECT_EQ(DocumentConstants::ALLOWED_MIME_TYPES[1], "application/pdf");

  using A = AudioFormatConstants;
  EXPECT_EQ(A::FORMAT_TO_MIME_TYPE.at("mpeg"), "audio/mpeg");
  // An alias must lead to a format that has its own MIME row, or the outer at() throws.
  EXPECT_EQ(A::FORMAT_TO_MIME_TYPE.at(A::FORMAT_ALIASES.at("mpeg")), "audio/mpeg");
  // A format without an alias gives nullopt from get(), although "m4a" does have a MIME row.
  EXPECT_EQ(A::FORMAT_ALIASES.get("m4a"), std::nullopt);
  EXPECT_EQ(A::FORMAT_TO_MIME_TYPE.at("m4a"), "audio/mp4");
  EXPECT_THROW((void)A::FORMAT_TO_MIME_TYPE.at("aac"), std::out_of_range);
  std::vector<std::string_view> formats;
  for (const auto& [format, mime] : A::FORMAT_TO_MIME_TYPE) formats.push_back(format);
  EXPECT_EQ(formats,
            (std::vector<std::string_view>{"mp3", "mpeg", "mpga", "m4a", "wav", "wave", "flac", "ogg", "oga", "webm"}));
}

}  // namespace
