// The eighteen concrete classes: codes, families, standard kinds, messages and their own rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "orva_multimodal/exceptions.hpp"

namespace {

using orva_core::Json;
using namespace orva_multimodal::exceptions;

// The family a row must be catchable as. The table test compares each family handler's result with
// this value, so a media row has to be caught as MediaError and also has to slip past
// MediaOperationError and ComponentError. A class that inherited from two families would therefore
// fail.
enum class Family { media, operation, component };
// The standard or orva_core exception type that an ordinary handler should also match. The value
// none expects both std::invalid_argument and std::runtime_error handlers to miss. The value os
// stands for an OSError that is not a timeout, a missing file or a permission error, while those
// three kinds count as OSError as well.
enum class Kind { value, runtime, timeout, not_found, permission, os, none };

// Answers by really throwing the error and letting a handler for T decide, so the result is what a
// caller's catch clause would see. That is stricter than looking at the class hierarchy, because a
// handler matches a base class only when that base is public and unambiguous.
template <class T>
bool caught_as(const MultimodalError& e) {
  try {
    // raise() throws the error with its concrete type. Writing "throw e" here would copy just the
    // static type MultimodalError and cut off the family and standard bases that this helper has
    // to detect.
    e.raise();
  } catch (const T&) {
    return true;
  } catch (...) {
  }
  // Reached when the error went past the T handler into the catch-all, and also if raise() came
  // back without throwing. Both count as not caught.
  return false;
}

// One row of the table. The name, code and message are views that own no text, so they must refer
// to storage that outlives the table; the string literals used below do.
struct ClassCase {
  std::string_view name;
  // A factory rather than a finished error, so rows for unrelated option types share one signature
  // and a test gets a fresh instance through the common base pointer.
  std::function<std::unique_ptr<MultimodalError>()> make;
  std::string_view code;
  Family family;
  Kind kind;
  std::string_view message;
};

// T is named by the caller and O is deduced from the argument, which is why a row must spell out
// its option type: a bare braced list would give the compiler nothing to deduce O from.
template <class T, class O>
std::function<std::unique_ptr<MultimodalError>()> make(O options) {
  // The options are captured by value because the temporary in the row is gone once the table is
  // built. The captured copy is const inside the lambda, so repeated calls start from the same
  // options.
  return [options] { return std::make_unique<T>(options); };
}

// The table is a function-local static, built on the first call and kept until the program ends,
// so the returned reference and the views inside the rows stay valid.
const std::vector<ClassCase>& class_cases() {
  // Some rows leave options blank to pin the default wording: a task of three blanks still reads
  // "The media operation result", and empty SourceErrorOptions read "the media source". The other
  // rows fill the option in and show where it lands in the sentence.
  static const std::vector<ClassCase> cases = {
      {"ComponentConfigError",
       make<ComponentConfigError>(ConfigErrorOptions{.component = "Audio transcription",
                                                     .parameter = "model_name",
                                                     .next_step = "Configure a supported model name and try again."}),
       "ORVA-MM-INVALID-CONFIG", Family::component, Kind::value,
       "Audio transcription needs a valid model_name. Configure a supported model name and try again."},
      {"ComponentModelError",
       make<ComponentModelError>(ComponentModelOptions{.model = "whisper-small", .failure = "lock"}),
       "ORVA-MM-COMPONENT-MODEL", Family::component, Kind::runtime,
       "The whisper-small model could not be prepared: the model cache remained locked. Wait for the other download "
       "to finish, then retry."},
      {"MediaBackendUnavailableError",
       make<MediaBackendUnavailableError>(BackendUnavailableOptions{.backend = "GStreamer"}),
       "ORVA-MM-BACKEND-UNAVAILABLE", Family::component, Kind::runtime,
       "The selected GStreamer backend is unavailable. Check that it is installed, or select another backend."},
      {"ComponentUnexpectedError",
       make<ComponentUnexpectedError>(UnexpectedErrorOptions{.error_type = "RuntimeError", .detail = "setup stopped"}),
       "ORVA-MM-COMPONENT-UNKNOWN", Family::component, Kind::none,
       "The multimodal component failed with RuntimeError: setup stopped. Check component configuration and "
       "installation, then contact the application owner if it persists."},
      {"MediaInputInvalidError",
       make<MediaInputInvalidError>(InputInvalidOptions{.valid_input = "Provide media bytes or an HTTP URL."}),
       "ORVA-MM-MEDIA-INVALID-INPUT", Family::media, Kind::value,
       "No media could be loaded from the supplied input. Provide media bytes or an HTTP URL."},
      {"MediaInputUnsupportedError",
       make<MediaInputUnsupportedError>(
           InputUnsupportedOptions{.mime_type = "image/png", .supported_mime_types = {"video/mp4"}}),
       "ORVA-MM-MEDIA-UNSUPPORTED-INPUT", Family::media, Kind::value,
       "The input is valid, but this operation does not support media type (MIME type image/png). Use one of these "
       "media types: video/mp4."},
      {"MediaProfilingError", make<MediaProfilingError>(ErrorInit{.debug_info = {{"size_bytes", 10}}}),
       "ORVA-MM-MEDIA-PROFILE-FAILED", Family::media, Kind::value,
       "We could not identify a media format from the supplied bytes. Provide the bytes of a supported media file or "
       "try a different file."},
      {"MediaTrackMissingError", make<MediaTrackMissingError>(TrackMissingOptions{.track = "video"}),
       "ORVA-MM-MEDIA-TRACK-MISSING", Family::media, Kind::value,
       "This media has no readable video track. Provide media with a readable video track or choose an operation "
       "that does not require one."},
      {"MediaSourceNotFoundError", make<MediaSourceNotFoundError>(SourceErrorOptions{}), "ORVA-MM-SOURCE-NOT-FOUND",
       Family::media, Kind::not_found,
       "We could not find the media source. Check that it exists and is available to this application."},
      {"MediaSourceAccessDeniedError",
       make<MediaSourceAccessDeniedError>(SourceErrorOptions{.source_path = "clip.mp4"}),
       "ORVA-MM-SOURCE-ACCESS-DENIED", Family::media, Kind::permission,
       "We could not access clip.mp4. Check the application's permissions."},
      {"MediaSourceReadTimeoutError", make<MediaSourceReadTimeoutError>(SourceErrorOptions{.source_path = "clip.mp4"}),
       "ORVA-MM-SOURCE-READ-TIMEOUT", Family::media, Kind::timeout,
       "Reading clip.mp4 timed out. Retry later if repeating the read is safe."},
      {"MediaSourceReadError", make<MediaSourceReadError>(SourceErrorOptions{.source_path = "clip.mp4"}),
       "ORVA-MM-SOURCE-READ-FAILED", Family::media, Kind::os,
       "We could not read clip.mp4. Check the source address, credentials, and connection, then try again."},
      {"MediaUnexpectedError",
       make<MediaUnexpectedError>(
           UnexpectedErrorOptions{.error_type = "ValueError", .detail = "header unreadable", .component = "decoder"}),
       "ORVA-MM-MEDIA-UNKNOWN", Family::media, Kind::none,
       "The media input failed with ValueError: header unreadable. Check the media input and processing options. If "
       "the issue persists, contact the application owner."},
      {"MediaOperationFailedError", make<MediaOperationFailedError>(OperationFailedOptions{}),
       "ORVA-MM-OPERATION-FAILED", Family::operation, Kind::runtime,
       "The media operation failed: the cause is unknown. Check the media input and processing options, then try "
       "again."},
      {"MediaResultOperationError",
       make<MediaResultOperationError>(ResultOperationOptions{.task = "   ", .next_step = "Retry."}),
       "ORVA-MM-OPERATION-INVALID-RESULT", Family::operation, Kind::value,
       "The media operation result is missing or has an unexpected format. Retry."},
      {"MediaOperationConfigError",
       make<MediaOperationConfigError>(ConfigErrorOptions{
           .component = "Frame sampling", .parameter = "target_fps", .next_step = "Pass a positive target_fps."}),
       "ORVA-MM-OPERATION-INVALID-CONFIG", Family::operation, Kind::value,
       "Frame sampling requires target_fps. Pass a positive target_fps."},
      {"MediaOperationTimeoutError",
       make<MediaOperationTimeoutError>(OperationTimeoutOptions{
           .task = "audio extraction", .reason = "the pipeline did not finish", .next_step = "Try a shorter file."}),
       "ORVA-MM-OPERATION-TIMEOUT", Family::operation, Kind::timeout,
       "The audio extraction operation failed due to timeout: the pipeline did not finish. Try a shorter file."},
      {"MediaUnexpectedOperationError",
       make<MediaUnexpectedOperationError>(
           UnexpectedErrorOptions{.error_type = "RuntimeError", .detail = "decoder stopped"}),
       "ORVA-MM-OPERATION-UNKNOWN", Family::operation, Kind::none,
       "The media operation failed with RuntimeError: decoder stopped. Check the media input and processing options. "
       "If the issue persists, contact the application owner."},
  };
  return cases;
}

// Walks the table and checks four things for a row: its identity and code, its family, its
// standard kind, and the text seen through a plain std::exception handler.
TEST(ConcreteClasses, CodesFamiliesKindsAndMessages) {
  // A fatal check on the count, so that a row added or lost in the table is noticed instead of
  // silently changing what the loop covers.
  ASSERT_EQ(class_cases().size(), 18U);
  for (const auto& c : class_cases()) {
    // Adds the class name to any failure in this pass; without it a failed comparison would not
    // tell which row it came from.
    SCOPED_TRACE(std::string(c.name));
    const auto e = c.make();
    EXPECT_EQ(e->class_name(), c.name);
    EXPECT_EQ(e->code(), c.code);
    // The code must be the same in the dictionary form as in the accessor.
    EXPECT_EQ(e->to_safe_dict()["code"], c.code);
    EXPECT_EQ(e->message(), c.message);
    EXPECT_EQ(e->debug_info["class_name"], std::string(c.name));

    EXPECT_TRUE(caught_as<MultimodalError>(*e));
    EXPECT_TRUE(caught_as<orva_core::BaseError>(*e));
    EXPECT_TRUE(caught_as<std::exception>(*e));
    // Comparing with the expected boolean checks misses as well as hits. For a row with
    // Family::operation the first and third handlers must return false and the second must return
    // true.
    EXPECT_EQ(caught_as<MediaError>(*e), c.family == Family::media);
    EXPECT_EQ(caught_as<MediaOperationError>(*e), c.family == Family::operation);
    EXPECT_EQ(caught_as<ComponentError>(*e), c.family == Family::component);

    // std::invalid_argument derives from std::logic_error, so a value row is expected to miss the
    // std::runtime_error handler below. An error that reached both would be ambiguous for callers
    // that treat misuse and run-time failure differently.
    EXPECT_EQ(caught_as<std::invalid_argument>(*e), c.kind == Kind::value);
    // The operating-system kinds share OSError and std::system_error as bases. A timeout row is
    // thus expected to match TimeoutError, OSError, std::system_error and std::runtime_error, but
    // not FileNotFoundError or PermissionError.
    const bool os_kind =
        c.kind == Kind::timeout || c.kind == Kind::not_found || c.kind == Kind::permission || c.kind == Kind::os;
    // std::system_error is itself a std::runtime_error, so the operating-system kinds count as runtime too.
    EXPECT_EQ(caught_as<std::runtime_error>(*e), c.kind == Kind::runtime || os_kind);
    EXPECT_EQ(caught_as<orva_core::TimeoutError>(*e), c.kind == Kind::timeout);
    EXPECT_EQ(caught_as<orva_core::FileNotFoundError>(*e), c.kind == Kind::not_found);
    EXPECT_EQ(caught_as<orva_core::PermissionError>(*e), c.kind == Kind::permission);
    EXPECT_EQ(caught_as<orva_core::OSError>(*e), os_kind);
    EXPECT_EQ(caught_as<std::system_error>(*e), os_kind);

    // Through any handler, what() is the public message.
    try {
      // If raise() returned without throwing, nothing would be compared here, but the
      // MultimodalError check above would already have failed for that row.
      e->raise();
    } catch (const std::exception& caught) {
      // The text is compared inside the handler because what() points into the exception object,
      // which may be destroyed when the handler ends.
      EXPECT_EQ(std::string_view(caught.what()), c.message);
    }
  }
}

// Two unrelated code() accessors meet in this class: the taxonomy's text code and the
// std::error_code of std::system_error. The test checks that neither replaces the other.
TEST(ConcreteClasses, SourceTimeoutCarriesTheTimedOutCode) {
  const MediaSourceReadTimeoutError e({.source_path = "clip.mp4"});
  // The reference selects the std::system_error view, so code() on it returns the std::error_code
  // and not the taxonomy's text.
  const std::system_error& as_system = e;
  // Two std::error_code values are equal only if both number and category agree, so the error must
  // use the generic category that std::make_error_code gives, not a system-specific one.
  EXPECT_EQ(as_system.code(), std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(e.code(), "ORVA-MM-SOURCE-READ-TIMEOUT");
}

// Component set-up errors

TEST(ComponentConfigError, NamesTheFirstMissingValueAndReplacesCallerDiagnostics) {
  // Two blanks count as a missing value, so the constructor throws before an error object exists.
  // FAIL() leaves the test at once if it does not throw.
  try {
    ComponentConfigError({.component = "Audio", .parameter = "model", .next_step = "  "});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "next_step must have a non-empty value.");
  }
  // With all three values missing, the component is the one reported, which fixes it as the first
  // value checked.
  try {
    ComponentConfigError({});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "component must have a non-empty value.");
  }
  // The caller's diagnostics clash with the options on component and parameter, where the options
  // win. The stage has no option to clash with and is kept.
  const Json caller = {{"component", "Other"}, {"parameter", "other"}, {"stage", "configure"}};
  const ComponentConfigError e(
      {.component = "Audio transcription", .parameter = "model_name", .next_step = "Fix it.", .debug_info = caller});
  EXPECT_EQ(e.debug_info["component"], "Audio transcription");
  EXPECT_EQ(e.debug_info["parameter"], "model_name");
  EXPECT_EQ(e.debug_info["stage"], "configure");
  // The constructor replaced values in its own copy; a diagnostics object reused by the caller for
  // several errors must not pick up changes from one of them.
  EXPECT_EQ(caller["component"], "Other");
}

TEST(ComponentModelError, ChecksTheModelThenTheFailureAndSetsItsDiagnostics) {
  // The model name shows the punctuation an identifier may hold: dots, underscores and hyphens.
  // The supplied stage "decode" is there to be overridden, since this class sets both component
  // and stage itself.
  const ComponentModelError e(
      {.model = "org.model_v2-base", .failure = "integrity", .debug_info = {{"stage", "decode"}}});
  EXPECT_EQ(e.message(),
            "The org.model_v2-base model could not be prepared: its weights failed integrity verification. Retry the "
            "download; if it repeats, ask the application owner to verify the model artifact.");
  EXPECT_EQ(e.debug_info["component"], "model weights");
  EXPECT_EQ(e.debug_info["stage"], "configure");

  const std::string bad_model = "model must be a safe identifier of at most 64 characters.";
  const std::string bad_failure = "failure must identify a supported model preparation failure.";
  struct Case {
    std::string model;
    std::string failure;
    std::string expected;
  };
  // The first row is wrong in both values and expects the model text, which proves the model is
  // checked first. A name of 64 characters passes that check while 65 fails, so the row with 64
  // goes on to report its unknown failure. A slash, a blank or an empty name is refused too.
  const Case cases[] = {{std::string(65, 'm'), "timeout", bad_model},
                        {"", "lock", bad_model},
                        {"org/model", "lock", bad_model},
                        {"my model", "lock", bad_model},
                        {std::string(64, 'm'), "Download", bad_failure},
                        {"m", "timeout", bad_failure}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " / " + c.failure);
    try {
      ComponentModelError({.model = c.model, .failure = c.failure});
      // FAIL() returns from the whole test, so the remaining rows are not tried after this kind of
      // failure.
      FAIL();
    } catch (const std::runtime_error&) {
      // A finished ComponentModelError is a std::runtime_error. Bad options must show up as
      // std::invalid_argument instead, or a handler meant for failed model preparation would
      // swallow a programming mistake.
      FAIL() << "a runtime handler must not see the construction failure";
    } catch (const std::invalid_argument& err) {
      // One side is a std::string, so this compares the characters. With two plain C strings
      // EXPECT_EQ would compare addresses, which is why other tests here use EXPECT_STREQ.
      EXPECT_EQ(err.what(), c.expected);
    }
  }
}

// Hands its own table to the base constructor, where it replaces the built-in failure categories
// and does not extend them.
class SmallModelError : public ComponentModelError {
 public:
  // An entry holds the failure name, the cause placed after the colon, and the guidance that ends
  // the message. The table has to be static: a base constructor runs before non-static members are
  // initialised, so an ordinary member could not be read there.
  static constexpr ModelFailure kOwn[] = {{"quota", "its quota ran out", "Wait a day."}};
  explicit SmallModelError(ComponentModelOptions options) : ComponentModelError(std::move(options), kOwn) {}
};

TEST(ComponentModelError, ASubclassSuppliesItsOwnFailureCategories) {
  EXPECT_EQ(SmallModelError({.model = "m", .failure = "quota"}).message(),
            "The m model could not be prepared: its quota ran out. Wait a day.");
  // The "lock" failure is accepted by ComponentModelError in the class table, so its refusal here
  // shows that the base categories are no longer consulted.
  EXPECT_THROW(SmallModelError({.model = "m", .failure = "lock"}), std::invalid_argument);
}

// This class has a default for both options, so blank input changes the wording and is not treated
// as misuse, unlike in ComponentConfigError.
TEST(MediaBackendUnavailableError, BlankValuesFallBackToDefaults) {
  EXPECT_EQ(MediaBackendUnavailableError().message(),
            "The selected media backend is unavailable. Check that it is installed, or select another backend.");
  // The two options fall back separately: a blank backend takes the default name while the given
  // guidance is still used.
  EXPECT_EQ(MediaBackendUnavailableError({.backend = " ", .next_step = "Install gst-plugins-good."}).message(),
            "The selected media backend is unavailable. Install gst-plugins-good.");
  // Here the backend comes from the caller's diagnostics, not from the option. It stays in
  // debug_info, and the class adds no component of its own.
  const Json caller = {{"backend", "gstreamer"}, {"stage", "configure"}};
  const MediaBackendUnavailableError e({.debug_info = caller});
  EXPECT_EQ(e.debug_info["backend"], "gstreamer");
  EXPECT_FALSE(e.debug_info.contains("component"));
}

// Media input errors

TEST(MediaInputUnsupportedError, NormalisesTypesAndFormsForTheMessageAndDiagnostics) {
  const MediaInputUnsupportedError both({.mime_type = " IMAGE/PNG; charset=binary",
                                         .supported_mime_types = {"video/", "audio/*", "audio/*"},
                                         .input_kind = "url",
                                         .supported_input_kinds = {"HTTP URL", "path", "s3-uri", "Path"},
                                         .debug_info = {{"mime_type", "text/plain"}, {"stage", "validate"}}});
  EXPECT_EQ(both.message(),
            "The input is valid, but this operation does not support media type (MIME type image/png) and url input "
            "form. Use one of these media types: audio/*, video/*. Use one of these input forms: http url, path.");
  EXPECT_EQ(both.supported_mime_types(), (std::vector<std::string>{"audio/*", "video/*"}));
  // The accessor returns the underscore form "http_url", while the message shows the same entry
  // with a blank as "http url".
  EXPECT_EQ(both.supported_input_kinds(), (std::vector<std::string>{"http_url", "path"}));
  // The type being reported replaces the "text/plain" in the caller's diagnostics, so message and
  // diagnostics cannot disagree.
  EXPECT_EQ(both.debug_info["mime_type"], "image/png");
  EXPECT_EQ(both.debug_info["input_kind"], "url");
  EXPECT_EQ(both.debug_info["stage"], "validate");

  const Json dict = both.to_safe_dict({.include_debug_info = true});
  std::vector<std::string> keys;
  // The expected keys are not in alphabetical order, so this comparison also depends on Json
  // yielding them in the order they were inserted.
  for (const auto& [k, v] : dict.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "reference_id", "debug_info", "supported_mime_types",
                                            "supported_input_kinds"}));
  EXPECT_EQ(dict["supported_input_kinds"], Json({"http_url", "path"}));
}

TEST(MediaInputUnsupportedError, AllowListsAreCleanedBoundedAndSorted) {
  const MediaInputUnsupportedError e({.mime_type = "text/plain",
                                      .supported_mime_types = {"video/", "audio/*", "audio/*", "not a type", "*/*",
                                                               "Audio/MPEG; q=1", "image/*/x", "video/*"}});
  EXPECT_EQ(e.supported_mime_types(), (std::vector<std::string>{"*/*", "audio/*", "audio/mpeg", "video/*"}));

  std::vector<std::string> forty;
  // Starting at 100 gives all forty names three digits, so text order equals number order and the
  // last name kept can be predicted.
  for (int i = 0; i < 40; ++i) forty.push_back("video/x" + std::to_string(100 + i));
  const MediaInputUnsupportedError bounded({.mime_type = "image/png", .supported_mime_types = forty});
  EXPECT_EQ(bounded.supported_mime_types().size(), 32U);
  // Of x100 to x139 the first 32 survive, so the last is 100 + 31 = 131.
  EXPECT_EQ(bounded.supported_mime_types().back(), "video/x131");

  // This type has 6 + 200 = 206 characters and is cut to 127, with no mark to show the cut. The
  // message and the diagnostics must carry the same shortened text.
  const std::string long_type = "video/" + std::string(200, 'a');
  const MediaInputUnsupportedError cut({.mime_type = long_type});
  EXPECT_NE(cut.message().find("(MIME type " + long_type.substr(0, 127) + ")"), std::string::npos);
  EXPECT_EQ(cut.debug_info["mime_type"], long_type.substr(0, 127));
}

TEST(MediaInputUnsupportedError, GuidanceWithoutAllowListsAndSingleForms) {
  // Blanks and capitals in a form are accepted. With no list of accepted forms, the guidance falls
  // back to a general sentence.
  const MediaInputUnsupportedError form({.input_kind = "Google Drive URL"});
  EXPECT_EQ(form.message(),
            "The input is valid, but this operation does not support google drive url input form. Check which input "
            "forms this operation accepts, or select another operation.");
  // None of the three entries is a usable type, so after cleaning the allow-list is empty and the
  // message reads as if none had been configured.
  const MediaInputUnsupportedError type(
      {.mime_type = "image/png", .supported_mime_types = {"nope", "image/png/x", "/"}});
  EXPECT_EQ(type.message(),
            "The input is valid, but this operation does not support media type (MIME type image/png). No supported "
            "media types are configured for this operation. Configure accepted media types or select another "
            "operation.");
  // The three entries are code, message and reference_id; empty allow-lists add no keys of their
  // own.
  EXPECT_EQ(type.to_safe_dict().size(), 3U);
  // Accepted as a form, but not an input kind the diagnostics keep.
  const MediaInputUnsupportedError data_uri({.input_kind = "data_uri"});
  EXPECT_NE(data_uri.message().find("data uri input form"), std::string::npos);
  EXPECT_FALSE(data_uri.debug_info.contains("input_kind"));
}

TEST(MediaInputUnsupportedError, RejectsUnusableInputsWithPlainValueErrors) {
  const std::string bad_mime = "mime_type must be a valid MIME type when reporting an unsupported media type.";
  const std::string bad_kind = "input_kind must be a supported input form when reporting an unsupported input.";
  struct Case {
    InputUnsupportedOptions options;
    std::string expected;
  };
  // A wildcard or a bare "video/" is fine in an allow-list but cannot name the actual type. An
  // empty mime_type is a bad value, not an absent one. The row with both values wrong expects the
  // type to be reported first, and the last row gives neither.
  const Case cases[] = {
      {{.mime_type = "image/*"}, bad_mime},
      {{.mime_type = "video/"}, bad_mime},
      {{.mime_type = ""}, bad_mime},
      {{.mime_type = "bad", .input_kind = "nope"}, bad_mime},
      {{.input_kind = "google-drive-url"}, bad_kind},
      {{.input_kind = "ftp"}, bad_kind},
      {{}, "Provide mime_type or input_kind to identify the unsupported input."},
  };
  for (const auto& c : cases) {
    try {
      MediaInputUnsupportedError{c.options};
      // Records the failure and lets the loop go on to the remaining rows, where FAIL() would stop
      // the test.
      ADD_FAILURE() << "no error for " << c.expected;
    } catch (const MultimodalError&) {
      // This handler must stand before the next one. MediaInputUnsupportedError is itself a
      // std::invalid_argument, so on its own the second handler could not tell a taxonomy error
      // from a plain one.
      ADD_FAILURE() << "misuse must not be a taxonomy error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
}

// The track is matched exactly: a capital or a leading blank is refused, although MIME types and
// input forms are tidied before use. The accepted value also overrides the caller's modality.
TEST(MediaTrackMissingError, AcceptsOnlyAudioOrVideoAndSetsTheModality) {
  const MediaTrackMissingError e({.track = "audio", .debug_info = {{"modality", "image"}}});
  EXPECT_EQ(e.debug_info["modality"], "audio");
  for (const char* bad : {"Video", "subtitle", " audio", ""}) {
    try {
      MediaTrackMissingError({.track = bad});
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& err) {
      EXPECT_STREQ(err.what(), "track must be 'audio' or 'video'.");
    }
  }
}

TEST(MediaInputInvalidError, BlankGuidanceKeepsTheDefault) {
  // The class table covers this message with guidance supplied; here two blanks bring back the
  // long default sentence.
  EXPECT_EQ(MediaInputInvalidError({.valid_input = "  "}).message(),
            "No media could be loaded from the supplied input. Provide media bytes, a base64-encoded media file, or "
            "an accessible file path, HTTP URL, S3 URI, or Google Drive URL.");
  // A message set in ErrorInit replaces the default text, guidance included.
  EXPECT_EQ(MediaProfilingError({._message = "The bytes look like a truncated MP4 file."}).message(),
            "The bytes look like a truncated MP4 file.");
}

// Operation errors

TEST(OperationErrors, DefaultsAndRequiredValues) {
  // The three ways of giving nothing, absent, empty and just whitespace, must behave alike. The
  // last one holds a line break, so trimming has to cover more than spaces.
  for (const std::optional<std::string>& blank :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \n")}) {
    EXPECT_EQ(MediaOperationFailedError({.task = blank, .reason = blank, .next_step = blank}).message(),
              MediaOperationFailedError().message());
  }
  // The timeout error has no defaults for these values, unlike MediaOperationFailedError just
  // above. With all three empty, the task is reported first.
  try {
    MediaOperationTimeoutError({.task = "", .reason = "", .next_step = ""});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "task must have a non-empty value.");
  }
  try {
    // The component and next step are filled in, so the message must name the one value that is
    // empty.
    MediaOperationConfigError({.component = "Clipper", .parameter = "", .next_step = "x"});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "parameter must have a non-empty value.");
  }
  // The same rule as for ComponentConfigError: the options win over the caller's component, the
  // unrelated stage survives, and the caller's object stays as it was.
  const Json caller = {{"component", "Other"}, {"stage", "validate"}};
  const MediaOperationConfigError e(
      {.component = "Clipper", .parameter = "windows", .next_step = "Pass windows.", .debug_info = caller});
  EXPECT_EQ(e.debug_info["component"], "Clipper");
  EXPECT_EQ(e.debug_info["parameter"], "windows");
  EXPECT_EQ(e.debug_info["stage"], "validate");
  EXPECT_EQ(caller["component"], "Other");
  // The class writes the parameter itself even when the caller passes no diagnostics at all.
  EXPECT_EQ(MediaOperationConfigError({.component = "Clipper", .parameter = "windows", .next_step = "x"})
                .debug_info["parameter"],
            "windows");
}

// Media source errors

TEST(SourceErrors, LabelsShowAsGivenOrFallBackToTheDefault) {
  for (const std::optional<std::string>& blank :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("   ")}) {
    EXPECT_EQ(MediaSourceReadError({.source_path = blank}).message(),
              "We could not read the media source. Check the source address, credentials, and connection, then try "
              "again.");
  }
  // A label with visible text is not trimmed, so its own two leading blanks follow the one in the
  // sentence. Blankness decides whether the default is used; it does not alter the label.
  EXPECT_EQ(MediaSourceNotFoundError({.source_path = "  clip.mp4 "}).message(),
            "We could not find   clip.mp4 . Check that it exists and is available to this application.");
  // A filesystem path can be given as the label too. The expected slash is the separator that
  // joining paths writes on POSIX systems.
  EXPECT_EQ(MediaSourceAccessDeniedError({.source_path = std::filesystem::path("media") / "clip.mp4"}).message(),
            "We could not access media/clip.mp4. Check the application's permissions.");
  // Checked by the compiler, so adding a constructor that takes a plain string stops the build
  // here instead of changing which argument a caller's text is taken for.
  static_assert(!std::is_constructible_v<MediaSourceNotFoundError, const char*>, "the label is a keyword option");
  static_assert(!std::is_constructible_v<MediaSourceNotFoundError, std::string>, "the label is a keyword option");
}

// The label reaches debug_info just as part of the message text. No separate key repeats it, and
// modality and source_kind stay "unknown", not guessed from the file name.
TEST(SourceErrors, AddNothingToTheDiagnostics) {
  const MediaSourceNotFoundError e(
      {.source_path = "clip.mp4", .debug_info = {{"operation", "resolve_media_input"}, {"input_kind", "path"}}});
  const Json expected = {{"class_name", "MediaSourceNotFoundError"},
                         {"error_type", "MediaSourceNotFoundError"},
                         {"original_message", e.message()},
                         {"operation", "resolve_media_input"},
                         {"stage", "unknown"},
                         {"modality", "unknown"},
                         {"source_kind", "unknown"},
                         {"input_kind", "path"}};
  EXPECT_EQ(e.debug_info, expected);
}

// Unexpected-failure errors

TEST(UnexpectedErrors, MixInDefaultsAndTheComponentOverride) {
  // The detail is inserted as given, so its own full stop and the one of the sentence both appear.
  // A blank component leaves the default subject in place.
  EXPECT_EQ(MediaUnexpectedOperationError({.error_type = "RuntimeError", .detail = "x.", .component = " "}).message(),
            "The media operation failed with RuntimeError: x.. Check the media input and processing options. If the "
            "issue persists, contact the application owner.");
  EXPECT_EQ(ComponentUnexpectedError({.error_type = "E", .detail = "d", .next_step = "Reinstall."}).message(),
            "The multimodal component failed with E: d. Reinstall.");
  // For this class a given component replaces the subject of the sentence, while the default
  // guidance stays.
  EXPECT_EQ(ComponentUnexpectedError({.error_type = "E", .detail = "d", .component = "video decoder"}).message(),
            "The video decoder failed with E: d. Check component configuration and installation, then contact the "
            "application owner if it persists.");
  // MediaUnexpectedError takes the same options but does not put the component into its message.
  const auto shown = MediaUnexpectedError({.error_type = "E", .detail = "d", .component = "SECRET-COMPONENT"});
  EXPECT_EQ(shown.message().find("SECRET-COMPONENT"), std::string::npos);

  // Both values are blank, and the error type is reported, so it is checked before the detail.
  try {
    MediaUnexpectedError({.error_type = " ", .detail = " "});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "error_type must have a non-empty value.");
  }
  try {
    MediaUnexpectedOperationError({.error_type = "E", .detail = "  "});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "detail must have a non-empty value.");
  }
}

}  // namespace
