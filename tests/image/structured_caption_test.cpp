#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "orva_core/parse_json.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/utils/image_utils.hpp"

namespace {

using orva_core::Json;
using orva_multimodal::utils::convert_into_structured_caption;

struct Case {
  const char* name;
  std::string text;
  Json expected;
  bool error_logged;
};

TEST(StructuredCaption, ReadsFencedAndBareObjects) {
  const Json cat = {{"title", "Cat"}};
  const Case cases[] = {
      {"yaml fence", "```yaml\ntitle: Cat\n```", cat, false},
      {"json fence", "Here:\n```json\n{\"title\": \"Cat\"}\n```\nDone.", cat, false},
      {"untagged fence", "```\ntitle: Cat\n```", cat, false},
      {"bare", "title: Cat", cat, false},
      {"yml tag", "```yml\ntitle: Cat\n```", cat, false},
      {"upper-case tags", "```YAML\ntitle: Cat\n```", cat, false},
      {"mixed-case json tag", "```Json\n{\"title\": \"Cat\"}\n```", cat, false},
      {"only the first block", "```yaml\ntitle: Cat\n```\n```yaml\ntitle: Dog\n```", cat, false},
      {"other tag becomes the first line", "```python\ntitle: Cat\n```", Json::object(), true},
      {"blank line before the closing fence", "```yaml\ntitle: Cat\n\n```", cat, false},
      {"empty fence", "``````", Json::object(), false},
      {"empty text", "", Json::object(), false},
      {"a sentence", "The picture shows a cat.", Json::object(), false},
      {"a list", "- a\n- b", Json::object(), false},
      {"opening fence only", "```yaml\ntitle: Cat", Json::object(), true},
      {"unclosed bracket", "```yaml\ntitle: [Cat\n```", Json::object(), true},
      {"two documents", "a: 1\n---\nb: 2", Json::object(), true},
      {"unsafe tag", "a: !!python/object:os.system ls", Json::object(), true},
      {"list key", "? [a, b]\n: 1", Json::object(), true},
      // A "," where a node or a document starts once made the reader loop without end.
      {"comma alone", ",", Json::object(), true},
      {"comma after a quoted scalar", "\"x\" ,", Json::object(), true},
      {"comma after a tag", "!b,", Json::object(), true},
      {"comma after a document marker", "--- ,", Json::object(), true},
      {"comma in a fenced block", "```json\n,\n```", Json::object(), true},
      {"comma as a value", "a: ,", Json::object(), true},
      {"nested", "```json\n{\"objects\": [{\"name\": \"cat\", \"count\": 2}], \"tags\": {}}\n```",
       Json{{"objects", Json::array({Json{{"name", "cat"}, {"count", 2}}})}, {"tags", Json::object()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_core::testing::LogCapture logs;
    EXPECT_EQ(convert_into_structured_caption(c.text), c.expected);
    const bool logged = logs.contains("Failed to convert structured text to dictionary: ");
    EXPECT_EQ(logged, c.error_logged) << logs.text();
  }
}

TEST(StructuredCaption, BlankLineBeforeFenceKeepsOneNewlineInTheScalar) {
  EXPECT_EQ(convert_into_structured_caption("```yaml\ntext: |\n  line\n\n```")["text"], "line\n");
}

TEST(StructuredCaption, ResolvesPlainScalarsLikeYaml11) {
  struct Scalar {
    const char* text;
    Json expected;
  };
  const Scalar scalars[] = {
      {"3", 3},
      {"-17", -17},
      {"+5", 5},
      {"1_000", 1000},
      {"0x1A", 26},
      {"017", 15},
      {"0b101", 5},
      {"1:30", 90},
      {"3.5", 3.5},
      {"1.0e+3", 1000.0},
      {"1e3", "1e3"},
      {".5", 0.5},
      {"-.inf", -INFINITY},
      {"yes", true},
      {"No", false},
      {"ON", true},
      {"off", false},
      {"True", true},
      {"~", nullptr},
      {"null", nullptr},
      {"\"3\"", "3"},
      {"'yes'", "yes"},
      {"!!str 3", "3"},
      {"!!int \"42\"", 42},
      {"!!float 2", 2.0},
      {"2024-01-02", "2024-01-02"},
      {"y", "y"},
      {"cat", "cat"},
      {"99999999999999999999", 1e20},
      // Beyond a double's range: infinite or zero, as a float conversion reads them, never an exception.
      {"1.0e+999", INFINITY},
      {"-1.0e+999", -INFINITY},
      {"1.0e-999", 0.0},
  };
  for (const auto& s : scalars) {
    SCOPED_TRACE(s.text);
    const Json doc = convert_into_structured_caption(std::string("value: ") + s.text);
    ASSERT_TRUE(doc.contains("value")) << doc.dump();
    EXPECT_EQ(doc["value"], s.expected) << doc["value"].dump();
    EXPECT_EQ(doc["value"].type(), s.expected.type());
  }
  EXPECT_TRUE(std::isnan(convert_into_structured_caption("value: .NaN")["value"].get<double>()));
  EXPECT_EQ(convert_into_structured_caption("value:")["value"], nullptr);
}

TEST(StructuredCaption, HugeSexagesimalValuesAreNumbersNotErrors) {
  const std::string digits(5000, '9');
  EXPECT_EQ(convert_into_structured_caption("a: " + digits + ":30")["a"], INFINITY);
  EXPECT_EQ(convert_into_structured_caption("a: " + digits + ":30.5")["a"], INFINITY);
  EXPECT_EQ(convert_into_structured_caption("a: 1" + digits)["a"], INFINITY);
  EXPECT_EQ(convert_into_structured_caption("a: -1" + std::string(400, '0'))["a"], -INFINITY);
}

TEST(StructuredCaption, ErrorLogsNeverQuoteTheReply) {
  orva_core::testing::LogCapture logs;
  EXPECT_EQ(convert_into_structured_caption("a: !!int sk-proj-Abc123Def456Ghi789"), Json::object());
  EXPECT_TRUE(logs.contains("Failed to convert structured text to dictionary: ")) << logs.text();
  EXPECT_FALSE(logs.contains("Abc123Def456")) << logs.text();
}

TEST(StructuredCaption, InvalidUtf8IsRepairedNotRefused) {
  EXPECT_EQ(convert_into_structured_caption("title: caf\xE9"), (Json{{"title", "caf\xEF\xBF\xBD"}}));
}

TEST(StructuredCaption, NonTextKeysBecomeTheirTextForm) {
  EXPECT_EQ(convert_into_structured_caption("1: a\nyes: b\n~: c"), (Json{{"1", "a"}, {"true", "b"}, {"null", "c"}}));
}

TEST(StructuredCaption, AliasExpansionIsBounded) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  orva_core::testing::LogCapture logs;
  EXPECT_EQ(convert_into_structured_caption(bomb), Json::object());
  EXPECT_TRUE(logs.contains("Failed to convert structured text to dictionary: "));
  // Modest reuse of an anchor still works.
  EXPECT_EQ(convert_into_structured_caption("a: &x {k: 1}\nb: *x"), (Json{{"a", {{"k", 1}}}, {"b", {{"k", 1}}}}));

  // What aliases repeat and anchors copy may take a document to the node count of a plain document of its
  // size, not past it: a long anchored list repeated a few times, and anchors nested in anchors (each
  // keeping a copy of everything below it), are refused; the same list alone is read.
  std::string items;
  for (int i = 0; i < 20000; ++i) items += "x,";
  items.pop_back();
  std::string nested = "a: ";
  for (int i = 0; i < 100; ++i) nested += "&n" + std::to_string(i) + " [";
  nested += "x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x" +
            std::string(100, ']');
  const struct {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"a long list", "a: [" + items + "]", true},
      {"a long list repeated three times", "a: &a [" + items + "]\nb: [*a, *a, *a]", false},
      {"anchors nested a hundred deep", nested, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_into_structured_caption(c.text).size(), c.read ? 1U : 0U);
  }
}

TEST(StructuredCaption, ParseFailureLogsNoAddressPathOrSecretFromTheReply) {
  struct Case {
    const char* reply;
    const char* hidden;
  };
  const Case cases[] = {
      {"value: !!int https://cdn.example.com/private/cat.png?sig=abc123", "private/cat.png"},
      {"value: !!float /home/alice/notes.txt", "/home/alice"},
      {"value: !!bool Bearer sk-live-0123456789abcdef", "sk-live-0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    orva_core::testing::LogCapture logs;
    EXPECT_EQ(convert_into_structured_caption(c.reply), Json::object());
    EXPECT_TRUE(logs.contains("Failed to convert structured text to dictionary: ")) << logs.text();
    EXPECT_FALSE(logs.contains(c.hidden)) << logs.text();
  }
  orva_core::testing::LogCapture logs;
  convert_into_structured_caption("value: !!int " + std::string(5000, '9') + "x");
  EXPECT_LT(logs.text().size(), 700U) << "a long quoted scalar is cut";
}

// The document nests at most orva_core::kMaxJsonDepth levels, its top mapping included, also where an alias
// repeats a nested anchor deeper down; deeper is an error, not a crash.
TEST(StructuredCaption, DeepNestingIsAnErrorNotACrash) {
  const auto brackets = [](std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const std::size_t bound = orva_core::kMaxJsonDepth;
  // An anchor 300 levels deep, repeated inside `around` further levels of the second key.
  const auto aliased = [&](std::size_t around) { return "a: &x " + brackets(300) + "\nb: " + brackets(around, "*x"); };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"at the bound", "a: " + brackets(bound - 1), true},
      {"one past the bound", "a: " + brackets(bound), false},
      {"100,000 levels", "a: " + brackets(100000), false},
      {"an alias that ends at the bound", aliased(bound - 1 - 300), true},
      {"an alias that goes past the bound", aliased(bound - 300), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_core::testing::LogCapture logs;
    const Json parsed = convert_into_structured_caption(c.text);
    EXPECT_EQ(parsed.empty(), !c.accepted);
    EXPECT_EQ(logs.contains("Failed to convert structured text to dictionary: the document nests too deeply"),
              !c.accepted);
  }
}

}  // namespace

namespace {

// A mapping of many distinct keys is read in time linear in its size: 200,000 keys (2.5 MB, within the
// model-answer bound) take about a second, where a search of every earlier key for each new one took minutes.
// The reading child is stopped by the kernel after 30 s of CPU time.
TEST(StructuredCaptionDeathTest, TwoHundredThousandKeysAreReadWithinACpuBudget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  const auto read_within_budget = [&] {
    const rlimit cpu{30, 30};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const Json caption = convert_into_structured_caption(text);
    std::exit(caption.size() == 200000 && caption["key199999"] == 199999 ? 0 : 1);
  };
  // The tests unwind the stack at every allocation (for leak reports), which libyaml's frames without frame
  // pointers make the sanitizer do the slow way: the child unwinds the fast way, so the budget measures the
  // reading, not the unwinding.
  const char* const inherited = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = inherited == nullptr ? std::string() : inherited;
  ::setenv("ASAN_OPTIONS", (asan_options + ":fast_unwind_on_malloc=1").c_str(), 1);
  EXPECT_EXIT(read_within_budget(), ::testing::ExitedWithCode(0), "");
  ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
}

}  // namespace
