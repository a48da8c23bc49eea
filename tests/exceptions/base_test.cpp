// The root constructor, reference ids, to_safe_dict, verbose and _from_message.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "orva_multimodal/exceptions.hpp"

namespace {

using orva_core::Json;
using namespace orva_multimodal::exceptions;

// A concrete class with two required placeholders, one optional one and literal braces.
class SampleError : public detail::ConcreteError<SampleError, MediaError, std::exception> {
 public:
  static constexpr std::string_view kClassName = "SampleError";
  static constexpr std::string_view kCode = "ORVA-MM-SAMPLE";
  static constexpr std::string_view kDefaultMessage = "{subject} failed: {reason}. {{literal}} {hint}";
  static constexpr MessageDefault kDefaults[] = {{"hint", "Try again."}};
  static constexpr MessageDefaults kOptionalMessageDefaults{kDefaults};
  explicit SampleError(ErrorInit init) : ConcreteError(detail::root, std::move(init)) {}
  using ConcreteError::ConcreteError;
};

// A class that sets neither a code nor a template.
class BareError : public detail::ConcreteError<BareError, ComponentError, std::exception> {
 public:
  static constexpr std::string_view kClassName = "BareError";
  static constexpr std::string_view kCode = "";
  static constexpr std::string_view kDefaultMessage = "";
  explicit BareError(ErrorInit init = {}) : ConcreteError(detail::root, std::move(init)) {}
};

template <class F>
std::string invalid_argument_text(F&& make) {
  try {
    make();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no std::invalid_argument>";
}

TEST(MultimodalError, FillsTheTemplateFromRequiredAndOptionalValues) {
  struct Case {
    const char* name;
    Json values;
    std::string expected;
  };
  const Case cases[] = {
      {"defaults the optional value",
       {{"subject", "Decoding"}, {"reason", "bad header"}},
       "Decoding failed: bad header. {literal} Try again."},
      {"optional null keeps the default",
       {{"subject", "A"}, {"reason", "b"}, {"hint", nullptr}},
       "A failed: b. {literal} Try again."},
      {"optional blank keeps the default",
       {{"subject", "A"}, {"reason", "b"}, {"hint", " \t\u3000"}},
       "A failed: b. {literal} Try again."},
      {"optional given replaces the default",
       {{"subject", "A"}, {"reason", "b"}, {"hint", "Retry."}},
       "A failed: b. {literal} Retry."},
      {"texts stay untrimmed, numbers in text form",
       {{"subject", "  A "}, {"reason", 3}, {"hint", 2.5}},
       "  A  failed: 3. {literal} 2.5"},
      {"unused names are ignored",
       {{"subject", "A"}, {"reason", "b"}, {"extra", "x"}},
       "A failed: b. {literal} Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SampleError({.message_values = c.values}).message(), c.expected);
  }
  EXPECT_EQ(BareError().message(), "Error details are unavailable.");
}

TEST(MultimodalError, RejectsMissingRequiredValuesWithPlainStandardErrors) {
  // None or blank: a value error naming the first missing value in the mapping's order.
  EXPECT_EQ(invalid_argument_text([] {
              SampleError({.message_values = {{"subject", "  "}, {"reason", nullptr}}});
            }),
            "subject must have a non-empty value.");
  EXPECT_EQ(invalid_argument_text([] {
              SampleError({.message_values = {{"reason", ""}, {"subject", "A"}}});
            }),
            "reason must have a non-empty value.");
  // A blank extra value that is not optional fails too.
  EXPECT_EQ(invalid_argument_text([] {
              SampleError({.message_values = {{"subject", "A"}, {"reason", "b"}, {"extra", nullptr}}});
            }),
            "extra must have a non-empty value.");
  // Not supplied at all: a key-lookup error naming the placeholder, not the value error.
  try {
    SampleError({.message_values = {{"subject", "A"}}});
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("reason"), std::string::npos);
  }
  EXPECT_THROW(SampleError({}), std::out_of_range);
}

TEST(MultimodalError, MessageOverrideSkipsTheTemplateAndItsValues) {
  EXPECT_EQ(SampleError({._message = "", .message_values = {{"subject", nullptr}}}).message(), "");
  EXPECT_EQ(SampleError({._message = "Composed.", .message_values = 5}).message(), "Composed.");
}

TEST(MultimodalError, MessagesAreValidUtf8SoEveryReadOutWorks) {
  // A label holding a file name's raw bytes (Latin-1 here) is shown with U+FFFD in their place.
  const MediaSourceNotFoundError e({.source_path = "caf\xE9.mp4"});
  EXPECT_EQ(e.message(),
            "We could not find caf\xEF\xBF\xBD.mp4. Check that it exists and is available to this application.");
  EXPECT_NO_THROW((void)e.to_safe_dict({.include_debug_info = true}).dump());
  EXPECT_EQ(e.debug_info["original_message"], e.message());
  EXPECT_EQ(ComponentConfigError::_from_message("bad \xC3").message(), "bad \xEF\xBF\xBD");
}

TEST(MultimodalError, ReferenceIdsAreFreshAndWellFormed) {
  const std::regex shape("ref_[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto e = MediaOperationFailedError();
    EXPECT_TRUE(std::regex_match(e.reference_id(), shape)) << e.reference_id();
    seen.insert(e.reference_id());
  }
  EXPECT_EQ(seen.size(), 50U);
  const auto a = ComponentConfigError::_from_message("x");
  const auto b = ComponentConfigError::_from_message("x");
  EXPECT_NE(a.reference_id(), b.reference_id());
}

TEST(MultimodalError, SafeDictHasCodeMessageReferenceAndDiagnosticsOnlyOnRequest) {
  const SampleError e({.debug_info = {{"stage", "decode"}, {"traceback", "frame 1\nframe 2"}, {"secret", "x"}},
                       .message_values = {{"subject", "A"}, {"reason", "b"}}});
  ASSERT_TRUE(e.debug_info.contains("traceback"));  // stored, but never shown
  const Json plain = e.to_safe_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : plain.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "reference_id"}));
  EXPECT_EQ(plain["code"], "ORVA-MM-SAMPLE");
  EXPECT_EQ(plain["message"], e.message());
  EXPECT_EQ(plain["reference_id"], e.reference_id());

  const Json full = e.to_safe_dict({.include_debug_info = true});
  ASSERT_EQ(full.size(), 4U);
  EXPECT_EQ(std::prev(full.end()).key(), "debug_info");
  EXPECT_FALSE(full["debug_info"].contains("traceback"));
  EXPECT_FALSE(full["debug_info"].contains("secret"));
  EXPECT_EQ(full["debug_info"]["stage"], "decode");
  EXPECT_EQ(full["debug_info"]["class_name"], "SampleError");
  EXPECT_TRUE(e.debug_info.contains("traceback"));  // reading changed nothing

  EXPECT_EQ(BareError().to_safe_dict()["code"], "ORVA-UNKNOWN");
}

TEST(MultimodalError, VerboseIsAHeaderLineThenTheSanitisedDiagnostics) {
  const SampleError e({.debug_info = {{"operation", "media_toolkit.process"}, {"traceback", "frames"}},
                       .message_values = {{"subject", "A"}, {"reason", "b"}}});
  const std::string expected = "SampleError [ORVA-MM-SAMPLE] (" + e.reference_id() +
                               "): A failed: b. {literal} Try again.\n"
                               "Debug Info:\n"
                               "  class_name: SampleError\n"
                               "  error_type: SampleError\n"
                               "  original_message: A failed: b. {literal} Try again.\n"
                               "  operation: media_toolkit.process\n"
                               "  stage: unknown\n"
                               "  modality: unknown\n"
                               "  source_kind: unknown";
  EXPECT_EQ(e.verbose(), expected);
  // The header shows the code as it is; only to_safe_dict substitutes ORVA-UNKNOWN.
  const BareError bare;
  EXPECT_EQ(bare.verbose().substr(0, bare.verbose().find('\n')),
            "BareError [] (" + bare.reference_id() + "): Error details are unavailable.");
}

TEST(MultimodalError, FromMessageUsesTheMessageWordForWordAndSkipsTheOwnConstructor) {
  const auto e = ComponentConfigError::_from_message("Caption model is not set. Pass model_id.",
                                                     {{"stage", "configure"}, {"component", "Captioner"}});
  static_assert(std::is_same_v<decltype(e), const ComponentConfigError>);
  EXPECT_EQ(e.message(), "Caption model is not set. Pass model_id.");
  EXPECT_STREQ(e.what(), "Caption model is not set. Pass model_id.");
  EXPECT_EQ(e.debug_info["stage"], "configure");
  EXPECT_EQ(e.debug_info["component"], "Captioner");  // the caller's, not added by the constructor
  EXPECT_FALSE(e.debug_info.contains("parameter"));
  EXPECT_EQ(MediaOperationTimeoutError::_from_message("").message(), "");
  EXPECT_EQ(MediaInputUnsupportedError::_from_message("x").to_safe_dict().size(), 3U);
}

}  // namespace
