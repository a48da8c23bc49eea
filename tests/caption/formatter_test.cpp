/*
 * Table-driven checks of how a captioning model's reply becomes a TextResult, starting at the
 * lenient JSON reader and moving up through the free-text and structured formatters to the record
 * validation in their base class. A reply enters as raw text; format() checks the options, parses
 * the reply and stores the captions in a CaptionResult held in the result's metadata. Failures go
 * through thrown_by, which flattens an error into plain strings so that tables can compare class,
 * message and cause. Most messages are compared in full, so rewording one in a formatter means
 * rewording it here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter.hpp"
#include "orva_multimodal/utils/json_repair.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::exceptions::MediaOperationConfigError;
using orva_multimodal::exceptions::MediaResultOperationError;
using orva_multimodal::utils::repair_json_loads;
using namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter;
using orva_multimodal::schema::CaptionResult;

TEST(JsonRepair, ReadsWhatModelsWrite) {
  struct Case {
    const char* name;
    std::string text;
    Json expected;
  };
  const Case cases[] = {
      {"strict", R"({"captions": ["a", "b"]})", Json{{"captions", {"a", "b"}}}},
      {"fence left open by the prompt", "```\n{\n\"captions\": [\n  \"a\",\n  \"b\"\n]\n}",
       Json{{"captions", {"a", "b"}}}},
      {"tagged fence with prose around", "Here you go:\n```json\n{\"captions\": [\"a\"]}\n```\nHope it helps!",
       Json{{"captions", {"a"}}}},
      {"leading prose, no fence", "Sure! {\"captions\": [\"a\"]} Thanks", Json{{"captions", {"a"}}}},
      {"trailing commas", R"({"captions": ["a", "b",],})", Json{{"captions", {"a", "b"}}}},
      {"single quotes and bare names", "{captions: ['it\\'s', 'b']}", Json{{"captions", {"it's", "b"}}}},
      {"python literals and comments", "{\"a\": True, \"b\": None, // note\n \"c\": False}",
       Json{{"a", true}, {"b", nullptr}, {"c", false}}},
      {"cut off in a string", R"({"captions": ["first", "sec)", Json{{"captions", {"first", "sec"}}}},
      {"cut off after a name", R"({"captions": ["a"], "more":)", Json{{"captions", {"a"}}}},
      {"raw line break in a string", "{\"captions\": [\"line one\nline two\"]}",
       Json{{"captions", {"line one\nline two"}}}},
      {"unicode escapes", R"({"c": ["\u00e9\ud83d\ude00"]})", Json{{"c", {"\xc3\xa9\xf0\x9f\x98\x80"}}}},
      {"a top-level array", "[\"a\", \"b\"]", Json{"a", "b"}},
      {"a bare JSON string", "\"just text\"", Json("just text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_json_loads(c.text), c.expected);
  }
  // Text with nothing to read has to throw instead of yielding null or an empty object, because
  // the free-text formatter reports that exception as the cause of its own error.
  for (const std::string& text : {std::string(), std::string("no json here at all")}) {
    EXPECT_THROW((void)repair_json_loads(text), std::invalid_argument) << text;
  }
}

// Strict or lenient, a reply nests at most orva_core::kMaxJsonDepth levels.
TEST(JsonRepair, NestingIsBoundedOnEveryPath) {
  constexpr std::size_t kBound = orva_core::kMaxJsonDepth;
  // Builds a complete document: strict(2) is "[[]]", two levels deep.
  const auto strict = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Builds prose followed by brackets that are never closed: cut_off(2) is "Sure! [[". It is not
  // valid JSON, so it can be read only by the lenient path.
  const auto cut_off = [](std::size_t depth) { return "Sure! " + std::string(depth, '['); };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The bound is inclusive: kBound levels are read and kBound + 1 are refused, on both paths. The
  // 100,000-level rows check that extreme depth still ends in an ordinary exception and not in an
  // exhausted stack, including when the text sits inside a fence.
  const Case cases[] = {
      {"strict at the bound", strict(kBound), true},
      {"lenient at the bound", cut_off(kBound), true},
      {"strict past the bound", strict(kBound + 1), false},
      {"lenient past the bound", cut_off(kBound + 1), false},
      {"strict, 100,000 levels", strict(100000), false},
      {"fenced, 100,000 levels", "```json\n" + strict(100000) + "\n```", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      // Both accepted rows must give the same text, since the lenient reader closes the brackets
      // that cut_off leaves open. Comparing with strict(kBound) therefore also proves that no
      // level was lost.
      EXPECT_EQ(repair_json_loads(c.text).dump(), strict(kBound));
    } else {
      EXPECT_THROW((void)repair_json_loads(c.text), std::invalid_argument);
    }
  }
}

// The error a formatter throws, as class, message and the cause's text.
struct Thrown {
  std::string kind;
  std::string message;
  // Empty when the error carries no cause, or when the cause's own text is empty.
  std::string cause;
};

// Runs the call and turns the MultimodalError it throws into a Thrown. An exception of another
// type is not caught here, so it leaves the helper and fails the test by itself.
template <class F>
Thrown thrown_by(F&& call) {
  try {
    call();
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::string cause;
    try {
      // An exception_ptr can be read only by rethrowing it, hence the nested try. The null check
      // must come first, because rethrowing a null pointer is undefined behaviour.
      if (e.cause()) std::rethrow_exception(e.cause());
    } catch (const std::exception& c) {
      cause = c.what();
    }
    return {std::string(e.class_name()), e.message(), cause};
  }
  // Reached only if the call returned normally. The failure is non-fatal, so the empty Thrown goes
  // back to the caller, whose comparisons then run against empty strings.
  ADD_FAILURE() << "expected an error";
  return {};
}

TEST(FreeTextFormatter, CleansCaptionsIntoTheResult) {
  const FreeTextCaptionOutputFormatter f;
  const auto r =
      f.format(R"({"captions": ["  A cat.  ", "A cat.", "", "   ", "A Cat.", "A  cat."], "other": {"x": 1}})", {});
  // Captions are trimmed first, then blanks and exact repeats are dropped while the order is kept.
  // Of the six inputs, "  A cat.  " and "A cat." collapse into one and two are blank, which leaves
  // three. Letter case and inner spacing count as differences, so "A Cat." and the double-spaced
  // "A  cat." survive.
  EXPECT_EQ(r.result, "A cat.\nA Cat.\nA  cat.");
  EXPECT_EQ(r.tag, "captions");
  const auto& meta = std::get<CaptionResult>(r.metadata);
  EXPECT_EQ(std::get<std::vector<std::string>>(meta.captions),
            (std::vector<std::string>{"A cat.", "A Cat.", "A  cat."}));
  // No language option was passed, so this is the record's default.
  EXPECT_EQ(meta.language, "Indonesian");

  EXPECT_EQ(f.format(R"({"captions": ["", " "]})", {}).result, "");  // no error here; the flow refuses it
  EXPECT_EQ(f.format(R"({"result": ["x"]})", Kwargs{{"caption_key", "result"}}).result, "x");
  // The key is looked up exactly as given: were " k " trimmed, the field would not be found.
  EXPECT_EQ(f.format(R"({" k ": ["x"]})", Kwargs{{"caption_key", " k "}}).result, "x");
  Json twelve = Json::array();
  // A dozen distinct captions all come through, so the formatter puts no limit of its own below
  // that number.
  for (int i = 0; i < 12; ++i) twelve.push_back("caption " + std::to_string(i));
  EXPECT_EQ(std::get<std::vector<std::string>>(
                std::get<CaptionResult>(f.format(Json{{"captions", twelve}}.dump(), {}).metadata).captions)
                .size(),
            12U);
}

TEST(FreeTextFormatter, RefusesUnusableRepliesAndOptions) {
  const FreeTextCaptionOutputFormatter f;
  const std::string config = "MediaOperationConfigError";
  const std::string result = "MediaResultOperationError";
  const std::string ask_object =
      "The free text caption formatting result is missing or has an unexpected format. Ask the LM to return a JSON "
      "object with the configured caption key set to a list of strings, or choose a formatter that accepts the "
      "returned output.";
  struct Case {
    const char* name;
    std::string reply;
    Kwargs options;
    Thrown expected;
  };
  // The first row is wrong in three ways at once, with unknown options, an empty caption_key and a
  // reply that is not JSON, yet only the unknown options are reported, sorted by name. The next
  // two rows pair a bad caption_key with a reply lacking the field and still get the configuration
  // error. Options are thus settled before the reply is judged. The ideographic space U+3000
  // counts as blank.
  const Case cases[] = {
      {"unsupported options, before parsing",
       "not json",
       Kwargs{{"zeta", 1}, {"caption_key", ""}, {"alpha", 2}},
       {config,
        "Free text caption formatter requires supported formatter options. Remove unsupported option(s): alpha, zeta. "
        "Supported options: caption_key.",
        "Unsupported formatter option(s): alpha, zeta."}},
      {"caption_key not text",
       "{}",
       Kwargs{{"caption_key", 3}},
       {config,
        "Free text caption formatter requires caption_key as a non-empty string. Pass caption_key as the non-empty "
        "JSON key that contains the caption list.",
        "caption_key must be a non-empty string."}},
      {"caption_key blank",
       "{}",
       Kwargs{{"caption_key", " \u3000"}},
       {config,
        "Free text caption formatter requires caption_key as a non-empty string. Pass caption_key as the non-empty "
        "JSON key that contains the caption list.",
        "caption_key must be a non-empty string."}},
      {"no JSON at all",
       "I cannot caption this image.",
       {},
       {result, ask_object, "the text holds no JSON object or array"}},
      {"a top-level array",
       R"(["a"])",
       {},
       {result, ask_object, "expected a JSON object for caption output, received list."}},
      {"a bare string", R"("a")", {}, {result, ask_object, "expected a JSON object for caption output, received str."}},
      {"key missing (nested does not count)",
       R"({"data": {"captions": ["a"]}})",
       {},
       {result,
        "The free text caption formatting result is missing or has an unexpected format. Ask the LM to include the "
        "'captions' field as a list of caption strings, or configure caption_key to match the returned JSON field.",
        "JSON output does not contain the configured caption_key 'captions'."}},
      {"a single string",
       R"({"captions": "a"})",
       {},
       {result,
        "The free text caption formatting result is missing or has an unexpected format. Ask the LM to return a JSON "
        "object with 'captions' set to a list of caption strings, or choose a formatter for the returned output.",
        "JSON field 'captions' must contain a list of strings."}},
      {"mixed items",
       R"({"captions": ["a", 1]})",
       {},
       {result, "", "JSON field 'captions' must contain a list of strings."}},
      {"null", R"({"captions": null})", {}, {result, "", "JSON field 'captions' must contain a list of strings."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Thrown got = thrown_by([&] { (void)f.format(c.reply, c.options); });
    EXPECT_EQ(got.kind, c.expected.kind);
    // An empty expected message means "not compared", used by the rows whose message repeats that
    // of the single-string row. Class and cause are checked for every row.
    if (!c.expected.message.empty()) EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.cause, c.expected.cause);
  }
}

TEST(StructuredFormatter, ReadsOneObjectAndKeepsTheReply) {
  const StructuredCaptionOutputFormatter f;
  struct Case {
    const char* name;
    std::string reply;
    Json expected;
  };
  // When a reply holds several fences the first one is used: the first row yields the YAML fields
  // and nothing from the JSON block after it. A one-line mapping needs no fence.
  const Case cases[] = {
      {"yaml fence with prose", "Result:\n```yaml\nimage_type: Diagram\ncontext: Pump\n```\n```json\n{\"x\": 1}\n```",
       Json{{"image_type", "Diagram"}, {"context", "Pump"}}},
      {"json fence", "```json\n{\"image_type\": \"Document\", \"n\": 2}\n```",
       Json{{"image_type", "Document"}, {"n", 2}}},
      {"bare one-liner", "image_type: Other", Json{{"image_type", "Other"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = f.format(c.reply, {});
    // The result text is the whole reply, prose and fences included; only the metadata holds the
    // parsed object.
    EXPECT_EQ(r.result, c.reply);
    EXPECT_EQ(r.tag, "structured_caption");
    EXPECT_EQ(std::get<Json>(std::get<CaptionResult>(r.metadata).captions), c.expected);
  }
  // A list, a scalar, empty text, an empty object and YAML that does not parse all end in the same
  // message, so a caller cannot tell them apart by it.
  for (const std::string reply : {"- a\n- b", "just prose", "", "{}", "```yaml\nkey: [unclosed"}) {
    SCOPED_TRACE(reply);
    const Thrown got = thrown_by([&] { (void)f.format(reply, {}); });
    EXPECT_EQ(got.message,
              "The structured caption formatting result is missing or has an unexpected format. Ask the LM to return a "
              "non-empty YAML or JSON object with structured caption fields.");
  }
  // Keys the reader takes for a number, a boolean or a null: the caption record refuses the object (its
  // validation failure), while the same words quoted, or below the top level, are text.
  struct KeyCase {
    const char* reply;
    const char* fields;
  };
  // Only the offending keys are listed. In the third case "a" and the quoted "2.5" are text, so
  // the message names just the null key, written as ~ in the reply.
  for (const auto& c : {KeyCase{"1: a", "captions.1.[key]"}, KeyCase{"image_type: x\ntrue: b", "captions.true.[key]"},
                        KeyCase{"a: 1\n\"2.5\": 2\n~: c", "captions.null.[key]"},
                        KeyCase{"7: a\n8: b", "captions.7.[key], captions.8.[key]"}}) {
    SCOPED_TRACE(c.reply);
    const Thrown got = thrown_by([&] { (void)f.format(c.reply, {}); });
    EXPECT_EQ(got.kind, "MediaResultOperationError");
    EXPECT_EQ(got.message, std::string("The Structured caption formatter output validation result is missing or has an "
                                       "unexpected format. Correct the formatted caption output and retry. Invalid "
                                       "output field(s): ") +
                               c.fields + ". See debug_info.original_message for sanitized validation details.");
  }
  // The quoted '1' is accepted at the top level, and the nested 2 is turned into the string key
  // "2" instead of being refused.
  EXPECT_EQ(std::get<Json>(std::get<CaptionResult>(f.format("'1': a\nb: {2: c}", {}).metadata).captions),
            (Json{{"1", "a"}, {"b", {{"2", "c"}}}}));
  // caption_key belongs to the free-text formatter; the structured one takes no options, so even a
  // key present in the reply is refused.
  const Thrown option = thrown_by([&] { (void)f.format("a: 1", Kwargs{{"caption_key", "a"}}); });
  EXPECT_EQ(option.message,
            "Structured caption formatter requires supported formatter options. Remove unsupported option(s): "
            "caption_key. Supported options: none.");
}

// A formatter that hands its captions to the records as given, to reach the record-refusal path.
class PassThroughFormatter : public BaseCaptionOutputFormatter {
 public:
  std::string_view class_name() const noexcept override { return "PassThroughFormatter"; }
  TextResult format(std::string_view result, const Kwargs& options) const override {
    // Neither argument is cleaned or checked beforehand, so the base class's validation is the
    // first to see bad captions. "Test formatter" is the label that appears in its error message.
    return _build_text_result(std::string(result), "captions", options.json("captions"), "Test formatter");
  }
  using BaseCaptionOutputFormatter::_result_validation_error;
};

TEST(FormatterBase, RecordRefusalNamesFieldsInTextOrder) {
  const PassThroughFormatter f;
  Json items = Json::array();
  // Twelve items are needed to get a two-digit index. The numbers sit at 2 and 10, and as text
  // "captions.10" sorts before "captions.2" because '1' is less than '2'; numeric order would
  // reverse them.
  for (int i = 0; i < 12; ++i) items.push_back(i == 2 || i == 10 ? Json(i) : Json("ok"));
  const Thrown got = thrown_by([&] { (void)f.format("x", Kwargs{{"captions", items}}); });
  EXPECT_EQ(got.kind, "MediaResultOperationError");
  EXPECT_EQ(got.message,
            "The Test formatter output validation result is missing or has an unexpected format. Correct the formatted "
            "caption output and retry. Invalid output field(s): captions.10, captions.2. See "
            "debug_info.original_message for sanitized validation details.");
  // An error with an empty location names no field, so the message must leave out the whole
  // "Invalid output field(s)" sentence instead of printing an empty list.
  const orva_core::ValidationError unlocated("CaptionResult",
                                             {{.loc = Json::array(), .type = "model_type", .msg = "m"}});
  EXPECT_EQ(PassThroughFormatter::_result_validation_error(unlocated, "Test formatter").message(),
            "The Test formatter output validation result is missing or has an unexpected format. Correct the formatted "
            "caption output and retry. See debug_info.original_message for sanitized validation details.");
}

}  // namespace
