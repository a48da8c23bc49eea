// The language-model video captioner: error translation, answer checks, preset, construction, the request
// cycle with a scripted processor, and end to end against the loopback Gemini server on generated video.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "orva_multimodal/modality_converter/video_to_text.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/_caption_error_handling.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_core::VideoCaptionMetadata;
using orva_core::VideoSegment;
using namespace orva_multimodal::modality_converter::video_to_text;
using namespace orva_multimodal::modality_converter::video_to_text::video_to_caption;
using namespace orva_multimodal::exceptions;
using orva_test::expect_throw;
namespace inf = orva_inference;
using Bytes = std::vector<std::uint8_t>;

using media_fixtures::video_10s;

// An invoker error of any class names, as any library release might raise one.
class CaptionInvokerError : public inf::BaseInvokerError {
 public:
  // The list must not be empty, because class_name() returns its front. The names are views, so
  // they must point at text that outlives the error; the tests pass string literals.
  CaptionInvokerError(std::vector<std::string_view> names, Details d = {})
      : BaseInvokerError(std::move(d)), names_(std::move(names)) {}
  std::string_view class_name() const noexcept override { return names_.front(); }
  // The error's own class comes first and its bases after it, so a test can imitate an inheritance
  // chain without declaring real classes.
  std::vector<std::string_view> class_names() const override { return names_; }

 private:
  std::vector<std::string_view> names_;
};

// ---- error translation ----

TEST(VideoCaptionErrors, InvokerErrorsByTheFirstMatchingRow) {
  // One imitated error with the class and the full text expected from its translation. The whole
  // message is compared, so a change to a single word in the table fails here.
  struct Case {
    std::vector<std::string_view> names;
    std::string error;
    std::string message;
  };
  const std::string req = "Video captioning requires a valid ";
  // The first row carries two names that the table knows, ModelNotFoundError and
  // ProviderAuthError, and expects the credential text: the order of the table's rows decides, not
  // the order of the names. "Mine" is unknown, so the match falls to its base ModelNotFoundError.
  // APITimeoutError together with ProviderAuthError yields the time-out. SomethingNew meets no
  // specific row and gets the general advice, with its own name in the message.
  const std::vector<Case> cases = {
      {{"ModelNotFoundError", "ProviderAuthError", "BaseInvokerError"}, "MediaOperationConfigError",
       req + "LM provider credential. Check that the configured credentials are valid and can access the selected "
             "model, then try again."},
      {{"ProviderInvalidArgsError", "BaseInvokerError"}, "MediaOperationConfigError",
       req + "set of LM request parameters. Check the prompt variables and parameters supported by the selected "
             "model, then try again."},
      {{"Mine", "ModelNotFoundError", "BaseInvokerError"}, "MediaOperationConfigError",
       req + "model ID for the configured provider. Check the model ID and provider deployment, then try again."},
      {{"OperationUnsupportedError", "BaseInvokerError"}, "MediaOperationConfigError",
       req + "model and provider for video captioning. Select a model and provider that accept video input and "
             "return text, then try again."},
      {{"ContextOverflowError", "BaseInvokerError"}, "MediaOperationConfigError",
       req + "prompt and context within the model input limit. Reduce the prompt, the video, or the multimodal "
             "context, or choose a model with a larger input limit, then try again."},
      {{"APITimeoutError", "ProviderAuthError", "BaseInvokerError"}, "MediaOperationTimeoutError",
       "Media processing exceeded its time limit. Reduce media size or adjust the processing limit."},
      {{"MissingOutputItemError", "BaseInvokerError"}, "MediaResultOperationError",
       "The video caption result is missing or has an unexpected format. The model returned no text output. Retry or "
       "choose another model."},
      {{"ProviderRateLimitError", "BaseInvokerError"}, "MediaOperationFailedError",
       "The video caption operation failed: the language model provider raised ProviderRateLimitError. Wait before "
       "retrying and check the provider account quota."},
      {{"APIConnectionError", "BaseInvokerError"}, "MediaOperationFailedError",
       "The video caption operation failed: the language model provider raised APIConnectionError. Check network "
       "access and provider availability, then try again."},
      {{"ProviderOverloadedError", "BaseInvokerError"}, "MediaOperationFailedError",
       "The video caption operation failed: the language model provider raised ProviderOverloadedError. Retry after a "
       "short wait or choose another model."},
      {{"ProviderInternalError", "BaseInvokerError"}, "MediaOperationFailedError",
       "The video caption operation failed: the language model provider raised ProviderInternalError. Retry, and if it "
       "persists, check the provider status."},
      {{"ProviderConflictError", "BaseInvokerError"}, "MediaOperationFailedError",
       "The video caption operation failed: the language model provider raised ProviderConflictError. Check the "
       "provider deployment or request state, then try again."},
      {{"SomethingNew", "BaseInvokerError"}, "MediaOperationFailedError",
       "The video caption operation failed: the language model provider raised SomethingNew. Check the selected model "
       "and provider settings, then try again."},
  };
  // The caller's context goes in as JSON and has to come out in debug_info beside whatever the
  // translation adds; the stage is checked below as a sample.
  const Json info{{"operation", "modality_converter.convert"}, {"stage", "provider_call"}};
  for (const auto& c : cases) {
    // The provider's words and a key in the error's text never reach the new error.
    const CaptionInvokerError error(c.names, {.message = "sk-live-123 provider says no", .provider_body = "raw"});
    const auto e = invoker_request_error(error, VIDEO_CAPTION_SCOPE, info);
    EXPECT_EQ(e->class_name(), c.error) << c.names.front();
    EXPECT_EQ(e->message(), c.message);
    // Dumping the whole object searches nested values too, so the key would be found at whatever
    // depth it had been copied to.
    EXPECT_EQ(e->debug_info.dump().find("sk-live"), std::string::npos);
    EXPECT_EQ(e->debug_info["stage"], "provider_call");
  }
  // A redirect the invoker did not follow is about the endpoint, whatever class it came as: its status is named.
  const CaptionInvokerError redirected({"ProviderInvalidArgsError", "BaseInvokerError"}, {.status_code = 307});
  // By class name alone this error would get the "set of LM request parameters" text, as the
  // second row above shows. Status 307 has to be looked at before the class rows for the endpoint
  // text to appear.
  const auto moved = invoker_request_error(redirected, VIDEO_CAPTION_SCOPE, info);
  EXPECT_EQ(moved->class_name(), "MediaOperationConfigError");
  EXPECT_EQ(moved->message(),
            "Video captioning requires a model provider endpoint that answers without a redirect (it answered HTTP "
            "307, a redirect the client does not follow). Check the provider's endpoint address, then try again.");
  // A time-out as the recorded cause wins over the class's own row.
  const CaptionInvokerError caused({"ProviderAuthError", "BaseInvokerError"},
                                   {.cause = std::make_exception_ptr(orva_core::TimeoutError())});
  // Without the cause, ProviderAuthError would become a MediaOperationConfigError about
  // credentials. The recorded TimeoutError changes the class of the result.
  EXPECT_EQ(invoker_request_error(caused, VIDEO_CAPTION_SCOPE, info)->class_name(), "MediaOperationTimeoutError");
}

TEST(VideoCaptionErrors, ScopesWordTheOperation) {
  // Each field fills a different slot of the sentences: component opens the message, task stands
  // in the middle ("provider for audio transcription"), media names the accepted input ("accept
  // audio input"), and inputs lists what can be made smaller ("Reduce the prompt or the audio").
  const InvokerErrorScope audio{.task = "audio transcription",
                                .component = "Audio transcription",
                                .media = "audio",
                                .inputs = "the prompt or the audio"};
  const auto e = invoker_request_error(inf::OperationUnsupportedError(), audio, Json::object());
  EXPECT_EQ(e->message(),
            "Audio transcription requires a valid model and provider for audio transcription. Select a model and "
            "provider that accept audio input and return text, then try again.");
  // The overflow text is the one that uses inputs. The video scope names three things there, the
  // audio scope two, so the list has to come from the scope and not from the shared sentence.
  EXPECT_EQ(invoker_request_error(inf::ContextOverflowError(), audio, Json::object())->message(),
            "Audio transcription requires a valid prompt and context within the model input limit. Reduce the prompt "
            "or the audio, or choose a model with a larger input limit, then try again.");
}

// Covers the rule set for a failed request and the separate wording for a failed preset. Both
// start from an exception_ptr, so they have to handle exceptions outside the invoker's own
// hierarchy as well.
TEST(VideoCaptionErrors, RequestAndPresetFailures) {
  struct Case {
    std::exception_ptr error;
    std::string error_class;
    std::string message;
    std::string error_type;
  };
  // Used twice below, once thrown directly and once as the cause of an InvokerRuntimeError. Both
  // must give the schema message, which shows that the translation looks at the cause and not just
  // at the outer class.
  const auto schema = orva_core::ValidationError("response", {});
  // The error_type column holds the class of the outer exception even when the cause decides the
  // message: the wrapped schema error is recorded as InvokerRuntimeError, not ValidationError. A
  // standard exception is named without its namespace, as invalid_argument.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(orva_core::TimeoutError()), "MediaOperationTimeoutError",
       "Media processing exceeded its time limit. Reduce media size or adjust the processing limit.", "TimeoutError"},
      {std::make_exception_ptr(std::invalid_argument("key=sk-1")), "MediaOperationFailedError",
       "The video caption operation failed: the language model request raised invalid_argument. Check the request "
       "processor and model configuration, then try again.",
       "invalid_argument"},
      {std::make_exception_ptr(schema), "MediaResultOperationError",
       "The video caption result is missing or has an unexpected format. The model response does not match the "
       "expected schema. Check the model response format or choose another model.",
       "ValidationError"},
      {std::make_exception_ptr(inf::InvokerRuntimeError({.cause = std::make_exception_ptr(schema)})),
       "MediaResultOperationError",
       "The video caption result is missing or has an unexpected format. The model response does not match the "
       "expected schema. Check the model response format or choose another model.",
       "InvokerRuntimeError"},
      {std::make_exception_ptr(inf::APITimeoutError()), "MediaOperationTimeoutError",
       "Media processing exceeded its time limit. Reduce media size or adjust the processing limit.", "APITimeoutError"},
  };
  for (const auto& c : cases) {
    // translate_caught must leave by throwing; catch_error turns the thrown MultimodalError into a
    // record whose class name, message, debug info and cause can be compared as plain fields.
    const auto e =
        orva_test::catch_error<MultimodalError>([&] { orva_core::translate_caught(c.error, REQUEST_ERRORS()); });
    EXPECT_EQ(e.class_name, c.error_class) << c.error_type;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.debug_info["error_type"], c.error_type);
    EXPECT_EQ(e.debug_info["component"], "video caption generation");
    // The original text is replaced by a fixed sentence, so "key=sk-1" from the invalid_argument
    // row does not get through by way of debug_info.
    EXPECT_EQ(e.debug_info["original_message"], "Lower-level error text omitted for safety.");
    // Two exception_ptr values are equal when they refer to the same exception object, so this
    // asks for the original error itself as the cause and not an equal copy of it.
    EXPECT_EQ(e.cause, c.error);
  }
  const auto typed = preset_error(std::make_exception_ptr(orva_core::TypeError("bad option")));
  EXPECT_EQ(typed.message(),
            "Video caption preset needs a valid LM invoker configuration. Check the model ID, provider settings, and "
            "prompt builder options, then create the captioner again.");
  EXPECT_EQ(typed.debug_info["operation"], "modality_converter.from_preset");
  // A time-out while the preset is being built is about a setting, so it gets its own advice. The
  // same APITimeoutError during a request, in the cases above, is reported as media processing
  // that ran too long.
  EXPECT_EQ(preset_error(std::make_exception_ptr(inf::APITimeoutError())).message(),
            "Video caption preset needs a valid LM request timeout setting. Set a timeout suitable for the provider, "
            "then create the captioner again.");
}

// ---- a captioner over a scripted request processor ----

class ScriptedProcessor : public inf::LMRequestProcessor {
 public:
  using inf::LMRequestProcessor::LMRequestProcessor;
  // The three members are mutable because process() is const yet has to record its calls. A reply
  // is a function and not a value, so that a script can throw as well as return.
  mutable std::vector<std::function<inf::LMOutput()>> replies;
  mutable std::vector<Json> params;
  mutable std::vector<std::vector<inf::MessageContent>> contents;

  // Replaces the real request, so the prompt is not rendered and the invoker given to the base
  // class is not called here. The arguments are kept as the captioner handed them over.
  orva_core::Task<inf::LMOutput> process(Json prompt_kwargs, std::vector<inf::MessageContent> extra,
                                         inf::EventEmitterPtr) const override {
    params.push_back(prompt_kwargs);
    contents.push_back(extra);
    // The call is recorded first, so params.size() is the number of this call counted from 1. With
    // two replies, calls 1, 2 and 3 take indexes 0, 1 and min(3, 2) - 1 = 1: the last reply
    // repeats. With no replies the subtraction wraps around and at() throws, so a test must set
    // replies before it converts.
    const auto next = replies.at(std::min(params.size(), replies.size()) - 1);
    // A reply that throws does so inside the coroutine, so the captioner meets the error when it
    // awaits the task, as it would with a failing request.
    co_return next();
  }
};

// Fills both the text field and the list of outputs, so the result is consistent whichever of the
// two a reader uses.
inf::LMOutput text_output(std::string text) {
  inf::LMOutput out;
  out.text = text;
  out.outputs.push_back({.type = "text", .output = text});
  return out;
}

// The system template stays the default one in each test, so its variables count as used even when
// a test replaces the user template.
std::shared_ptr<const inf::PromptBuilder> builder(std::string user = std::string(DEFAULT_USER_PROMPT),
                                                  Json defaults = Json::object()) {
  return std::make_shared<const inf::PromptBuilder>(std::string(DEFAULT_SYSTEM_PROMPT), std::move(user),
                                                    std::move(defaults));
}

class LmCaptionCycle : public orva_test::AsyncTest {
 protected:
  // Each call puts a new processor into processor_, with no replies and no recorded calls. Set the
  // replies after this call, and read the counts before the next one. An earlier captioner keeps
  // its own processor alive through its shared pointer.
  std::shared_ptr<LMBasedVideoToCaption> captioner(std::int64_t max_retries = 2,
                                                   std::shared_ptr<const inf::PromptBuilder> pb = builder()) {
    processor_ = std::make_shared<ScriptedProcessor>(std::move(pb), inf::build_lm_invoker("google/gemini-2.5-flash", "k"));
    return std::make_shared<LMBasedVideoToCaption>(processor_, std::nullopt, max_retries);
  }
  std::shared_ptr<ScriptedProcessor> processor_;
};

const char* kGoodAnswer =
    R"({"video_summary": "Pola uji.", "segments": [{"start_time": 0.01, "end_time": 0.09, "keyframes": [{"caption": "k", "time_offset": 0.02}]}]})";

TEST_F(LmCaptionCycle, AnInvalidAnswerIsAskedForAgainWithOneWarning) {
  auto c = captioner();
  // The first reply fails to parse and the second is good, so the limit of two attempts is just
  // enough.
  processor_->replies = {[] { return text_output("not json at all {"); }, [] { return text_output(kGoodAnswer); }};
  orva_core::testing::LogCapture logs;
  const auto result = run(c->convert(video_10s()));
  EXPECT_EQ(result.result, "Pola uji.");
  const Json& segment = std::get<Json>(result.metadata)["segments"][0];
  // The answer said 0.09; the metadata holds seconds, so the conversion from MM.SS has taken
  // place. The keyframe's 0.02 becomes 2.0 in the same way.
  EXPECT_DOUBLE_EQ(segment["end_time"].get<double>(), 9.0);
  EXPECT_DOUBLE_EQ(segment["keyframes"][0]["time_offset"].get<double>(), 2.0);
  EXPECT_EQ(processor_->params.size(), 2U);
  const auto records = logs.records();
  // Counts by level and not by text, so a second warning with other words would also fail the
  // test.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return r.level == orva_core::LogLevel::warning; }),
            1);
  EXPECT_TRUE(logs.contains("Retry 1/2 failed: The video caption result is missing"));
  // The closing message about used-up attempts must stay away when a later attempt succeeds.
  EXPECT_FALSE(logs.contains("attempts returned an invalid result"));
  // The video first, then nothing else; the same prompt values in both attempts.
  ASSERT_EQ(processor_->contents[0].size(), 1U);
  EXPECT_EQ(std::get<inf::Attachment>(processor_->contents[0][0]).mime_type, "video/mp4");
  EXPECT_EQ(processor_->params[0], processor_->params[1]);
  const std::string filename = processor_->params[0]["filename"];
  EXPECT_TRUE(filename.ends_with(".mp4"));
  // The video came in as bytes, with no name of its own, so the captioner had to make one. The
  // extension takes 4 of the 40 characters and leaves 36 for the stem.
  EXPECT_EQ(filename.size(), 40U);
}

TEST_F(LmCaptionCycle, TheLastInvalidAnswerIsRaisedAndFailuresAreNotRepeated) {
  // max_retries counts attempts in total, not repeats after the first: with 1 there is a single
  // request, and the log speaks of "All 1 attempts".
  auto c = captioner(1);
  // Valid JSON of the wrong shape. It goes the same way as text that does not parse, but the
  // message names the shape.
  processor_->replies = {[] { return text_output("[1, 2]"); }};
  orva_core::testing::LogCapture logs;
  const auto e = expect_throw<MediaResultOperationError>([&] { (void)run(c->convert(video_10s())); });
  EXPECT_NE(e.message().find("The model response is not a JSON object."), std::string::npos);
  EXPECT_TRUE(logs.contains("All 1 attempts returned an invalid result for caption generation"));

  auto timed = captioner(3);
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not fit a function returning LMOutput.
  processor_->replies = {[]() -> inf::LMOutput { throw inf::APITimeoutError(); }};
  EXPECT_THROW((void)run(timed->convert(video_10s())), MediaOperationTimeoutError);
  // Three attempts were allowed and one was made: another attempt is for an invalid answer, not
  // for a request that failed.
  EXPECT_EQ(processor_->params.size(), 1U);

  // A taxonomy error of the processor passes with the request context.
  auto typed = captioner(3);
  processor_->replies = {[]() -> inf::LMOutput { throw MediaOperationFailedError({.task = "inner"}); }};
  const auto failed = expect_throw<MediaOperationFailedError>([&] { (void)run(typed->convert(video_10s())); });
  // The inner error set a task but no stage; the captioner added the stage while keeping the
  // error's class.
  EXPECT_EQ(failed.debug_info["stage"], "provider_call");
  EXPECT_EQ(processor_->params.size(), 1U);
}

TEST_F(LmCaptionCycle, TemplateVariablesNobodySuppliesStopBeforeAnyRequest) {
  // Of the three variables the captioner supplies filename alone. The message lists the others in
  // alphabetical order, angle before scene, although the template has them the other way round.
  auto c = captioner(2, builder("{scene} {filename} {angle}"));
  const auto e = expect_throw<MediaOperationConfigError>([&] { (void)run(c->convert(video_10s())); });
  EXPECT_EQ(e.message(),
            "Video captioning requires a prompt template that uses only supported variables. The prompt template uses "
            "variables the captioner does not supply: angle, scene. Remove them from the template or set them in the "
            "prompt builder's key_defaults.");
  // The check comes before the first attempt, so a bad template costs no request.
  EXPECT_TRUE(processor_->params.empty());

  // A default in the builder counts as supplied, so scene no longer stops the call. It is not sent
  // either: the parameters hold just what the captioner itself provides.
  auto defaulted = captioner(2, builder("{scene} {language}", Json{{"scene", "a hall"}}));
  processor_->replies = {[] { return text_output(kGoodAnswer); }};
  (void)run(defaulted->convert(video_10s()));
  // Only the variables the templates use are sent.
  EXPECT_EQ(processor_->params[0].size(), 2U);  // language, number_of_captions (system template)
}

// ---- answer checks ----

TEST_F(LmCaptionCycle, AnswerShapesAndTimeRules) {
  // No request is made in this test. The captioner is there for its two checking steps:
  // _validate_response parses the answer and returns a dictionary, and _to_video_caption_metadata
  // builds the typed result from it.
  auto c = captioner();
  struct Case {
    std::string answer;
    // The known length of the video in seconds. When it is empty there is no upper limit: an end
    // of 99.02, which is 99 minutes and 2 seconds, is accepted.
    std::optional<double> duration;
    // Tells whether times are read as MM.SS. The pair 0.1 and 0.75 appears with both settings:
    // with true, 75 is no valid count of seconds and the answer is refused; with false the same
    // numbers are accepted as they stand.
    bool denormalize;
    std::string next_step;  // empty: accepted
  };
  // This advice ends the format errors. An answer with no caption text at all gets "Retry or
  // choose another model." instead, since its format was fine.
  const std::string fmt = "Check the model response format or choose another model.";
  // In MM.SS form 1.595 is 1 minute 59.5 seconds and passes. Against a length of 120 s, an end of
  // 2.01 is 121 s and still accepted, while 2.02 is 122 s and refused, so a small overrun is
  // tolerated. Equal start and end are refused. In the row with -1 and "late", segment 1 is
  // reported although segment 0 is negative: unreadable values are found before the time rules
  // run. A keyframe offset of 5.99 passes, so the limit on seconds does not cover it.
  const std::vector<Case> cases = {
      {"```json\n{\"video_summary\": \"ok\"}\n``` trailing words", std::nullopt, true, ""},
      {"[]", std::nullopt, true, "The model response is not a JSON object. " + fmt},
      {"\"text\"", std::nullopt, true, "The model response is not a JSON object. " + fmt},
      {R"({"video_summary": 5})", std::nullopt, true, "The model response has a video_summary that is not text. " + fmt},
      {R"({"video_summary": "s", "segments": {}})", std::nullopt, true,
       "The model response has segments that are not a list of objects. " + fmt},
      {R"({"video_summary": "s", "segments": ["x"]})", std::nullopt, true,
       "The model response has segments that are not a list of objects. " + fmt},
      {R"({"segments": []})", std::nullopt, true,
       "The model response contains no caption text. Retry or choose another model."},
      {R"({"segments": [{"start_time": -1}, {"start_time": "late"}]})", std::nullopt, true,
       "Segment 1 has a missing or invalid start_time. " + fmt},
      {R"({"segments": [{"transcripts": [{"text": 1}]}]})", std::nullopt, true,
       "Segment 0 has a missing or invalid transcripts. " + fmt},
      {R"({"segments": [{"start_time": "1e999"}]})", std::nullopt, true,
       "Segment 0 has a missing or invalid start_time. " + fmt},
      {R"({"segments": [{"end_time": "NaN"}]})", std::nullopt, true, "Segment 0 has a missing or invalid end_time. " + fmt},
      {R"({"segments": [{"start_time": 1e999}]})", std::nullopt, true,
       "Segment 0 has a missing or invalid start_time. " + fmt},
      {R"({"video_summary": "s", "segments": [{"start_time": -0.5, "end_time": 0.75}]})", std::nullopt, true,
       "Segment 0 has a negative time (start_time=-0.5, end_time=0.75). " + fmt},
      {R"({"video_summary": "s", "segments": [{"start_time": 0.1, "end_time": 0.75}]})", std::nullopt, true,
       "Segment 0 has a time that is not in MM.SS format (start_time=0.1, end_time=0.75). " + fmt},
      {R"({"video_summary": "s", "segments": [{"start_time": 0.1, "end_time": 0.75}]})", std::nullopt, false, ""},
      {R"({"video_summary": "s", "segments": [{"start_time": 1.595, "end_time": 2.0}]})", std::nullopt, true, ""},
      {R"({"video_summary": "s", "segments": [{"start_time": 0.3, "end_time": 0.3}]})", std::nullopt, true,
       "Segment 0 has invalid times (start_time=0.3, end_time=0.3). " + fmt},
      {R"({"video_summary": "s", "segments": [{"start_time": 1.0, "end_time": 2.01}]})", 120.0, true, ""},
      {R"({"video_summary": "s", "segments": [{"start_time": 1.0, "end_time": 2.02}]})", 120.0, true,
       "Segment 0 ends at 122.000s, after the video ends at 120.000s. " + fmt},
      {R"({"video_summary": "s", "segments": [{"start_time": 1.0, "end_time": 99.02}]})", std::nullopt, true, ""},
      {R"({"video_summary": "s", "segments": [{"start_time": 1e307, "end_time": 2e307}]})", std::nullopt, true,
       "Segment 0 has a time that is not in MM.SS format (start_time=1e+307, end_time=2e+307). " + fmt},
      {R"({"video_summary": "s", "segments": [{"start_time": 1.0, "keyframes": [{"time_offset": 5.99}]}]})",
       std::nullopt, true, ""},
  };
  for (const auto& c2 : cases) {
    // Changes the one captioner that the cases share, so each case must set it, and it is put back
    // to true after the loop.
    c->set_denormalize_time(c2.denormalize);
    try {
      // Json(c2.answer) is a JSON string that holds the answer's text, not the parsed answer.
      // Parsing it, with its code fence and trailing words in the first case, is therefore part of
      // what is tested.
      const auto dict = c->_validate_response(Json(c2.answer));
      (void)c->_to_video_caption_metadata(dict, c2.duration);
      // Reached when neither step threw, so a case that expected a refusal fails here. A case that
      // expected acceptance but was refused fails in the handler, where the message does not match
      // an empty next step.
      EXPECT_TRUE(c2.next_step.empty()) << c2.answer;
    } catch (const MediaResultOperationError& e) {
      EXPECT_EQ(e.message(), "The video caption result is missing or has an unexpected format. " + c2.next_step)
          << c2.answer;
      EXPECT_EQ(e.debug_info["stage"], "result");
    }
  }
  c->set_denormalize_time(true);
  // An empty output list, and the summary built from the segments.
  EXPECT_THROW((void)c->_validate_response(inf::LMOutput{}), MediaResultOperationError);
  // An empty summary is replaced by the segment captions joined with single spaces, first across
  // the lines of a segment and then across segments. A summary of blanks is not empty and stays as
  // it is, as the check after this one shows.
  const auto built = c->_to_video_caption_metadata(
      Json::parse(R"({"video_summary": "", "segments": [{"segment_caption": ["A", "B"]}, {"segment_caption": ["C"]}]})"),
      std::nullopt);
  EXPECT_EQ(built.video_summary, "A B C");
  EXPECT_EQ(c->_to_video_caption_metadata(Json{{"video_summary", "   "}}, std::nullopt).video_summary, "   ");
  // Thousands of segments and text that is no UTF-8 are answers like any other.
  Json many = Json{{"video_summary", "s"}, {"segments", Json::array()}};
  // These segments carry a caption and no times, so the length of 10.0 passed below has nothing to
  // refuse.
  for (int i = 0; i < 5000; ++i) many["segments"].push_back(Json{{"segment_caption", {"x"}}});
  // Here the answer goes in as an object already parsed, the other form that _validate_response
  // accepts.
  EXPECT_EQ(c->_to_video_caption_metadata(c->_validate_response(many), 10.0).segments.size(), 5000U);
  // The byte 0xFF cannot occur in UTF-8. It has to end as an invalid answer, the kind that is
  // asked for again, and not escape as an error of the JSON library.
  EXPECT_THROW((void)c->_validate_response(Json(std::string("{\"video_summary\": \"\xff\"}"))),
               MediaResultOperationError);
}

// ---- preset and construction ----

class VideoPreset : public orva_test::AsyncTest {
 protected:
  // A value set in the environment of the machine would replace the built-in default model that
  // the tests expect.
  void SetUp() override { env_.unset("DEFAULT_VIDEO_CAPTIONING_MODEL_ID"); }
  orva_test::ScopedEnvVars env_;
};

TEST_F(VideoPreset, ModelConfigAndTransform) {
  Kwargs none{{"credentials", "k"}};
  auto parts = get_preset_video_to_caption(std::nullopt, &none);
  EXPECT_EQ(parts.lm_invoker->model_id().name, "gemini-2.5-flash");
  // The preset sets 60 seconds when the caller gives no timeout; the 7 given further down replaces
  // it.
  EXPECT_EQ(parts.lm_invoker->config().retry_config.timeout, 60.0);
  EXPECT_EQ(parts.lm_invoker->config().output_transformer, "json");
  EXPECT_EQ(none.keys(), (std::vector<std::string>{"credentials"}));  // the caller's mapping keeps its keys
  // The sampler needs GStreamer, so the preset leaves the transform out where it is not available.
  // ASSERT is used because the next check depends on the transform being as expected.
  ASSERT_EQ(parts.transform.has_value(), orva_multimodal::media_toolkit::processor::backends::gst_available());
  if (parts.transform) EXPECT_EQ(parts.transform->front()->class_name(), "GstFrameSamplingProcessor");
  EXPECT_EQ(parts.prompt_builder->system_template(), std::string(DEFAULT_SYSTEM_PROMPT));

  env_.set("DEFAULT_VIDEO_CAPTIONING_MODEL_ID", "google/gemini-2.0-flash");
  // The variable replaces the built-in model even when the preset is named explicitly.
  EXPECT_EQ(get_preset_video_to_caption("default", &none).lm_invoker->model_id().name, "gemini-2.0-flash");
  // The environment variable is still set here, so this also shows the order of choice: the
  // caller's model_id, then the variable, then the built-in default. The null output_transformer
  // at the top level does not stop the preset from putting "json" into the config.
  Kwargs own{{"credentials", "k"},
             {"model_id", "google/gemini-1.5-pro"},
             {"output_transformer", nullptr},
             {"config", {{"retry_config", {{"timeout", 7}}}}}};
  const auto mine = get_preset_video_to_caption("default", &own);
  EXPECT_EQ(mine.lm_invoker->model_id().name, "gemini-1.5-pro");
  EXPECT_EQ(mine.lm_invoker->config().retry_config.timeout, 7.0);
  // The caller's config is filled in place; its top-level keys stay.
  EXPECT_EQ(own.json("config")["output_transformer"], "json");
  EXPECT_TRUE(own.contains("output_transformer"));

  // The name is matched exactly, capital letter included.
  const auto e = expect_throw<ComponentConfigError>([&] { (void)get_preset_video_to_caption("Default"); });
  EXPECT_EQ(e.message(), "Video caption preset factory needs a valid preset_name. Use \"default\".");

  // A model ID no invoker takes is named as the model ID, and where it came from.
  env_.set("DEFAULT_VIDEO_CAPTIONING_MODEL_ID", "nonsense/model");
  // Credentials are given so that the model ID is the one thing wrong. It came from the
  // environment and not from an argument, so the message has to name the variable for the user to
  // find it.
  Kwargs keyed{{"credentials", "k"}};
  EXPECT_EQ(expect_throw<ComponentConfigError>([&] {
              (void)LMBasedVideoToCaption::from_preset("default", &keyed);
            }).message(),
            "Video caption preset needs a valid model_id. Use a model ID of one of these providers: google, openai, "
            "openai-chat-completions, such as google/gemini-2.5-flash. The model ID comes from "
            "DEFAULT_VIDEO_CAPTIONING_MODEL_ID.");
}

TEST_F(VideoPreset, FromPresetMergesCallerOptions) {
  Kwargs invoker{{"credentials", "k"}};
  // A null transform is a choice and not a missing value: it switches off the preset's sampler.
  // Leaving the option out keeps the preset's own, as the captioner named kept shows.
  auto c = LMBasedVideoToCaption::from_preset(std::nullopt, &invoker, nullptr, Kwargs{{"transform", nullptr}, {"max_retries", 5}});
  EXPECT_FALSE(c->transform);
  EXPECT_EQ(c->max_retries, 5);
  EXPECT_TRUE(c->denormalize_time());
  EXPECT_EQ(c->postprocessors.size(), 1U);
  auto kept = LMBasedVideoToCaption::from_preset("default", &invoker);
  EXPECT_EQ(kept->transform.has_value(), orva_multimodal::media_toolkit::processor::backends::gst_available());

  // The constructor's own error keeps its words and gains the preset context; nothing is warned about.
  orva_core::testing::LogCapture logs;
  // The captioner's constructor raises this one, so its text must survive. Being about
  // max_retries, it would be misleading if it were replaced by the general advice on the invoker's
  // configuration.
  const auto zero = expect_throw<ComponentConfigError>(
      [&] { (void)LMBasedVideoToCaption::from_preset("default", &invoker, nullptr, Kwargs{{"max_retries", 0}}); });
  EXPECT_EQ(zero.message(), "LM-based video captioner needs a valid max_retries. Set max_retries to at least 1.");
  EXPECT_EQ(zero.debug_info["operation"], "modality_converter.from_preset");
  EXPECT_FALSE(logs.contains("Ignoring unknown"));

  (void)LMBasedVideoToCaption::from_preset("default", &invoker, nullptr, Kwargs{{"colour", "red"}});
  // An unknown option is reported in the log and the captioner is still created, unlike a known
  // option with a bad value.
  EXPECT_TRUE(logs.contains("Ignoring unknown keyword arguments: colour."));

  Kwargs bad_builder{{"user_template", "x"}};
  const auto typed = expect_throw<ComponentConfigError>(
      [&] { (void)LMBasedVideoToCaption::from_preset("default", &invoker, &bad_builder); });
  EXPECT_NE(typed.message().find("Video caption preset needs a valid LM invoker configuration."), std::string::npos);
  // The message speaks only of the configuration in general; the exact TypeError stays reachable
  // through cause() and is rethrown here to check its type.
  EXPECT_THROW(std::rethrow_exception(typed.cause()), orva_core::TypeError);
}

// ---- end to end over loopback ----

class LmVideoCaptionE2E : public orva_test::AsyncTest {
 protected:
  void SetUp() override { env_.unset("DEFAULT_VIDEO_CAPTIONING_MODEL_ID"); }

  // The invoker's own max_retries is 0, so it does not repeat a request by itself. The request
  // counts in these tests then show the captioner's attempts alone. The timeout is in seconds.
  std::shared_ptr<LMBasedVideoToCaption> gemini_captioner(double timeout = 30, Kwargs further = {}) {
    Kwargs invoker{{"credentials", "test-key"}, {"config", {{"retry_config", {{"timeout", timeout}, {"max_retries", 0}}}}}};
    return LMBasedVideoToCaption::from_preset("default", &invoker, nullptr, further);
  }
  // The server records other traffic as well, such as file uploads, so only the generate calls are
  // picked out. The count is cumulative over a test: compare it with the earlier total, not with
  // zero.
  std::vector<orva_test::RecordedRequest> generate_requests() const {
    std::vector<orva_test::RecordedRequest> out;
    for (auto& r : gemini_.requests()) {
      if (r.path.find(":generateContent") != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

  orva_test::ScopedEnvVars env_;
  orva_test::GeminiTestServer gemini_{"test-key"};
  // Declared after the server because it needs the server's address when it is built; members are
  // destroyed in reverse order, so it also goes first. It is optional so that a test can replace
  // it with one that has other limits.
  std::optional<inf::testing::ScopedGoogleGenAIEndpoints> endpoints_{std::in_place, gemini_.base_url(),
                                                                     gemini_.base_url()};
  orva_test::TempDir dir_;
};

TEST_F(LmVideoCaptionE2E, BytesAndPathThroughTheOneFrameSampler) {
  // Without GStreamer the preset has no sampler, and the checks on frame rate and file name below
  // would have nothing to look at.
  if (!orva_multimodal::media_toolkit::processor::backends::gst_available()) GTEST_SKIP() << "GStreamer unavailable";
  gemini_.set_json_reply(kGoodAnswer);
  auto captioner = gemini_captioner();
  auto context = std::make_shared<orva_multimodal::schema::MultimodalContext>();
  context->items = {std::string("Notes of the meeting.")};
  Kwargs options{{"text_one_liner", "Rapat"}, {"language", "English"}, {"number_of_captions", 2}};
  // The context is a shared C++ object and not JSON, so it goes in through set_object and not in
  // the list of options.
  options.set_object("multimodal_context", context);

  const auto from_bytes = run(captioner->convert(video_10s(), options));
  EXPECT_EQ(from_bytes.tag, "caption");
  // The tolerance allows for the length to shift a little when the video is encoded again at one
  // frame per second.
  EXPECT_NEAR(std::get<Json>(from_bytes.metadata)["video_duration"].get<double>(), 10.0, 0.6);
  const auto path = dir_.write("rapat.mp4", media_fixtures::to_string(video_10s()));
  const auto from_path = run(captioner->convert(path.string(), options));
  EXPECT_EQ(from_path.result, "Pola uji.");

  const auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& body = requests[i].json;
    const std::string system = body["systemInstruction"]["parts"][0]["text"];
    EXPECT_NE(system.find("produce 2 captions in English"), std::string::npos);
    EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
    const Json& parts = body["contents"][0]["parts"];
    // The order is prompt text, video, then the caller's context. The size is asserted first
    // because reading past the end of a const JSON array is undefined.
    ASSERT_EQ(parts.size(), 3U);
    const std::string user = parts[0]["text"];
    EXPECT_NE(user.find("Title: Rapat"), std::string::npos);
    EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "video/mp4");
    EXPECT_EQ(parts[2]["text"], "Notes of the meeting.");
    // The sampler re-encoded the video at one frame per second.
    const std::string data = parts[1]["inlineData"]["data"];
    // The payload is decoded and its frame rate measured, so this looks at the video that was
    // really sent and not at the settings of the sampler.
    const auto decoded = media_fixtures::discover(orva_multimodal::utils::decode_strict_base64(data).value());
    EXPECT_NEAR(decoded.fps, 1.0, 0.01);
  }
  // Only the second request came from a path, so only it has a name to check. The sampler puts
  // "1fps_" in front of the file's own name, and the prompt shows the name of the sampled file.
  EXPECT_NE(requests[1].json["contents"][0]["parts"][0]["text"].get<std::string>().find("Main Video Filename: 1fps_rapat.mp4"),
            std::string::npos);
}

TEST_F(LmVideoCaptionE2E, InvalidThenValidBlockedAndTimedOut) {
  // Switching the transform off sends the video as it is, so this test does not need the sampler.
  auto captioner = gemini_captioner(30, Kwargs{{"transform", nullptr}});
  // Wraps the text in the reply format of the Gemini API. Json::array is written out because
  // nested braces alone may be read as an object when a list starts with a string.
  const auto reply = [](const std::string& text) {
    return Json{{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", text}}})}, {"role", "model"}}},
                                              {"finishReason", "STOP"}}})}}
        .dump();
  };
  gemini_.script(200, reply("Here you go: not json"));
  gemini_.script(200, reply(kGoodAnswer));
  orva_core::testing::LogCapture logs;
  EXPECT_EQ(run(captioner->convert(video_10s())).result, "Pola uji.");
  EXPECT_TRUE(logs.contains("Retry 1/2 failed"));
  EXPECT_EQ(generate_requests().size(), 2U);

  // A reply blocked for safety holds no output: asked for again, then the last invalid result.
  gemini_.script(200, R"({"promptFeedback": {"blockReason": "SAFETY"}})");
  // Two are scripted because two attempts are made by default; each attempt uses up one scripted
  // reply.
  gemini_.script(200, R"({"promptFeedback": {"blockReason": "SAFETY"}})");
  const auto blocked = expect_throw<MediaResultOperationError>([&] { (void)run(captioner->convert(video_10s())); });
  EXPECT_NE(blocked.message().find("The model returned no output. Retry or choose another model."), std::string::npos);
  // 2 from the first conversion and 2 from this one.
  EXPECT_EQ(generate_requests().size(), 4U);

  // A time-out is not repeated by the captioner. Only this request runs under the short limit, and the limit
  // leaves a loaded machine time to send it whole: the server holds its answer far longer (its wait ends when
  // the server stops), so the one request arrives and then runs out of time.
  auto impatient = gemini_captioner(5.0, Kwargs{{"transform", nullptr}});
  gemini_.script(200, reply(kGoodAnswer), {}, std::chrono::milliseconds(120000));
  const auto late = expect_throw<MediaOperationTimeoutError>([&] { (void)run(impatient->convert(video_10s())); });
  EXPECT_EQ(late.message(), "Media processing exceeded its time limit. Reduce media size or adjust the processing limit.");
  // One more than the 4 before. The two attempts allowed by default would have made it 6 if a
  // time-out were repeated.
  EXPECT_EQ(generate_requests().size(), 5U);
}

// An answer nested far deeper than any caption (valid JSON, about 200 KB) is an invalid answer, exactly as one
// that is no JSON at all: each is asked for again, then refused. Nothing follows its 100,000 levels.
TEST_F(LmVideoCaptionE2E, AnAnswerNestedTooDeeplyIsAnInvalidAnswer) {
  auto captioner = gemini_captioner(30, Kwargs{{"transform", nullptr}});
  // Brackets for 100,000 arrays inside each other, correctly closed. The parser has to give up at
  // a depth limit, since following each level by recursion could exhaust the stack.
  const std::string deep =
      R"({"video_summary": "s", "segments": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Both answers run through the same checks with the same expected message, so nesting too deep
  // cannot drift into an error of its own.
  for (const std::string& answer : {std::string("Here you go: not json"), deep}) {
    // Shortened because the second answer would put about 200 KB into the output of a failed
    // check.
    SCOPED_TRACE(answer.substr(0, 40));
    const std::size_t before = generate_requests().size();
    // This reply stays in place for the requests that follow, so both attempts receive the same
    // bad answer; script(), used above, supplies one reply per call.
    gemini_.set_json_reply(answer);
    const auto e = expect_throw<MediaResultOperationError>([&] { (void)run(captioner->convert(video_10s())); });
    EXPECT_EQ(e.message(),
              "The video caption result is missing or has an unexpected format. The model response is not valid JSON. "
              "Check the model response format or choose another model.");
    EXPECT_EQ(generate_requests().size() - before, 2U);
  }
}

TEST_F(LmVideoCaptionE2E, AVideoAboveTheInlineLimitIsUploadedAndDeleted) {
  endpoints_.reset();
  // The third argument lowers the limit for inline data to 64 * 1024 = 65,536 bytes. The
  // ten-second video then counts as too large without the test having to generate a really big
  // one.
  endpoints_.emplace(gemini_.base_url(), gemini_.base_url(), std::size_t{64 * 1024});
  gemini_.set_processing_polls(0);
  gemini_.set_json_reply(kGoodAnswer);
  auto captioner = gemini_captioner(30, Kwargs{{"transform", nullptr}});
  EXPECT_EQ(run(captioner->convert(video_10s())).result, "Pola uji.");
  EXPECT_EQ(gemini_.count("/upload/v1beta/files"), 2U);  // start, then upload and finalize
  const auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 1U);
  // Index 0 is the prompt text, so the video is part 1, as it is when sent inline.
  const Json& video_part = requests[0].json["contents"][0]["parts"][1];
  // Asserted before the lookup, because reading a missing key from a const JSON object is
  // undefined. It also shows that the video went as a reference and not as inline data.
  ASSERT_TRUE(video_part.contains("fileData"));
  const std::string uri = video_part["fileData"]["fileUri"];
  const auto deleted = gemini_.deleted_files();
  ASSERT_EQ(deleted.size(), 1U);
  // The deleted name must be part of the address used in the request, so the file removed is the
  // one that was uploaded for it.
  EXPECT_NE(uri.find(deleted[0]), std::string::npos);
}

}  // namespace
