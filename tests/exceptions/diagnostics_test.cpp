// The diagnostics sanitiser and the description of caught exceptions.
#include <gtest/gtest.h>

#include <boost/throw_exception.hpp>
#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"

namespace {

// An error of a sibling library that names no class of its own.
class PlainCoreError final : public orva_core::BaseError {
 public:
  // Passes the message alone to BaseError and gives no class name, so diagnostics built for this
  // error report "BaseError", as the context test below expects.
  explicit PlainCoreError(std::string message) : BaseError(std::move(message)) {}
  // Throwing *this copies the static type, which is enough because the class is final and no
  // derived part can be cut off.
  [[noreturn]] void raise() const override { throw *this; }
};

}  // namespace

namespace {

using orva_core::Json;
using namespace orva_multimodal::exceptions;

// The keys that sanitised diagnostics hold whatever the input was. The order matters, since the
// tests compare this list with the keys as they are iterated.
const std::vector<std::string> kAlwaysKeys = {"class_name", "error_type", "original_message", "operation",
                                              "stage",      "modality",   "source_kind"};

// Returns the keys in iteration order and does not sort them, so comparing two results checks the
// order of the fields too.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Fixes the class name and the public message, so "SampleError" and "Public message." in the
// expectations below mark the places where a fallback was used.
Json sanitise(const Json& supplied) {
  return safe_debug_info("SampleError", supplied, "Public message.");
}

TEST(SafeDebugInfo, UnusableInputGivesTheSevenAlwaysPresentKeys) {
  // Covers null, an empty object, and values that are not mappings at all. The array of numbers
  // belongs here because its elements are not key and value pairs.
  const Json inputs[] = {nullptr, Json::object(), "not a mapping", 42, Json::array({1, 2}), false};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.dump());
    const Json out = sanitise(input);
    // Compares the complete key list, so an extra key fails as well as a missing one.
    EXPECT_EQ(keys_of(out), kAlwaysKeys);
    EXPECT_EQ(out["class_name"], "SampleError");
    EXPECT_EQ(out["error_type"], "SampleError");
    EXPECT_EQ(out["original_message"], "Public message.");
    for (const char* key : {"operation", "stage", "modality", "source_kind"}) EXPECT_EQ(out[key], "unknown");
  }
  // A list of pairs is read like a mapping.
  EXPECT_EQ(sanitise(Json::array({Json::array({"stage", "probe"})}))["stage"], "probe");
}

TEST(SafeDebugInfo, KeepsOnlyKnownKeysAndAllowedValuesInOrder) {
  // The keys are supplied in a jumbled order and most carry a flaw: "Validate" has a capital,
  // "vlc" is not an accepted backend, "9lives" starts with a digit, and mime_type_source and
  // media_profiles_truncated lack the field they describe. A bad stage becomes "unknown" because
  // its key must be present, while bad optional fields vanish.
  const Json supplied = {{"media_profiles_truncated", true},
                         {"secret_token", "abc"},
                         {"mime_type_source", "detected"},
                         {"input_kind", "data_uri"},
                         {"backend", "vlc"},
                         {"source_kind", "bytes"},
                         {"modality", "image"},
                         {"stage", "Validate"},
                         {"operation", "media_toolkit.process"},
                         {"status_code", 404},
                         {"component", "Modality converter builder"},
                         {"parameter", "9lives"}};
  const Json before = supplied;
  const Json out = sanitise(supplied);
  EXPECT_EQ(supplied, before);
  const Json expected = {{"class_name", "SampleError"},
                         {"error_type", "SampleError"},
                         {"original_message", "Public message."},
                         {"operation", "media_toolkit.process"},
                         {"stage", "unknown"},
                         {"modality", "image"},
                         {"source_kind", "bytes"},
                         {"component", "Modality converter builder"},
                         {"status_code", 404}};
  EXPECT_EQ(out, expected);
  // Spells out the order check: the result follows the sanitiser's own field order, not the order
  // in which the caller supplied the keys.
  EXPECT_EQ(keys_of(out), keys_of(expected));
}

// A row supplies the fields under test and names the one key to look at, so a rejected value shows
// up as a missing key and not as a replacement.
struct FieldCase {
  const char* name;
  Json supplied;
  const char* key;
  Json expected;  // null: the key is left out
};

TEST(SafeDebugInfo, OptionalFieldsPassTheirKindAndRangeChecks) {
  // One more than the largest signed 64-bit value. It fits an unsigned integer, so a check that
  // converted it to a signed type first would see a negative number instead.
  const std::uint64_t too_big = 9223372036854775808ULL;
  // Limits are tested on both sides: status 100 and 599 pass while 99 and 600 fail, and a label of
  // 1 + 79 = 80 characters passes while 1 + 80 = 81 fails. A MIME type of 6 + 122 = 128 characters
  // is dropped here, not cut. Booleans are refused as numbers, and a size given as 12.0 is refused
  // although it is whole.
  const FieldCase cases[] = {
      {"status kept", {{"status_code", 404}}, "status_code", 404},
      {"status lower bound", {{"status_code", 100}}, "status_code", 100},
      {"status upper bound", {{"status_code", 599}}, "status_code", 599},
      {"status 99", {{"status_code", 99}}, "status_code", nullptr},
      {"status 600", {{"status_code", 600}}, "status_code", nullptr},
      {"status boolean", {{"status_code", true}}, "status_code", nullptr},
      {"status text", {{"status_code", "404"}}, "status_code", nullptr},
      {"size 0", {{"size_bytes", 0}}, "size_bytes", 0},
      {"size max", {{"size_bytes", 9223372036854775807LL}}, "size_bytes", 9223372036854775807LL},
      {"size negative", {{"size_bytes", -1}}, "size_bytes", nullptr},
      {"size above max", {{"size_bytes", too_big}}, "size_bytes", nullptr},
      {"size float", {{"size_bytes", 12.0}}, "size_bytes", nullptr},
      {"width 0", {{"width", 0}}, "width", nullptr},
      {"width max", {{"width", 100000}}, "width", 100000},
      {"width above", {{"width", 100001}}, "width", nullptr},
      {"channels 65", {{"channels", 65}}, "channels", nullptr},
      {"sample rate", {{"sample_rate_hz", 48000}}, "sample_rate_hz", 48000},
      {"fps integer becomes float", {{"fps", 30}}, "fps", 30.0},
      {"fps infinite", {{"fps", std::numeric_limits<double>::infinity()}}, "fps", nullptr},
      {"fps nan", {{"fps", std::nan("")}}, "fps", nullptr},
      {"fps boolean", {{"fps", true}}, "fps", nullptr},
      {"duration 0", {{"duration_seconds", 0.0}}, "duration_seconds", nullptr},
      {"duration max", {{"duration_seconds", 1000000000}}, "duration_seconds", 1000000000.0},
      {"codec kept", {{"video_codec", "h264"}}, "video_codec", "h264"},
      {"codec blank inside", {{"audio_codec", "aac lc"}}, "audio_codec", nullptr},
      {"codec 65", {{"container_format", std::string(65, 'a')}}, "container_format", nullptr},
      {"mime normalised", {{"mime_type", " IMAGE/PNG; charset=utf-8"}}, "mime_type", "image/png"},
      {"mime without slash", {{"mime_type", "image"}}, "mime_type", nullptr},
      {"mime 128", {{"mime_type", "image/" + std::string(122, 'p')}}, "mime_type", nullptr},
      {"mime source needs a mime", {{"mime_type_source", "detected"}}, "mime_type_source", nullptr},
      {"mime source kept",
       {{"mime_type", "image/png"}, {"mime_type_source", "declared"}},
       "mime_type_source",
       "declared"},
      {"label with digit first", {{"component", "1st"}}, "component", nullptr},
      {"label 81", {{"parameter", "p" + std::string(80, 'x')}}, "parameter", nullptr},
      {"label 80", {{"parameter", "p" + std::string(79, 'x')}}, "parameter", "p" + std::string(79, 'x')},
      {"backend kept", {{"backend", "ffmpeg"}}, "backend", "ffmpeg"},
      {"input kind kept", {{"input_kind", "google_drive_url"}}, "input_kind", "google_drive_url"},
      {"traceback blank", {{"traceback", " \n\t "}}, "traceback", nullptr},
      {"traceback kept", {{"traceback", "line 1\nline 2\n"}}, "traceback", "line 1\nline 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = sanitise(c.supplied);
    if (c.expected.is_null()) {
      // The whole result is printed on failure, because a missing or surplus key is easier to
      // explain next to its neighbours.
      EXPECT_FALSE(out.contains(c.key)) << out.dump();
    } else {
      // Fatal on purpose: the two lookups that follow read from a const object and need the key to
      // exist.
      ASSERT_TRUE(out.contains(c.key)) << out.dump();
      EXPECT_EQ(out[c.key], c.expected);
      // The type is compared as well as the value, so an fps of 30 that stayed an integer fails
      // the row that expects 30.0.
      EXPECT_EQ(out[c.key].type(), c.expected.type());
    }
  }
}

TEST(SafeDebugInfo, ErrorTypeAndOriginalMessage) {
  // A valid lower-level type without its text: the text is said to be omitted.
  Json out = sanitise({{"error_type", "TimeoutError"}});
  EXPECT_EQ(out["error_type"], "TimeoutError");
  EXPECT_EQ(out["original_message"], "Lower-level error text omitted for safety.");
  // A type that fails its pattern becomes the class name, and the public message stands in.
  out = sanitise({{"error_type", "Timeout Error"}});
  // The blank makes the type invalid. Once it is replaced by the class name there is no
  // lower-level error left to speak of, so the text is the public message and not the note about
  // omitted text.
  EXPECT_EQ(out["error_type"], "SampleError");
  EXPECT_EQ(out["original_message"], "Public message.");
  // A plain sentence is kept; an empty text stays empty.
  out = sanitise({{"error_type", "ValueError"}, {"original_message", "The header ended early."}});
  EXPECT_EQ(out["original_message"], "The header ended early.");
  // An empty string is a valid text and stays, whereas the number on the next line is no text at
  // all and gives way to the public message.
  EXPECT_EQ(sanitise({{"original_message", ""}})["original_message"], "");
  EXPECT_EQ(sanitise({{"original_message", 5}})["original_message"], "Public message.");
  // Longer than the limit: redaction cuts it, so the public message stands in.
  std::string long_text;
  while (long_text.size() < 2001) long_text += "word ";
  // The loop stops at 2005 characters, the first multiple of five that is not below 2001; the
  // resize then leaves the text exactly one over the limit.
  long_text.resize(2001);
  EXPECT_EQ(sanitise({{"original_message", long_text}})["original_message"], "Public message.");
  // A long class name is kept whole but cut in error_type.
  const std::string long_name(200, 'E');
  out = safe_debug_info(long_name, nullptr, "m");
  EXPECT_EQ(out["class_name"], long_name);
  // error_type is cut to 128 characters even when it is filled from the class name, so the two
  // fields can differ for a very long name.
  EXPECT_EQ(out["error_type"], long_name.substr(0, 128));
}

TEST(SafeDebugInfo, MediaProfilesAreBoundedAndCleaned) {
  Json ten = Json::array();
  // Ten profiles exceed the limit, and the extra "secret" key shows that the entries are filtered
  // by key just like the top level.
  for (int i = 0; i < 10; ++i) ten.push_back({{"item_index", i}, {"mime_type", "video/mp4"}, {"secret", "x"}});
  Json out = sanitise({{"media_profiles", ten}});
  ASSERT_EQ(out["media_profiles"].size(), 8U);
  // The caller gave no flag; dropping two of the ten profiles is what sets it to true.
  EXPECT_EQ(out["media_profiles_truncated"], true);
  // The last profile kept has index 7, so the first eight are taken in order, and its "secret" key
  // is gone.
  EXPECT_EQ(out["media_profiles"][7], Json({{"item_index", 7}, {"mime_type", "video/mp4"}}));

  const Json three = Json::array({{{"modality", "audio"}}, {{"size_bytes", 3}}, {{"fps", 25}}});
  // The flag must be a real boolean: the number 1 is ignored, and with three profiles nothing was
  // cut, so the result is false. A supplied true is kept on the next line, since the caller may
  // have shortened the list already.
  EXPECT_EQ(sanitise({{"media_profiles", three}, {"media_profiles_truncated", 1}})["media_profiles_truncated"], false);
  EXPECT_EQ(sanitise({{"media_profiles", three}, {"media_profiles_truncated", true}})["media_profiles_truncated"],
            true);
  // Values inside a profile get the same conversion as top-level ones, so the integer 25 becomes
  // 25.0.
  EXPECT_EQ(sanitise({{"media_profiles", three}})["media_profiles"][2], Json({{"fps", 25.0}}));

  // Eight unusable elements hide a valid ninth, whatever the truncation flag says.
  Json hidden = Json::array({1,
                             "x",
                             Json::object(),
                             {{"modality", "text"}},
                             {{"item_index", -1}},
                             nullptr,
                             {{"mime_type", "bad"}},
                             {{"width", 0}},
                             {{"modality", "audio"}}});
  // The limit of eight applies to positions in the input, before unusable entries are removed.
  // With nothing left from those eight, both the list and its flag disappear, even though the flag
  // was supplied as true.
  out = sanitise({{"media_profiles", hidden}, {"media_profiles_truncated", true}});
  EXPECT_FALSE(out.contains("media_profiles"));
  EXPECT_FALSE(out.contains("media_profiles_truncated"));
  // A single profile must still be wrapped in an array; a bare object is not read as a list of
  // one.
  EXPECT_FALSE(sanitise({{"media_profiles", {{"modality", "audio"}}}}).contains("media_profiles"));
}

TEST(SafeDebugInfo, HttpStatusAndMimeTypeHelpers) {
  EXPECT_TRUE(is_http_status(200));
  // A status has to be an integer: a boolean and a whole floating-point number are both refused,
  // as in the status_code rows above.
  EXPECT_FALSE(is_http_status(true));
  EXPECT_FALSE(is_http_status(200.0));
  // The leading character is a no-break space, which trimming must treat as a blank although it is
  // outside ASCII. The blank before the semicolon goes as well, together with the parameter.
  EXPECT_EQ(_safe_mime_type("\u00a0Video/MP4 ;codecs=avc1"), "video/mp4");
  EXPECT_EQ(_safe_mime_type(Json(3)), std::nullopt);
  EXPECT_EQ(_safe_mime_type(""), std::nullopt);
}

// Exception diagnostics

TEST(ExceptionDiagnostics, ForeignExceptionsGiveTheirTypeAndTextWithoutTraceback) {
  const Json d = safe_exception_diagnostics(std::runtime_error("The disk is full."));
  // The whole object is compared, so this also shows that no traceback key is added for a foreign
  // exception, and that the type is named without its namespace.
  EXPECT_EQ(d, Json({{"error_type", "runtime_error"}, {"original_message", "The disk is full."}}));
  // An exception without text is described by its type name, so the message field does not end up
  // empty.
  EXPECT_EQ(safe_exception_diagnostics(std::runtime_error(""))["original_message"], "runtime_error");
  // Anything can be thrown in C++, so an exception_ptr may hold an int that no std::exception
  // handler would match. It still gets a type name.
  EXPECT_EQ(safe_exception_diagnostics(std::make_exception_ptr(42))["error_type"], "int");
  EXPECT_EQ(safe_exception_diagnostics(std::make_exception_ptr(orva_core::TimeoutError()))["error_type"],
            "TimeoutError");
  // Boost's wrapper reads as the class it wraps.
  try {
    // Boost throws an object of its own wrapper class derived from std::length_error, so the name
    // of the dynamic type would be the wrapper's.
    boost::throw_exception(std::length_error("too long"));
  } catch (const std::exception& e) {
    EXPECT_EQ(orva_core::type_name(e), "length_error");
  }

  std::string long_text;
  while (long_text.size() < 2500) long_text += "word ";
  long_text.resize(2500);
  const std::string cut = safe_exception_diagnostics(std::runtime_error(long_text))["original_message"];
  // The mark is added after the 2000 characters kept, so the result is itself longer than 2000.
  // The sanitiser has to recognise a text already cut this way, or the check below would get the
  // public message, as the text of 2001 characters does in the test above.
  EXPECT_EQ(cut, long_text.substr(0, 2000) + "\u2026[TRUNCATED]");
  // The sanitiser keeps that text as it is: redacting it again changes nothing.
  EXPECT_EQ(safe_debug_info("E", {{"error_type", "runtime_error"}, {"original_message", cut}}, "m")["original_message"],
            cut);
}

TEST(ExceptionDiagnostics, TaxonomyErrorsCarryARenderedStackTraceEndingWithTheClassAndText) {
  auto cause = std::make_exception_ptr(std::runtime_error("socket closed"));
  MediaSourceReadError error({.source_path = "clip.mp4"});
  // The cause is attached after construction and before the error is described, because the
  // rendered trace has to include it.
  error.set_cause(cause);
  const Json d = safe_exception_diagnostics(error);
  EXPECT_EQ(d["error_type"], "MediaSourceReadError");
  EXPECT_EQ(d["original_message"], error.message());
  ASSERT_TRUE(d.contains("traceback"));
  const std::string tb = d["traceback"];
  // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
  // The cause comes first and the error that followed from it comes after.
  EXPECT_EQ(tb.rfind("runtime_error: socket closed\n\nThe above exception was the direct cause", 0), 0U) << tb;
  const std::string last_line = "MediaSourceReadError: " + error.message() + "\n";
  // Guards the subtraction below: the sizes are unsigned, so a trace shorter than its expected
  // last line would wrap round to a huge offset and make substr throw.
  ASSERT_GT(tb.size(), last_line.size());
  EXPECT_EQ(tb.substr(tb.size() - last_line.size()), last_line);
}

TEST(ExceptionDiagnostics, StackTracesNameNoLocalFolder) {
  // Resolves the link that Linux keeps to the running program, which gives the folder the test
  // binary sits in. That folder must not appear in a trace.
  const std::string binary_dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  const MediaSourceReadError caught({.source_path = "clip.mp4"});
  // The second way for a trace to travel: the description of one error is handed as diagnostics to
  // a new one, whose constructor sanitises it again.
  const MediaOperationFailedError raised({.task = "decoding", .debug_info = exception_debug_info(caught)});
  MediaOperationFailedError passed_on({.task = "decoding"});
  // The third way: adding context to an existing error, which renders a trace into its own
  // diagnostics.
  add_multimodal_debug_context(passed_on, {{"stage", "decode"}});
  const std::string traces[] = {safe_exception_diagnostics(caught)["traceback"], raised.debug_info["traceback"],
                                passed_on.debug_info["traceback"]};
  // Matches the numbered stack frames, for example " 3# ". Other lines of a trace, such as the
  // message, are skipped, since a slash there would not have to be a folder.
  const std::regex frame_line("^ *[0-9]+# ");
  for (const auto& trace : traces) {
    EXPECT_EQ(trace.find(binary_dir), std::string::npos) << trace;
    std::istringstream lines(trace);
    int frames = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!std::regex_search(line, frame_line)) continue;
      ++frames;
      // Binaries and libraries (the test program, libc) are named without their folders.
      EXPECT_EQ(line.find('/'), std::string::npos) << line;
    }
    // Without this check a trace holding no frames would pass, because the loop above would have
    // found nothing to compare.
    EXPECT_GT(frames, 0) << trace;
  }
}

TEST(ExceptionDiagnostics, SecretsInForeignTextsNeverReachTheDiagnostics) {
  // The text combines a sensitive header name with a token, so a leak can be found by searching
  // for the token itself.
  const std::runtime_error foreign("upstream refused Authorization: Bearer sk-live-4242");
  // The foreign text itself as the candidate: redaction would change it, so the public message stands in.
  const MediaOperationFailedError copied(
      {.task = "upload", .debug_info = {{"error_type", "runtime_error"}, {"original_message", foreign.what()}}});
  EXPECT_EQ(copied.debug_info["original_message"], copied.message());
  // Described by exception_debug_info, the text arrives redacted already and is kept in that form.
  const Json described = exception_debug_info(foreign, {{"stage", "provider_call"}});
  // Both words after the header name are masked, the scheme as well as the token, while the
  // harmless start of the sentence stays readable.
  EXPECT_EQ(described["original_message"], "upstream refused Authorization: [REDACTED] [REDACTED]");
  const MediaOperationFailedError raised({.task = "upload", .debug_info = described});
  // The sanitiser must leave text that is already masked unchanged. If a second pass altered it,
  // the public message would take its place and the useful part would be lost.
  EXPECT_EQ(raised.debug_info["original_message"], described["original_message"]);
  // Checks both errors in two places, the stored diagnostics and the verbose text, because a token
  // could be missing from one and still show in the other.
  for (const auto* e : {&copied, &raised}) {
    EXPECT_EQ(e->debug_info.dump().find("sk-live-4242"), std::string::npos);
    EXPECT_EQ(e->verbose().find("sk-live-4242"), std::string::npos);
  }

  // A validation issue at a sensitive field name masks the rest of the summary.
  const orva_core::ValidationError invalid("Caption", {{.loc = {"prompt"}, .type = "string_type", .msg = "m"}});
  // The issue type "string_type" would normally follow the location. It is masked because
  // "prompt:" looks like a sensitive field followed by its value.
  EXPECT_EQ(safe_exception_diagnostics(invalid)["original_message"], "Validation issues: prompt: [REDACTED]");
  const ComponentConfigError config({.component = "Captioner",
                                     .parameter = "prompt",
                                     .next_step = "Pass the prompt as text.",
                                     .debug_info = exception_debug_info(invalid)});
  EXPECT_EQ(config.debug_info["original_message"], "Validation issues: prompt: [REDACTED]");
}

// Builds the error from the issues alone. The fixed title "Config" does not appear in any expected
// summary.
orva_core::ValidationError validation_error(std::vector<orva_core::ValidationIssue> issues) {
  return orva_core::ValidationError("Config", std::move(issues));
}

// Summaries use the location and the type of an issue. The message is left out, and so is the
// rejected input, which the first row shows with an input of "secret".
TEST(ExceptionDiagnostics, ValidationErrorsAreSummarisedByLocationAndType) {
  struct Case {
    const char* name;
    std::vector<orva_core::ValidationIssue> issues;
    std::string expected;
  };
  // Whole numbers in a location become indexes such as [0], while names are joined with dots. Five
  // issues at most are spelled out, so seven give five plus "2 additional". An issue whose type
  // cannot be shown counts as omitted and does not use up a place, and if none can be shown the
  // text says that details are unavailable.
  const Case cases[] = {
      {"two missing fields",
       {{.loc = {"windows", 0, "start"}, .type = "missing", .msg = "Field required", .input = "secret"},
        {.loc = {"fps"}, .type = "missing", .msg = "m"}},
       "Validation issues: windows[0].start: missing; fps: missing"},
      {"position first",
       {{.loc = {0, "name"}, .type = "string_type", .msg = "m"}},
       "Validation issues: [0].name: string_type"},
      {"empty location",
       {{.loc = Json::array(), .type = "value_error", .msg = "m"}},
       "Validation issues: input: value_error"},
      {"odd parts are skipped",
       {{.loc = {"body", -1, 2147483648LL, true, "has space", "x"}, .type = "missing", .msg = "m"}},
       "Validation issues: body.x: missing"},
      {"seven issues", std::vector<orva_core::ValidationIssue>(7, {.loc = {"a"}, .type = "missing", .msg = "m"}),
       "Validation issues: a: missing; a: missing; a: missing; a: missing; a: missing; 2 additional issue(s) "
       "omitted"},
      {"undescribable type",
       {{.loc = {"a"}, .type = "Missing", .msg = "m"}},
       "Validation issues: details unavailable; 1 additional issue(s) omitted"},
      {"type with a blank",
       {{.loc = {"a"}, .type = "bad type", .msg = "m"}, {.loc = {"b"}, .type = "missing", .msg = "m"}},
       "Validation issues: b: missing; 1 additional issue(s) omitted"},
      {"no issues", {}, "Validation issues: details unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json d = safe_exception_diagnostics(validation_error(c.issues));
    EXPECT_EQ(d["error_type"], "ValidationError");
    EXPECT_EQ(d["original_message"], c.expected);
    // A validation error comes from the sibling library and is not a taxonomy error, and its
    // description carries no stack trace.
    EXPECT_FALSE(d.contains("traceback"));
  }
}

TEST(ExceptionDebugInfo, ContextIsSetOverTheDescription) {
  // The context names an error_type as well, so the clash with the described "runtime_error" shows
  // which side wins. The message is not in the context and stays "boom".
  const Json d = exception_debug_info(std::runtime_error("boom"),
                                      {{"stage", "decode"}, {"error_type", "ProviderError"}, {"size_bytes", 5}});
  EXPECT_EQ(
      d, Json({{"error_type", "ProviderError"}, {"original_message", "boom"}, {"stage", "decode"}, {"size_bytes", 5}}));
  // Handed to a new error, it is sanitised there.
  const MediaSourceReadTimeoutError e({.source_path = "clip.mp4", .debug_info = d});
  EXPECT_EQ(e.debug_info["error_type"], "ProviderError");
  EXPECT_EQ(e.debug_info["original_message"], "boom");
  EXPECT_EQ(e.debug_info["stage"], "decode");
}

TEST(AddMultimodalDebugContext, RebuildsTheDiagnosticsAndKeepsTheError) {
  MediaOperationFailedError e({.task = "frame sampling"});
  // Writes raw diagnostics straight into the public member, past the constructor's sanitising, so
  // that the next call has something to clean up.
  e.debug_info = {{"operation", "media_toolkit.process"}, {"unknown_key", "x"}, {"error_type", "OldType"}};
  // Copies are taken before the call, so the later comparisons would notice a changed reference or
  // message.
  const std::string ref = e.reference_id();
  const std::string message = e.message();
  add_multimodal_debug_context(e, {{"stage", "process"}, {"modality", "video"}});
  EXPECT_EQ(e.debug_info["operation"], "media_toolkit.process");
  EXPECT_EQ(e.debug_info["stage"], "process");
  EXPECT_EQ(e.debug_info["modality"], "video");
  // The old entries are sanitised again together with the new context: the known operation
  // survives and the unknown key is removed.
  EXPECT_FALSE(e.debug_info.contains("unknown_key"));
  // The stale "OldType" does not survive, because the error is described afresh and its own type
  // replaces the stored one.
  EXPECT_EQ(e.debug_info["error_type"], "MediaOperationFailedError");
  EXPECT_EQ(e.debug_info["original_message"], message);
  EXPECT_TRUE(e.debug_info.contains("traceback"));
  EXPECT_EQ(e.reference_id(), ref);
  EXPECT_EQ(e.message(), message);
  // The trace stays in debug_info for internal use but is held back from the dictionary, even when
  // diagnostics are asked for.
  EXPECT_FALSE(e.to_safe_dict({.include_debug_info = true})["debug_info"].contains("traceback"));

  // A sibling library's error without diagnostics gains the seven keys plus what passes.
  PlainCoreError sibling("Provider refused the request.");
  // Null stands for an error that has no diagnostics yet; the call must build them from nothing
  // and not fail on a missing object.
  sibling.debug_info = nullptr;
  add_multimodal_debug_context(sibling, {{"operation", "modality_converter.convert"}, {"backend", "vlc"}});
  // PlainCoreError never passes its name on, so the name of the base class is what the diagnostics
  // can report.
  EXPECT_EQ(sibling.debug_info["class_name"], "BaseError");
  EXPECT_EQ(sibling.debug_info["operation"], "modality_converter.convert");
  EXPECT_EQ(sibling.debug_info["original_message"], "Provider refused the request.");
  EXPECT_FALSE(sibling.debug_info.contains("backend"));
  for (const auto& key : kAlwaysKeys) EXPECT_TRUE(sibling.debug_info.contains(key)) << key;
}

}  // namespace

namespace {

// Builds errors in parallel to check that normalising, sanitising and creating reference ids give
// correct results when several threads run them together.
TEST(SafeDebugInfo, ErrorsCanBeBuiltOnManyThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Both vectors get their full size before a thread starts, and a thread writes just to the slots
  // of its own index. No element moves and none is shared, so no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop variable changes while earlier threads are
    // still running.
    threads.emplace_back([t, &ids, &good] {
      for (int i = 0; i < kPerThread; ++i) {
        const MediaInputUnsupportedError e({.mime_type = "Video/MP4",
                                            .supported_mime_types = {"image/"},
                                            .debug_info = {{"stage", "sniff"}, {"component", "Loader"}}});
        ids[t].push_back(e.reference_id());
        // Adds 1 when all three fields are right, so a thread without errors ends at 200. Counting
        // here keeps the test assertions on the main thread.
        good[t] += e.debug_info["mime_type"] == "video/mp4" && e.debug_info["component"] == "Loader" &&
                   e.supported_mime_types() == std::vector<std::string>{"image/*"};
      }
    });
  }
  // Joining comes before the results are read; it makes the threads' writes visible here, and a
  // std::thread destroyed while still joinable would end the program.
  for (auto& th : threads) th.join();
  std::set<std::string> unique;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(good[t], kPerThread);
    unique.insert(ids[t].begin(), ids[t].end());
  }
  // A set drops duplicates, so 4 * 200 = 800 entries prove that no reference id was issued twice,
  // within a thread or across threads.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
