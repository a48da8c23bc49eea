// Records read through RecordReader, keyword options read through parameter lists, object handles.
#include <gtest/gtest.h>

#include <limits>

#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/record.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/schema/multimodal.hpp"

namespace {

using orva_core::Json;

// The issues of a ValidationError as "loc:type" texts.
std::vector<std::string> issues_of(const std::function<void()>& fn) {
  // Only a ValidationError is turned into texts. Any other exception leaves this helper and fails
  // the calling test, so a TypeError can't pass for a validation issue.
  try {
    fn();
  } catch (const orva_core::ValidationError& e) {
    std::vector<std::string> out;
    // The location is dumped as a JSON array, so a field gives ["timeout"]:float_parsing, while an
    // issue with the input as a whole has an empty location and gives []:model_type.
    for (const auto& issue : e.errors()) out.push_back(issue.loc.dump() + ":" + issue.type);
    return out;
  }
  // A call that raises nothing gives a text no case expects, so the comparison fails and says why.
  return {"no error"};
}

TEST(RetryConfig, MalformedSettingsAreLocatedValidationIssues) {
  struct Case {
    Json input;
    std::vector<std::string> issues;
  };
  // Each inner brace list of name and value pairs becomes a JSON object. Where an array is meant,
  // Json::array says so, as a list of pairs would otherwise turn into an object.
  const Case cases[] = {
      {{{"timeout", "abc"}}, {R"(["timeout"]:float_parsing)"}},
      {{{"max_retries", 2.7}}, {R"(["max_retries"]:int_from_float)"}},
      {{{"max_retries", "two"}}, {R"(["max_retries"]:int_parsing)"}},
      {{{"max_retries", Json::array({1})}}, {R"(["max_retries"]:int_type)"}},
      {Json::array({1, 2}), {"[]:model_type"}},
      {"timeout=3", {"[]:model_type"}},
      {{{"timeout", 0}}, {R"(["timeout"]:greater_than)"}},
      // Infinity is no time limit (none is the default one), NaN no figure at all, spelt out or not.
      {{{"timeout", std::numeric_limits<double>::infinity()}}, {R"(["timeout"]:finite_number)"}},
      {{{"timeout", std::numeric_limits<double>::quiet_NaN()}}, {R"(["timeout"]:finite_number)"}},
      {{{"timeout", "inf"}}, {R"(["timeout"]:finite_number)"}},
      {{{"timeout", -1}, {"max_retries", -1}},
       {R"(["timeout"]:greater_than)", R"(["max_retries"]:greater_than_equal)"}},
      {{{"retries", 2}}, {R"(["retries"]:extra_forbidden)"}},
      {{{"timeout", {{"s", 1}}}}, {R"(["timeout"]:float_type)"}},
  };
  for (const auto& c : cases) {
    // The lists are compared in order: with both settings at -1, one validation reports timeout
    // and then max_retries. In a failure message the infinite and NaN inputs both print as null,
    // since JSON has no text for them.
    EXPECT_EQ(issues_of([&] { (void)orva_core::RetryConfig::model_validate(c.input); }), c.issues) << c.input.dump();
  }
}

TEST(RetryConfig, AcceptsWellFormedSettingsAndDumpsThem) {
  // Conversion is lenient where nothing is lost: the text "30" becomes 30.0 and the float 2.0
  // becomes 2, whereas 2.7 is refused above as int_from_float.
  auto c = orva_core::RetryConfig::model_validate({{"timeout", "30"}, {"max_retries", 2.0}});
  EXPECT_EQ(c.timeout, 30.0);
  EXPECT_EQ(c.max_retries, 2);
  // An explicit null means no time limit and is kept as null in the dump; the absent max_retries
  // falls back to its default of 3.
  c = orva_core::RetryConfig::model_validate({{"timeout", nullptr}});
  EXPECT_FALSE(c.timeout);
  EXPECT_EQ(c.max_retries, 3);
  EXPECT_EQ(c.model_dump().dump(), R"({"timeout":null,"max_retries":3})");
}

TEST(RetryConfig, FromKeywordOptionsChecksNamesThenValues) {
  // Zero retries is the lowest count accepted, as -1 fails greater_than_equal. A timeout has to be
  // above zero, so 0 fails there.
  orva_core::Kwargs kw{{"timeout", 5}, {"max_retries", 0}};
  const auto c = orva_core::RetryConfig::from_kwargs(kw);
  EXPECT_EQ(c.timeout, 5.0);
  EXPECT_EQ(c.max_retries, 0);
  // A misspelt option name is a TypeError here, while model_validate reports an unknown field as
  // an extra_forbidden issue. A bad value stays a ValidationError on both paths.
  EXPECT_THROW((void)orva_core::RetryConfig::from_kwargs({{"timeot", 5}}), orva_core::TypeError);
  EXPECT_EQ(issues_of([] {
              (void)orva_core::RetryConfig::from_kwargs({{"max_retries", 1.5}});
            }),
            std::vector<std::string>{R"(["max_retries"]:int_from_float)"});
}

TEST(Records, NestedIssuesCarryTheirWholeLocation) {
  // The first segment is well formed and adds no issue, even without transcripts. All four issues
  // come from the second, hence index 1 in each location; its one transcript has a number as text
  // and lacks both times.
  const Json data = {
      {"segments",
       Json::array({{{"start_time", 0}, {"end_time", 1}},
                    {{"start_time", 0}, {"end_time", "x"}, {"transcripts", Json::array({{{"text", 3}}})}}})}};
  EXPECT_EQ(issues_of([&] { (void)orva_core::VideoCaptionMetadata::model_validate(data); }),
            (std::vector<std::string>{R"(["segments",1,"end_time"]:float_parsing)",
                                      R"(["segments",1,"transcripts",0,"text"]:string_type)",
                                      R"(["segments",1,"transcripts",0,"start_time"]:missing)",
                                      R"(["segments",1,"transcripts",0,"end_time"]:missing)"}));
}

TEST(Records, ValueErrorIssueHasTheShapeMessagesRead) {
  const Json data = {{"rate", 3}};
  orva_core::RecordReader r("Probe", data);
  (void)r.get("rate", 0);
  // Adding an issue only records it; finish() raises what was gathered. The last argument, 3, is
  // what the issue shows as its input.
  r.add("rate", orva_core::value_error("rate must be even"), 3);
  try {
    r.finish();
    FAIL();
  } catch (const orva_core::ValidationError& e) {
    ASSERT_EQ(e.error_count(), 1U);
    EXPECT_EQ(e.title(), "Probe");
    // The message gains the prefix "Value error, ", while ctx.error keeps the bare text.
    EXPECT_EQ(e.errors()[0].to_json().dump(),
              R"({"type":"value_error","loc":["rate"],"msg":"Value error, rate must be even","input":3,)"
              R"("ctx":{"error":"rate must be even"}})");
  }
}

// ---- object handles ---------------------------------------------------------------------------------

class Processor : public orva_core::Object {
 public:
  static constexpr std::string_view kClassName = "Processor";
};
class SpeechProcessor final : public Processor {
 public:
  // The inherited kClassName is "Processor", so this class has to spell out its own name;
  // returning the constant would report the base instead.
  std::string_view class_name() const noexcept override { return "SpeechProcessor"; }
};
// Shares only Object with Processor, which makes it the wrong kind of object wherever a Processor
// is asked for.
class Formatter final : public orva_core::Object {
 public:
  static constexpr std::string_view kClassName = "Formatter";
  std::string_view class_name() const noexcept override { return kClassName; }
};

TEST(Kwargs, ObjectsAreFoundByTheirBaseAndNameTheirClass) {
  orva_core::Kwargs kw;
  auto speech = std::make_shared<SpeechProcessor>();
  kw.set_object("processor", speech);
  // An empty handle is stored as a plain null: it reads back through json() and is dumped as null,
  // unlike a held object, which json() refuses.
  kw.set_object("none", std::shared_ptr<Formatter>());
  EXPECT_EQ(kw.object<Processor>("processor"), speech);
  EXPECT_EQ(kw.object<orva_core::Object>("processor"), speech);
  // A lookup by an unrelated class gives null rather than an error. KwargsReader is stricter and
  // raises a TypeError for the same mismatch.
  EXPECT_EQ(kw.object<Formatter>("processor"), nullptr);
  EXPECT_TRUE(kw.json("none").is_null());
  EXPECT_EQ(kw.to_json().dump(), R"({"processor":"SpeechProcessor","none":null})");
  EXPECT_THROW((void)kw.json("processor"), orva_core::TypeError);
}

// A small class built from keyword options through its parameter list.
class Captioner final : public orva_core::Object {
 public:
  static constexpr std::string_view kClassName = "Captioner";
  // The last flag tells whether a parameter may be left out: processor is required, max_words and
  // labels are not. The entry for self is in neither accepted_names nor required_names, though its
  // flag is false too.
  static constexpr std::array<orva_core::Parameter, 4> kParameters{{
      {"self", orva_core::ParameterKind::positional_or_keyword, false},
      {"processor", orva_core::ParameterKind::positional_or_keyword, false},
      {"max_words", orva_core::ParameterKind::keyword_only, true},
      {"labels", orva_core::ParameterKind::keyword_only, true},
  }};
  std::shared_ptr<Processor> processor;
  int max_words = 40;
  std::vector<std::string> labels;

  std::string_view class_name() const noexcept override { return kClassName; }
  static std::shared_ptr<Captioner> from_kwargs(const orva_core::Kwargs& kwargs, bool forget_labels = false) {
    orva_core::KwargsReader r(kClassName, kParameters, kwargs);
    auto c = std::make_shared<Captioner>();
    c->processor = r.object<Processor>("processor");
    // The fallback is the new object's own member value, so the default of 40 is written in one
    // place only.
    c->max_words = r.get("max_words", c->max_words);
    // Skipping this read leaves a declared parameter unread, which finish() answers with a
    // std::logic_error. A parameter added to kParameters therefore needs a read here as well.
    if (!forget_labels) c->labels = r.get("labels", c->labels);
    r.finish();
    return c;
  }
};

TEST(KwargsReader, ReadsThroughTheParameterList) {
  orva_core::Kwargs kw{{"max_words", "12"}, {"labels", Json::array({"a", "b"})}};
  kw.set_object("processor", std::make_shared<SpeechProcessor>());
  const auto c = Captioner::from_kwargs(kw);
  EXPECT_EQ(c->processor->class_name(), "SpeechProcessor");
  EXPECT_EQ(c->max_words, 12);
  EXPECT_EQ(c->labels, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(orva_core::accepted_names(Captioner::kParameters),
            (std::vector<std::string_view>{"processor", "max_words", "labels"}));
  EXPECT_EQ(orva_core::required_names(Captioner::kParameters), (std::vector<std::string_view>{"processor"}));
}

TEST(KwargsReader, RefusesWhatTheListDoesNotAllow) {
  auto with = [](auto&& fill) {
    orva_core::Kwargs kw;
    fill(kw);
    return kw;
  };
  const auto expect_type_error = [](const orva_core::Kwargs& kw, const std::string& text) {
    try {
      (void)Captioner::from_kwargs(kw);
      ADD_FAILURE() << "no error for " << text;
    } catch (const orva_core::TypeError& e) {
      // The whole text has to match, so a change of wording in the reader's messages shows up
      // here.
      EXPECT_EQ(e.what(), text);
    }
  };
  expect_type_error({}, "Captioner() missing 1 required argument: 'processor'");
  expect_type_error(with([](auto& kw) {
                      // A null counts as given, which satisfies the required processor and lets
                      // the check reach the misspelt name. The later cases use it for the same
                      // reason.
                      kw.set("processor", nullptr);
                      kw.set("max_wrds", 3);
                    }),
                    "Captioner() got an unexpected keyword argument 'max_wrds'");
  expect_type_error(with([](auto& kw) { kw.set_object("processor", std::make_shared<Formatter>()); }),
                    "Captioner() argument 'processor' must be Processor, not Formatter");
  expect_type_error(with([](auto& kw) { kw.set("processor", "speech"); }),
                    "Captioner() argument 'processor' must be Processor, not str");
  expect_type_error(with([](auto& kw) {
                      kw.set("processor", nullptr);
                      // The reverse mismatch: an object handed to a parameter that takes a plain
                      // value.
                      kw.set_object("max_words", std::make_shared<Formatter>());
                    }),
                    "Captioner() argument 'max_words' must be a value, not Formatter");
  // Values are checked like record fields.
  EXPECT_EQ(issues_of([&] {
              (void)Captioner::from_kwargs(with([](auto& kw) {
                kw.set("processor", nullptr);
                kw.set("max_words", 2.5);
              }));
            }),
            std::vector<std::string>{R"(["max_words"]:int_from_float)"});
  // A class whose reader forgets a declared parameter fails on every call, not only when it is given.
  EXPECT_THROW((void)Captioner::from_kwargs(with([](auto& kw) { kw.set("processor", nullptr); }), true),
               std::logic_error);
}

}  // namespace
