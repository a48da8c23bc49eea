/*
 * Checks how prompt templates are parsed, filled in and turned into messages. A builder takes a
 * system and a user template plus optional default values; render returns the two filled texts as
 * a pair, and format wraps them in messages and adds the attachments. Malformed templates fail
 * when the builder is made, while missing values fail only when it is used.
 */
#include "orva_inference/prompt_builder.hpp"

#include <gtest/gtest.h>

#include "orva_core/exceptions.hpp"

namespace {

using orva_core::Json;
using orva_inference::Attachment;
using orva_inference::MessageRole;
using orva_inference::PromptBuilder;

TEST(PromptBuilder, RendersPlaceholdersAndLiteralBraces) {
  struct Case {
    const char* tmpl;
    Json vars;
    const char* expected;
  };
  // Values are written as Python would print them: true becomes True, null becomes None, and
  // strings inside a list get single quotes. Doubled braces give one literal brace, so "}}{{"
  // renders as "}{".
  const Case cases[] = {
      {"Caption {filename} in {language}.", {{"filename", "cat.png"}, {"language", "en"}}, "Caption cat.png in en."},
      {"Answer as {{\"captions\": [...]}} with {n} items", {{"n", 5}}, "Answer as {\"captions\": [...]} with 5 items"},
      {"{a}{a}{b}", {{"a", "x"}, {"b", true}}, "xxTrue"},
      {"none: {v}; list: {l}", {{"v", nullptr}, {"l", Json::array({"a", 1})}}, "none: None; list: ['a', 1]"},
      {"}}{{", Json::object(), "}{"},
      {"unused variables are ignored", {{"extra", 1}}, "unused variables are ignored"},
  };
  for (const auto& c : cases) {
    const PromptBuilder pb(std::nullopt, c.tmpl);
    EXPECT_EQ(pb.render(c.vars).second, c.expected) << c.tmpl;
  }
}

TEST(PromptBuilder, KeySetSpansBothTemplatesAndDefaultsFillGaps) {
  // "language" occurs in both templates but counts once in the key set, and its default fills both
  // places.
  const PromptBuilder pb("You write in {language}.", "Describe {filename} ({language}).", Json{{"language", "id"}});
  EXPECT_EQ(pb.prompt_key_set(), (PromptBuilder::KeySet{"filename", "language"}));
  const auto [system, user] = pb.render(Json{{"filename", "a.png"}});
  EXPECT_EQ(system, "You write in id.");
  EXPECT_EQ(user, "Describe a.png (id).");
  // A given value wins over the default.
  EXPECT_EQ(pb.render(Json{{"filename", "a.png"}, {"language", "en"}}).first, "You write in en.");
}

TEST(PromptBuilder, MissingKeysAreOneValueErrorNamingAllOfThem) {
  const PromptBuilder pb("{zeta} and {alpha}", "{beta}", Json{{"beta", "b"}});
  try {
    (void)pb.format(Json::object());
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    // The names are sorted, not listed in template order: zeta comes first in the text but last
    // here. "beta" is left out because its default covers it.
    EXPECT_STREQ(e.what(), "Missing required keys: alpha, zeta");
  }
}

TEST(PromptBuilder, RefusesMalformedTemplates) {
  for (const char* bad : {"a } b", "open { never closed", "{not a name}", "{}", "{0}", "{a.b}"}) {
    EXPECT_THROW(PromptBuilder(std::nullopt, std::string(bad)), std::invalid_argument) << bad;
  }
  // At least one template must be given. An empty string counts as given, as the last test shows
  // by building from two of them.
  EXPECT_THROW(PromptBuilder(std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_THROW(PromptBuilder("x", "y", Json::array()), std::invalid_argument);
}

TEST(PromptBuilder, OptionsRepeatedOrUnknownAreTypeErrors) {
  // The system template is passed twice, once by position and once by name, which must be refused
  // rather than letting one win.
  orva_core::Kwargs repeated{{"system_template", "again"}};
  EXPECT_THROW((void)PromptBuilder::create("sys", "user", repeated), orva_core::TypeError);
  orva_core::Kwargs unknown{{"use_jinja", true}};
  EXPECT_THROW((void)PromptBuilder::create("sys", "user", unknown), orva_core::TypeError);
  orva_core::Kwargs defaults{{"key_defaults", {{"n", 3}}}};
  auto pb = PromptBuilder::create(std::nullopt, "{n} captions", defaults);
  EXPECT_EQ(pb->render(Json::object()).second, "3 captions");
}

TEST(PromptBuilder, FormatPutsSystemFirstAndAttachmentsAfterTheUserTextInOrder) {
  const PromptBuilder pb("sys", "user {x}");
  // The attachments carry only a filename, which is enough to tell them apart when checking their
  // order.
  Attachment a;
  a.filename = "a";
  Attachment b;
  b.filename = "b";
  const auto messages = pb.format(Json{{"x", 1}}, {a, b});
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].role, MessageRole::SYSTEM);
  EXPECT_EQ(std::get<std::string>(messages[0].contents[0]), "sys");
  // The user message holds the rendered text followed by the two attachments.
  ASSERT_EQ(messages[1].contents.size(), 3U);
  EXPECT_EQ(std::get<std::string>(messages[1].contents[0]), "user 1");
  EXPECT_EQ(std::get<Attachment>(messages[1].contents[1]).filename, "a");
  EXPECT_EQ(std::get<Attachment>(messages[1].contents[2]).filename, "b");
  // An empty system text sends no system message; attachments alone still make a user message.
  const auto only_media = PromptBuilder("", "").format(Json::object(), {a});
  ASSERT_EQ(only_media.size(), 1U);
  EXPECT_EQ(only_media[0].role, MessageRole::USER);
}

}  // namespace
