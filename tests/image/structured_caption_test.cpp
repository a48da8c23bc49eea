#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <variant>

#include "orva_core/parse_json.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/structured_caption_output_formatter.hpp"
#include "orva_multimodal/schema/caption_result.hpp"
#include "orva_multimodal/utils/image_utils.hpp"
#include "support/child_check.hpp"

namespace {

using orva_core::Json;
using orva_multimodal::utils::convert_into_structured_caption;
using orva_test::check_in_child;
using orva_test::expect_clean_exit_in_child;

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

constexpr const char* kExpansionRefused =
    "Failed to convert structured text to dictionary: the document expands to too many bytes through its anchors "
    "and aliases";

// "a: &x <scalar_bytes letters>\nb: [*x,*x,...]" with `aliases` aliases: a reply of a few hundred kilobytes
// at most that repeats one long text many times.
std::string alias_bomb(std::size_t scalar_bytes, std::size_t aliases) {
  std::string text = "a: &x " + std::string(scalar_bytes, 'x') + "\nb: [";
  for (std::size_t i = 0; i < aliases; ++i) text += "*x,";
  text.back() = ']';
  return text;
}

// What anchors copy and aliases repeat is counted in bytes: a document that repeats a modest value a few
// times reads; one that expands past the bound (what the densest plain document of its size builds, plus
// 1 MiB) is refused with the reader's own error, also where the bytes are copies that anchors nested in
// anchors keep (each keeps a copy of everything in it). The larger replies are in a child process below.
TEST(StructuredCaption, AliasExpansionIsBoundedInBytes) {
  std::string items;
  for (int i = 0; i < 2000; ++i) items += "x,";
  items.pop_back();
  // 500 anchors nested in each other around a 200 KiB text: 100 MB of copies, where the bound is 7.6 MB.
  std::string nested = "a: ";
  for (int i = 0; i < 500; ++i) nested += "&n" + std::to_string(i) + " [";
  nested += std::string(200 << 10, 'x') + std::string(500, ']');
  const struct {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"an anchored mapping repeated once", "a: &x {k: 1}\nb: *x", true},
      {"a list of 2,000 items repeated three times", "a: &a [" + items + "]\nb: [*a, *a, *a]", true},
      {"a 32 KiB text repeated 30 times", alias_bomb(32 << 10, 30), true},
      {"a 32 KiB text repeated 100 times", alias_bomb(32 << 10, 100), false},
      {"500 nested anchors around a 200 KiB text", nested, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_core::testing::LogCapture logs;
    const Json caption = convert_into_structured_caption(c.text);
    EXPECT_EQ(caption.empty(), !c.read);
    EXPECT_EQ(logs.contains(kExpansionRefused), !c.read) << logs.text().substr(0, 300);
  }
  const Json repeated = convert_into_structured_caption("a: &a [" + items + "]\nb: [*a, *a, *a]");
  ASSERT_EQ(repeated["b"].size(), 3U);
  EXPECT_EQ(repeated["b"][2], repeated["a"]);
  EXPECT_EQ(repeated["a"].size(), 2000U);
}

// An alias is a whole copy of the value its anchor named last, nested values, mappings and anchors inside
// anchors included; a repeated key keeps its last value.
TEST(StructuredCaption, AliasesCopyWhatTheirAnchorNames) {
  const Json nested = {{"k", 1}, {"l", Json::array({2, {{"m", 3}}})}};
  const Json twice = Json::array({Json::array({"x", "y"}), Json::array({"x", "y"})});
  const Case cases[] = {
      {"a nested mapping", "a: &x {k: 1, l: [2, {m: 3}]}\nb: *x", {{"a", nested}, {"b", nested}}, false},
      {"anchors in anchors", "a: &o [&i [x, y], *i]\nb: *o", {{"a", twice}, {"b", twice}}, false},
      {"an anchor defined again", "a: &x [1]\nb: &x [2]\nc: *x", {{"a", {1}}, {"b", {2}}, {"c", {2}}}, false},
      {"a repeated key", "a: &x [1, [2]]\na: 3\nb: *x", {{"a", 3}, {"b", {1, {2}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_into_structured_caption(c.text), c.expected);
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
TEST(StructuredCaptionDeathTest, TwoHundredThousandKeysAreReadWithinACpuBudget) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  expect_clean_exit_in_child([&] {
    const Json caption = convert_into_structured_caption(text);
    check_in_child(caption.size() == 200000 && caption["key199999"] == 199999, 1, "the keys were not read");
  });
}

// A document without anchors and aliases builds what its own text holds, which the reply's bound already
// limits: it is never refused for its size, however dense its nodes (one a byte in "{a,a,...}", two for three
// bytes in "a:\n" repeated).
TEST(StructuredCaptionDeathTest, PlainDocumentsAreNeverRefusedForTheirSize) {
  const auto repeat = [](std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
  };
  std::string flow_mapping = "{" + repeat("a,", 40000);
  flow_mapping.back() = '}';
  std::string flow_list = "x: [" + repeat("a,", 40000);
  flow_list.back() = ']';
  const struct {
    const char* name;
    std::string text;
    std::size_t list_size;  // 0: the document is {"a": null}
  } cases[] = {
      {"a flow mapping of one-letter keys (80 KB)", flow_mapping, 0},
      {"a block mapping of empty values (90 KB)", repeat("a:\n", 30000), 0},
      {"a flow list of one-letter texts (80 KB)", flow_list, 40000},
  };
  expect_clean_exit_in_child([&] {
    int code = 1;
    for (const auto& c : cases) {
      orva_core::testing::LogCapture logs;
      const Json caption = convert_into_structured_caption(c.text);
      bool read = caption == Json{{"a", nullptr}};
      if (c.list_size != 0) {
        const Json list = caption.value("x", Json());
        read = list.size() == c.list_size &&
               std::all_of(list.begin(), list.end(), [](const Json& item) { return item == "a"; });
      }
      check_in_child(read, code++, std::string(c.name) + ": " + logs.text().substr(0, 300));
    }
  });
}

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:", "VmSize:").
std::uint64_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

// Growth of the peak resident size while `read` runs, from the resident size when it starts.
template <class Read>
std::uint64_t peak_growth(const Read& read) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the resident size now
  const std::uint64_t before = status_bytes("VmRSS:");
  read();
  return status_bytes("VmHWM:") - before;
}

// Replies that expand past the bound are refused with the reader's error within seconds of CPU, and the
// process grows by less than 160 MB while it reads one (what a document builds is bounded by 64 MiB; the
// sanitizer build keeps freed memory resident, so each reply is measured from its own start). The first three
// repeat one long text through aliases (docs/decisions.md gives what they cost a reader counting nodes); the
// next repeats small nodes (a billion laughs); the last, a 4 MiB text 20 times, is refused by the 64 MiB bound
// that holds however large a document is.
TEST(StructuredCaptionDeathTest, RepliesThatExpandPastTheBoundAreRefusedAtBoundedMemory) {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string list;
    for (int i = 0; i < 10; ++i) list += std::string(i == 0 ? "*" : ", *") + static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [" + list + "]\n";
  }
  const std::string replies[] = {alias_bomb(32 << 10, 8000), alias_bomb(128 << 10, 20000), alias_bomb(128 << 10, 40000),
                                 laughs, alias_bomb(4 << 20, 20)};
  expect_clean_exit_in_child([&] {
    int code = 1;
    for (const auto& reply : replies) {
      orva_core::testing::LogCapture logs;
      Json caption;
      const std::uint64_t growth = peak_growth([&] { caption = convert_into_structured_caption(reply); });
      const std::string what = "a reply of " + std::to_string(reply.size()) + " bytes grew the process by " +
                               std::to_string(growth >> 20) + " MiB";
      check_in_child(caption.empty() && logs.contains(kExpansionRefused), code++, what + ", not refused");
      check_in_child(growth < 160'000'000, code++, what);
    }
  });
}

// The structured-caption formatter hands the tree it read to the caption record by move: the whole path
// peaks about where the reader alone does (a plain 600 KB reply of 300,000 texts), where copies on the way
// to the record once held five trees at once.
TEST(StructuredCaptionDeathTest, TheCaptionRecordTakesTheTreeWithoutACopy) {
  std::string reply = "x: [";
  for (int i = 0; i < 300000; ++i) reply += "a,";
  reply.back() = ']';
  expect_clean_exit_in_child([&] {
    using orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter::
        StructuredCaptionOutputFormatter;
    const std::uint64_t reader = peak_growth([&] { (void)convert_into_structured_caption(reply); });
    std::size_t items = 0;
    const std::uint64_t record = peak_growth([&] {
      const auto result = StructuredCaptionOutputFormatter().format(reply, {});
      const auto& captions = std::get<orva_multimodal::schema::CaptionResult>(result.metadata).captions;
      items = std::get<Json>(captions)["x"].size();
    });
    check_in_child(items == 300000, 1, "the reply was not read");
    check_in_child(record < 2 * reader, 2,
                   "the record path grew by " + std::to_string(record >> 20) + " MiB, the reader alone by " +
                       std::to_string(reader >> 20) + " MiB");
  });
}

// A document within the bound in a host that has less memory left than it needs: std::bad_alloc reaches the
// caller. The reader lets go of what it built without allocating (a Json list or mapping allocates as it is
// destroyed), so the unwinding does not end the process. The sanitizer's allocator ends the process itself
// when memory runs out instead of throwing, so this runs in other builds only.
TEST(StructuredCaptionDeathTest, RunningOutOfMemoryWhileReadingReachesTheCaller) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
  GTEST_SKIP() << "the address sanitizer ends the process when an allocation fails";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 700,000 copies of a 16-letter text: a 2.1 MB reply that builds about 56 MB (within the bound) in a list
  // that holds hundreds of thousands of them when the memory runs out; the child may map 24 MB more.
  const std::string reply = alias_bomb(16, 700000);
  const auto read_out_of_memory = [&] {
    const std::uint64_t limit = status_bytes("VmSize:") + (24 << 20);
    const rlimit space{limit, limit};
    if (::setrlimit(RLIMIT_AS, &space) != 0) std::_Exit(2);
    try {
      (void)convert_into_structured_caption(reply);
    } catch (const std::bad_alloc&) {
      std::_Exit(0);
    }
    std::_Exit(3);
  };
  EXPECT_EXIT(read_out_of_memory(), ::testing::ExitedWithCode(0), "");
}

// The densest answer within the 8 MiB model-answer bound, a list of 4.2 million one-letter texts, builds a
// tree of hundreds of MB. Where the library drops such a tree itself (an answer that is no mapping, an
// answer the caption record refuses), it lets go of it without allocating: in a process whose address space
// leaves room for the read and 25 or 55 MB more, each call ends with its own outcome, where the Json
// destructor, which first gathers the list's members into a new array of at least 64 MB, would end the
// process. Other builds only, as above.
TEST(StructuredCaptionDeathTest, ADenseAnswerTheLibraryDropsUnderAnAddressSpaceCapEndsNormally) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
  GTEST_SKIP() << "the address sanitizer ends the process when an allocation fails";
#endif
  using orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter::
      StructuredCaptionOutputFormatter;
  std::string list = "[";
  while (list.size() + 2 < (std::size_t{8} << 20)) list += "a,";
  list.back() = ']';
  const struct {
    const char* name;
    std::string reply;
    std::function<bool(const std::string&)> read;  // true when the call ended with its own outcome
  } cases[] = {
      {"a list, which is no mapping", list,
       [](const std::string& reply) { return convert_into_structured_caption(reply).empty(); }},
      {"a mapping with a number for a key, which the record refuses", "x: " + list + "\n1: b\n",
       [](const std::string& reply) {
         try {
           (void)StructuredCaptionOutputFormatter().format(reply, {});
         } catch (const orva_multimodal::exceptions::MediaResultOperationError&) {
           return true;
         }
         return false;
       }},
  };
  // What the read of this reply maps beyond the process's start (about 265 MB in a Debug build).
  constexpr std::uint64_t kReadBytes = std::uint64_t{270} << 20;
  for (const std::uint64_t room : {std::uint64_t{25} << 20, std::uint64_t{55} << 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(room >> 20) + " MB to spare");
      expect_clean_exit_in_child(
          [&] {
            const std::uint64_t limit = status_bytes("VmSize:") + kReadBytes + room;
            const rlimit space{limit, limit};
            check_in_child(::setrlimit(RLIMIT_AS, &space) == 0, 2, "the address space could not be capped");
            try {
              check_in_child(c.read(c.reply), 3, "the call ended with another outcome");
            } catch (const std::bad_alloc&) {
              check_in_child(false, 4, "the read itself ran out of memory: the cap leaves it too little room");
            }
          },
          120);
    }
  }
}

}  // namespace
