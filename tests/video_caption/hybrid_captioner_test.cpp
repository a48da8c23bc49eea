// The hybrid video captioner's parts that need no model: the flow context and its processor cache, the flow
// registry, construction checks, the utility getters, the step guard, and the context documents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/gst_backend.hpp"
#include "support/hybrid_captioners.hpp"

namespace {

using namespace orva_test::hybrid;
using orva_core::VideoCaptionMetadata;
using namespace orva_multimodal::exceptions;
using orva_test::expect_throw;
namespace gst = orva_multimodal::media_toolkit::processor;

// FlowContext refuses a null logger, so the contexts built by hand in these tests get this one.
orva_core::LoggerPtr test_logger() { return orva_core::LoggerManager().get_logger("hybrid_test"); }

// The registry and construction tests need a handler to store, never its result, so this one
// finishes at once with no metadata. No test here runs it.
FlowHandler empty_flow() {
  return [](FlowContextPtr, Attachment, Caption, Kwargs) -> orva_core::Task<std::optional<VideoCaptionMetadata>> {
    co_return std::nullopt;
  };
}

// A processor no flow runs: only its identity matters here.
ToolkitPtr some_processor() { return gst::frame_sampling_processor::GstFrameSamplingProcessor::create(); }

// ---- models ----

TEST(HybridModels, VocabularyAndContext) {
  EXPECT_EQ(orva_multimodal::to_string(PipelineMode::DIRECT_LM_CAPTION), "direct_lm_caption");
  EXPECT_EQ(orva_multimodal::to_string(HybridPreset::PELKIN_E2E_AUDIO_DRIVEN), "pelkin_e2e_audio_driven");
  // A std::set iterates in sorted order, which is also the order in which the registry's refusal
  // lists the component names further down.
  EXPECT_EQ(ALL_COMPONENTS(), (std::set<std::string, std::less<>>{"image_captioner", "keyframe_extractor", "segmenter",
                                                                  "transcriber", "video_captioner"}));
  // The logger is the one thing a context cannot do without: null is refused in the constructor
  // and reported as a "missing" issue, so no context exists with a null logger.
  const auto refused = expect_throw<orva_core::ValidationError>([] { FlowContext ctx(nullptr); });
  EXPECT_EQ(refused.errors().at(0).type, "missing");
  FlowContext a(test_logger());
  FlowContext b(test_logger());
  EXPECT_EQ(a.video_captioner, nullptr);
  EXPECT_NE(a.processors, b.processors);  // each record has its own cache unless one is handed in
}

// Three factories cover the outcomes of a lookup: a processor, a null pointer and an exception.
// The first two are stored in the cache and end the matter for that name; an exception leaves no
// entry, so the next lookup runs the factory again.
TEST(HybridModels, GetProcessorBuildsOnceKeepsNoneAndForgetsFailures) {
  const ToolkitPtr sampler = some_processor();
  auto owner = std::make_shared<ProcessorCache>();
  // The third argument hands in a cache owned elsewhere. The test keeps its own pointer to it, so
  // it can look at what get_processor stored without going through the context.
  FlowContext ctx(test_logger(), {}, owner);
  int built = 0;
  int failed = 0;
  ctx.processor_factories["frame_sampler"] = [&] {
    ++built;
    return sampler;
  };
  ctx.processor_factories["audio_extractor"] = [&] {
    ++built;
    return ToolkitPtr();
  };
  ctx.processor_factories["video_clipper"] = [&]() -> ToolkitPtr {
    ++failed;
    throw std::runtime_error("no clipper");
  };
  EXPECT_EQ(ctx.get_processor("frame_sampler"), sampler);
  EXPECT_EQ(ctx.get_processor("frame_sampler"), sampler);
  EXPECT_EQ(owner->get("frame_sampler"), sampler);  // the owner's cache is the context's
  EXPECT_EQ(ctx.get_processor("audio_extractor"), nullptr);
  EXPECT_EQ(ctx.get_processor("audio_extractor"), nullptr);
  EXPECT_TRUE(owner->contains("audio_extractor"));  // the none is kept
  // Four lookups ran two factories once each. A cache that took a stored null for "not built yet"
  // would run the audio_extractor factory twice and give 3.
  EXPECT_EQ(built, 2);
  EXPECT_THROW((void)ctx.get_processor("video_clipper"), std::runtime_error);
  EXPECT_THROW((void)ctx.get_processor("video_clipper"), std::runtime_error);
  // Both lookups reached the factory, because the first exception was not remembered.
  EXPECT_EQ(failed, 2);
  EXPECT_FALSE(owner->contains("video_clipper"));
  // A name with no factory gives null too, but unlike a factory's null it is not stored, as the
  // size checked next shows.
  EXPECT_EQ(ctx.get_processor("unknown"), nullptr);
  // The two entries are frame_sampler and the null audio_extractor; neither the throwing name nor
  // the unknown one added any.
  EXPECT_EQ(owner->size(), 2U);
}

// ---- the registry ----

TEST(HybridRegistry, RefusesBadRequirementsAndKeepsTheRegistry) {
  FlowRegistry registry("Probe");
  struct Case {
    const char* name;
    // A requirement list is an array. A plain name in it is required by itself, and a nested array
    // is a group in which any one name is enough.
    Json required;
    std::string next_step;
  };
  const std::string kinds = "Use component names, or tuples of component names where any one of them is enough.";
  const std::string unknown =
      "Unknown component captioner; use image_captioner, keyframe_extractor, segmenter, transcriber, or "
      "video_captioner.";
  // The first two rows break the shape of the list and get the text that explains it. The last two
  // have a good shape but a name outside ALL_COMPONENTS, at the top level and inside a group, and
  // get the list of usable names.
  const std::vector<Case> cases = {
      {"a number", Json::array({"segmenter", 5}), kinds},
      {"not a list", Json("segmenter"), kinds},
      {"unknown name", Json::array({"captioner"}), unknown},
      {"unknown in a group", Json::array({Json::array({"video_captioner", "captioner"})}), unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = catch_error<MultimodalError>([&] { registry.register_flow("bad", empty_flow(), c.required); });
    EXPECT_EQ(e.class_name, "ComponentConfigError");
    EXPECT_EQ(e.message, "Hybrid flow registry needs a valid required_components. " + c.next_step);
    EXPECT_EQ(e.debug_info["stage"], "configure");
    EXPECT_EQ(e.debug_info["modality"], "video");
  }
  // All four attempts used the key "bad". An empty registry at the end means the requirements are
  // checked before the entry is stored.
  EXPECT_TRUE(registry.keys().empty());
}

// A mode can be registered by enum member or by its text, and both lead to one entry. Deriving a
// registry takes a copy of the entries at that moment, after which the two go separate ways.
TEST(HybridRegistry, MemberAndTextShareAnEntryAndSubclassesCopyOnce) {
  // This list is exact, so a test that registered a mode of its own on HybridVideoToCaption would
  // break it. Tests that need further modes use the subclasses Mine and Probe instead.
  EXPECT_EQ(HybridVideoToCaption::flow_registry().keys(),
            (std::vector<std::string>{"direct_lm_caption", "e2e_comprehensive"}));
  const Json any_of_three = Json::array({Json::array({"video_captioner", "image_captioner", "transcriber"})});
  EXPECT_EQ(*HybridVideoToCaption::flow_registry().at("e2e_comprehensive").requirements, any_of_three);
  FlowRegistry base("Base");
  base.register_flow(PipelineMode::DIRECT_LM_CAPTION, empty_flow(), Json::array({"segmenter"}));
  // The capture has to exist before the second registration, since that call logs the warning.
  orva_core::testing::LogCapture logs;
  base.register_flow("direct_lm_caption", empty_flow());
  EXPECT_TRUE(logs.contains("register_flow: mode 'direct_lm_caption' already exists in Base and will be overwritten."));
  // Overwriting replaces the whole entry: the segmenter requirement of the first registration is
  // gone, because the second gave none.
  EXPECT_TRUE(base.at("direct_lm_caption").requirements->empty());

  // The copy is taken here, after direct_lm_caption and before "later" and "mine". So both
  // registries hold the first mode, and each of the others shows up only where it was registered.
  FlowRegistry sub(base, "Sub");
  base.register_flow("later", empty_flow());
  sub.register_flow("mine", empty_flow());
  EXPECT_EQ(sub.keys(), (std::vector<std::string>{"direct_lm_caption", "mine"}));
  EXPECT_EQ(base.keys(), (std::vector<std::string>{"direct_lm_caption", "later"}));
}

// A subclass with a registry of its own.
class Mine : public HybridVideoToCaption {
 public:
  // The constructor calls this again for each captioner, so declare_subclass has to hand back the
  // same registry every time; otherwise a mode registered through one call would be unknown to the
  // next.
  static FlowRegistry& flow_registry() { return declare_subclass<Mine, HybridVideoToCaption>(); }
  // Passing Mine's registry to the base constructor is what makes the mode be looked up there. The
  // default mode "mine_only" is not registered by the class itself, so a test must register it
  // before it builds a Mine.
  explicit Mine(HybridComponents c = {}, ModeKey mode = "mine_only", Json audio = nullptr,
                std::optional<orva_multimodal::modality_converter::video_to_text::Transforms> transform = std::nullopt,
                Kwargs further = {})
      : HybridVideoToCaption(flow_registry(), std::move(c), std::move(mode), std::move(audio), std::move(transform),
                             std::move(further)) {}
};

// Another subclass, with the modes the construction tests use.
class Probe : public HybridVideoToCaption {
 public:
  explicit Probe(HybridComponents c = {}, ModeKey mode = "needs_nothing", Json audio = nullptr,
                 std::optional<orva_multimodal::modality_converter::video_to_text::Transforms> transform = std::nullopt,
                 Kwargs further = {})
      : HybridVideoToCaption(flow_registry(), std::move(c), std::move(mode), std::move(audio), std::move(transform),
                             std::move(further)) {}
  static FlowRegistry& flow_registry() {
    // The static reference makes the lambda run once, on first use. Without it each construction
    // would register both modes again and log an overwrite warning. The lambda spells out its
    // reference return type because a deduced one would be a copy, which a non-const reference
    // cannot bind to.
    static FlowRegistry& registry = [] () -> FlowRegistry& {
      FlowRegistry& r = declare_subclass<Probe, HybridVideoToCaption>();
      // This flow needs the segmenter and, besides it, either a video captioner or a transcriber.
      r.register_flow("needs_both", empty_flow(),
                      Json::array({"segmenter", Json::array({"video_captioner", "transcriber"})}));
      r.register_flow("needs_nothing", empty_flow());
      return r;
    }();
    return registry;
  }
};

TEST(HybridRegistry, ASubclassModeIsUnknownToTheBase) {
  Mine::flow_registry().register_flow("mine_only", empty_flow());
  EXPECT_NO_THROW(Mine({}, "mine_only"));
  // Registering on Mine left the base's registry as it was, so the base refuses the mode and its
  // message names just its two built-in modes.
  const auto e = catch_error<MultimodalError>([] { HybridVideoToCaption({}, "mine_only"); });
  EXPECT_EQ(e.message,
            "Hybrid video captioner needs a valid pipeline_mode. Use direct_lm_caption, e2e_comprehensive, or a mode "
            "registered with register_flow().");
}

// ---- construction ----

TEST(HybridConstruction, RefusesWhatItsFlowCannotRun) {
  struct Case {
    const char* name;
    std::string mode;
    Json audio;
    std::string message;  // empty: accepted
  };
  const std::string prefix = "Hybrid video captioner needs a valid ";
  // The rows also fix the order of checks. "audio before mode" has a bad format and an unknown
  // mode, and the audio error is the one reported. "needs_both" without components fails both its
  // requirements but names only the first, the segmenter. The mode list in the "unknown mode" row
  // comes from Probe's registry: the two copied from the base plus its own two.
  const std::vector<Case> cases = {
      {"no captioner", "direct_lm_caption", nullptr,
       prefix + "video_captioner or image_captioner. Pass at least one when pipeline_mode is direct_lm_caption."},
      {"a required name", "needs_both", nullptr, prefix + "segmenter. Pass it when pipeline_mode is needs_both."},
      {"no requirement", "needs_nothing", nullptr, ""},
      {"blanks, dot and capitals", "needs_nothing", Json{{"output_format", " .MP3 "}}, ""},
      {"empty mapping", "needs_nothing", Json::object(), ""},
      {"flac", "needs_nothing", Json{{"output_format", "flac"}},
       prefix + "audio_extractor_config. Use output_format m4a, mp3, ogg, or wav."},
      {"text", "needs_nothing", Json("mp3"),
       prefix + "audio_extractor_config. Pass a dict of audio extraction options with valid values."},
      {"mistyped", "needs_nothing", Json{{"sample_rate", "fast"}},
       prefix + "audio_extractor_config. Pass a dict of audio extraction options with valid values."},
      {"audio before mode", "nobody", Json{{"output_format", "flac"}},
       prefix + "audio_extractor_config. Use output_format m4a, mp3, ogg, or wav."},
      {"unknown mode", "nobody", nullptr,
       prefix + "pipeline_mode. Use direct_lm_caption, e2e_comprehensive, needs_both, needs_nothing, or a mode "
                "registered with register_flow()."},
      {"comprehensive without a captioner or transcriber", "e2e_comprehensive", nullptr,
       prefix + "video_captioner, image_captioner, or transcriber. Pass at least one when pipeline_mode is "
                "e2e_comprehensive."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      Probe captioner({}, c.mode, c.audio);
      // The format is checked with blanks, leading dot and case set aside, so " .MP3 " passes as
      // mp3, but the stored config still holds the text " .MP3 ".
      EXPECT_EQ(captioner.audio_extractor_config(), c.audio);  // kept as given
      continue;
    }
    const auto e = catch_error<MultimodalError>([&] { Probe({}, c.mode, c.audio); });
    EXPECT_EQ(e.class_name, "ComponentConfigError");
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.debug_info["stage"], "configure");
  }
  Probe captioner({}, "needs_nothing");
  EXPECT_FALSE(captioner.denormalize_time());  // flows give seconds
  EXPECT_TRUE(captioner.postprocessors.empty());
  // The off setting is only a default: a caller can turn it on through the further keyword
  // arguments.
  EXPECT_TRUE(Probe({}, "needs_nothing", nullptr, std::nullopt, Kwargs{{"denormalize_time", true}}).denormalize_time());
}

// ---- utility processors ----

TEST(HybridProcessors, BuiltOnceSharedWithTheContextAndWithoutGStreamer) {
  // The captioner and its flow context share one cache, so whatever one side builds the other
  // finds. The first half shows this with processors that can be built, the second with the media
  // backend made unavailable.
  Probe captioner({}, "needs_nothing");
  const auto ctx = captioner._get_flow_context();
  EXPECT_EQ(ctx, captioner._get_flow_context());
  EXPECT_EQ(ctx->processors, captioner._internal_processors());
  // The context is asked first on purpose: it stores the sampler, and the getter called after it
  // must then return the stored one.
  const ToolkitPtr sampler = ctx->get_processor(UTILITY_FRAME_SAMPLER);
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(captioner._get_frame_sampler(2), sampler);  // the cached one, whatever rate is asked
  EXPECT_EQ(captioner._get_video_clipper(), ctx->get_processor(UTILITY_VIDEO_CLIPPER));

  Probe without({}, "needs_nothing", Json{{"output_format", "wav"}});
  const auto bare = without._get_flow_context();
  // The backend counts as absent from here to the end of the test. The guard must come after the
  // first half, which needs real processors.
  gst::backends::testing::ScopedGstUnavailable absent;
  orva_core::testing::LogCapture logs;
  EXPECT_EQ(without._get_audio_extractor(), nullptr);  // a direct call stores nothing ...
  EXPECT_FALSE(without._internal_processors()->contains(UTILITY_AUDIO_EXTRACTOR));
  EXPECT_EQ(bare->get_processor(UTILITY_AUDIO_EXTRACTOR), nullptr);  // ... the context keeps the none
  EXPECT_EQ(bare->get_processor(UTILITY_AUDIO_EXTRACTOR), nullptr);
  // The same direct call as before, but now the cache holds a null put there by the context, so it
  // returns that without a new attempt or a new warning.
  EXPECT_EQ(without._get_audio_extractor(), nullptr);
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) {
    // Finding the text at position 0 means the message starts with it; whatever follows is left
    // open.
    if (r.message.find("Could not load GstAudioExtractionProcessor (MediaBackendUnavailableError).") == 0) ++warnings;
  }
  EXPECT_EQ(warnings, 2U);  // the direct call, then the context's one attempt
  // Only the audio extractor may be absent. A missing sampler or clipper raises the backend error
  // to the caller, and since a failure is not stored, the cache still has just the one audio
  // entry.
  EXPECT_THROW((void)bare->get_processor(UTILITY_FRAME_SAMPLER), MediaBackendUnavailableError);
  EXPECT_THROW((void)bare->get_processor(UTILITY_VIDEO_CLIPPER), MediaBackendUnavailableError);
  EXPECT_EQ(without._internal_processors()->size(), 1U);
}

// ---- the step guard ----

class NamedInvokerError : public inf::BaseInvokerError {
 public:
  // Takes the place of a provider's error class. The names run from the most specific class to its
  // base, and the list must not be empty because class_name() reads its front. They are views, so
  // the text must outlive the error; the tests pass literals.
  explicit NamedInvokerError(std::vector<std::string_view> names) : names_(std::move(names)) {}
  std::string_view class_name() const noexcept override { return names_.front(); }
  std::vector<std::string_view> class_names() const override { return names_; }

 private:
  std::vector<std::string_view> names_;
};

class HybridGuard : public orva_test::AsyncTest {
 public:
  // The error is taken by value so that it lives in the coroutine itself and not in a caller's
  // temporary.
  template <class E>
  static orva_core::Task<int> failing(E error) {
    throw error;
    // Never reached, but it is what makes this function a coroutine. Without it the throw would
    // happen while the guard's argument is being built, before there is a task to guard.
    co_return 0;
  }
  // Runs a failing task under the guard and returns the translated error. The scope is the part
  // that lets the guard speak of the language model provider; with nullopt it keeps to the
  // component's name.
  template <class E>
  orva_test::Caught guarded(std::string task, std::string component, std::optional<InvokerErrorScope> scope, E error) {
    return catch_error<MultimodalError>(
        [&] { (void)run(_wrap_unexpected_errors(task, component, scope, failing(std::move(error)))); });
  }
};

TEST_F(HybridGuard, TranslatesForeignErrorsByRow) {
  const std::string process = "process";
  struct Case {
    const char* name;
    // Each row is a callable because guarded() is a template: the error must be thrown with its
    // own static type, which a common field in the table would lose.
    std::function<orva_test::Caught(HybridGuard&)> raise;
    std::string class_name;
    std::string message;
    std::string stage;
    std::string error_type;
  };
  // The same error serves the last two rows. Without a scope it reads as an unexpected failure of
  // the segmenter; with the transcription scope it names the provider error and gives rate limit
  // advice. Both report ProviderRateLimitError, the first name, as error_type.
  const NamedInvokerError rate({"ProviderRateLimitError", "BaseInvokerError"});
  const std::vector<Case> cases = {
      {"time-out", [](HybridGuard& t) { return t.guarded("video segmentation", "segmenter", std::nullopt, orva_core::TimeoutError()); },
       "MediaOperationTimeoutError",
       "The video segmentation operation failed due to timeout: the segmenter exceeded its time limit. Retry the "
       "request, or increase the segmenter's time limit.",
       process, "TimeoutError"},
      {"validation", [](HybridGuard& t) { return t.guarded("image caption", "image captioner", IMAGE_CAPTION_SCOPE, orva_core::ValidationError("X", {})); },
       "MediaResultOperationError",
       "The image caption result is missing or has an unexpected format. The image captioner returned data in an "
       "unexpected format. Check the image captioner output.",
       "result", "ValidationError"},
      {"key lookup", [](HybridGuard& t) { return t.guarded("keyframe extraction", "keyframe extractor", std::nullopt, std::out_of_range("secret key")); },
       "MediaOperationFailedError",
       "The keyframe extraction operation failed: the keyframe extractor failed unexpectedly. Check the media input "
       "and processing options, then try again.",
       process, "out_of_range"},
      {"invoker without scope", [&](HybridGuard& t) { return t.guarded("video segmentation", "segmenter", std::nullopt, rate); },
       "MediaOperationFailedError",
       "The video segmentation operation failed: the segmenter failed unexpectedly. Check the media input and "
       "processing options, then try again.",
       process, "ProviderRateLimitError"},
      {"invoker with scope", [&](HybridGuard& t) { return t.guarded("audio transcription", "transcriber", TRANSCRIPTION_SCOPE, rate); },
       "MediaOperationFailedError",
       "The audio transcription operation failed: the language model provider raised ProviderRateLimitError. Wait "
       "before retrying and check the provider account quota.",
       process, "ProviderRateLimitError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = c.raise(*this);
    EXPECT_EQ(e.class_name, c.class_name);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.debug_info["stage"], c.stage);
    EXPECT_EQ(e.debug_info["error_type"], c.error_type);
    // The original text, such as "secret key" in the key lookup row, must not reach the debug
    // info. The error itself stays reachable through the cause checked next.
    EXPECT_EQ(e.debug_info["original_message"], "Lower-level error text omitted for safety.");
    EXPECT_TRUE(e.cause);
  }
}

// The guard translates only errors foreign to the library. Its own errors and cancellation go
// through as they are, which is why guards can be nested without the outer one hiding what the
// inner one found.
TEST_F(HybridGuard, PassesTaxonomyErrorsAndCancellationAndNestsInnermostFirst) {
  const MediaOperationFailedError own({.task = "x"});
  try {
    (void)run(_wrap_unexpected_errors("a", "b", std::nullopt, failing(own)));
    ADD_FAILURE();
  } catch (const MediaOperationFailedError& e) {
    // An equal reference id shows that the error that came out is the one thrown, not a new one of
    // the same class.
    EXPECT_EQ(e.reference_id(), own.reference_id());
  }
  // Cancellation must keep its type; turned into a media error it would look like a failed step to
  // whoever cancelled the task.
  EXPECT_THROW((void)run(_wrap_unexpected_errors("a", "b", std::nullopt, failing(orva_core::CancelledError()))),
               orva_core::CancelledError);
  const auto nested = catch_error<MultimodalError>([&] {
    (void)run(_wrap_unexpected_errors(
        "hybrid video caption", "caption flow", std::nullopt,
        _wrap_unexpected_errors("audio transcription", "transcriber", TRANSCRIPTION_SCOPE, failing(orva_core::TimeoutError()))));
  });
  // The inner guard turned the time-out into a library error, so the outer one passed it on and
  // the text speaks of the transcriber, not of the caption flow. rfind with position 0 tests for a
  // prefix.
  EXPECT_EQ(nested.message.rfind("The audio transcription operation failed due to timeout: the transcriber", 0), 0U);
}

// The issue's location becomes words: list name in the singular, item number, then field. So
// transcripts, 2, start_time in segment 3 reads "Segment 3 transcript 2 has an invalid
// start_time." The type "missing" changes the verb, and an empty location blames the segment as a
// whole. With only two parts the last is still read as the field, hence "an invalid 0".
TEST(HybridErrors, SegmentErrorDetail) {
  struct Case {
    std::int64_t index;
    Json loc;
    std::string type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, Json::array({"keyframes", 0, "time_offset"}), "missing", "Segment 0 keyframe 0 is missing time_offset."},
      {3, Json::array({"transcripts", 2, "start_time"}), "float_parsing", "Segment 3 transcript 2 has an invalid start_time."},
      {1, Json::array({"end_time"}), "float_type", "Segment 1 has an invalid end_time."},
      {4, Json::array(), "model_type", "Segment 4 is not a valid segment."},
      {0, Json::array({"keyframes", 0}), "model_type", "Segment 0 keyframe has an invalid 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The message and the input are both "secret" so that the exact comparison fails if either
    // leaks into the detail.
    const orva_core::ValidationError error(
        "VideoSegment", {orva_core::ValidationIssue{.loc = c.loc, .type = c.type, .msg = "secret", .input = "secret"}});
    EXPECT_EQ(_segment_error_detail(c.index, error), c.expected);
  }
  // The record's own issues read the same way.
  try {
    (void)orva_core::VideoSegment::model_validate(Json{{"keyframes", Json::array({Json{{"caption", "x"}}})}});
    // Without this line the test would pass silently if the record accepted a keyframe that has no
    // time_offset.
    ADD_FAILURE();
  } catch (const orva_core::ValidationError& e) {
    EXPECT_EQ(_segment_error_detail(0, e), "Segment 0 keyframe 0 is missing time_offset.");
  }
}

// ---- context documents ----

TEST(HybridContext, DocumentBytes) {
  // The document is compared byte for byte: two-space indentation, fields in the record's order,
  // and whole seconds written as 0.0, not 0.
  const auto doc = _build_transcript_attachment(
      {orva_core::AudioTranscript{.text = "Halo", .start_time = 0.0, .end_time = 2.5, .lang_id = "id"}});
  ASSERT_EQ(doc.size(), 1U);
  EXPECT_EQ(doc[0].filename, "transcripts.json");
  EXPECT_EQ(doc[0].data.view(),
            "[\n  {\n    \"text\": \"Halo\",\n    \"start_time\": 0.0,\n    \"end_time\": 2.5,\n    \"lang_id\": \"id\"\n  }\n]");
  // With nothing to tell there is no attachment at all, rather than a document holding an empty
  // list.
  EXPECT_TRUE(_build_transcript_attachment({}).empty());
  EXPECT_TRUE(_build_previous_captions_attachment({}, "d", "x.json").empty());

  struct Case {
    Json value;
    std::string text;
  };
  // Quotes, backslashes and control characters are escaped, while a slash and valid UTF-8 stay as
  // they are. A byte that is not UTF-8 becomes the replacement character, EF BF BD, instead of
  // raising an error. Doubles keep a decimal point up to 1e15 and switch to an exponent at 1e16;
  // an integer has none. NaN and -Infinity are written as bare words, which strict JSON parsers
  // refuse.
  const std::vector<Case> cases = {
      {Json("Caf\xC3\xA9 \"q\" \\ /"), "\"Caf\xC3\xA9 \\\"q\\\" \\\\ /\""},
      {Json("a\nb\x01\x1f\t"), "\"a\\nb\\u0001\\u001f\\t\""},
      {Json("bad \xFF byte"), "\"bad \xEF\xBF\xBD byte\""},
      {Json(3.0), "3.0"},
      {Json(1e-05), "1e-05"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e+16"},
      {Json(std::nan("")), "NaN"},
      {Json(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {Json(7), "7"},
      {Json::object(), "{}"},
      {Json{{"a", Json::array()}, {"b", nullptr}, {"c", true}}, "{\n  \"a\": [],\n  \"b\": null,\n  \"c\": true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hybrid_video_to_caption::detail::context_json(c.value), c.text);
  }
}

TEST(HybridContext, FileNamesAndFrameOptions) {
  // Only the last extension goes. Dots that open the name do not start an extension, so "..mp4"
  // stays whole, and a dot in a directory, as in "dir.old/clip", is left alone.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"clip.final.mp4", "clip.final"}, {".mp4", ".mp4"}, {"..mp4", "..mp4"}, {"clip.", "clip"},
      {"dir.old/clip", "dir.old/clip"}, {"", ""},           {"a\\b.c", "a\\b"}};
  for (const auto& [name, clean] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hybrid_video_to_caption::detail::clean_filename(name), clean);
  }
  Attachment video{.filename = "talk.mp4"};
  // A filename the caller gives is kept, but clean_filename still comes from the attachment:
  // "talk" from talk.mp4, not "x".
  EXPECT_EQ(_build_transcriber_prompt_context(video, Json{{"filename", "x"}}),
            (Json{{"filename", "x"}, {"clean_filename", "talk"}}));
  EXPECT_EQ(_build_transcriber_prompt_context(Attachment{}), (Json{{"filename", ""}, {"clean_filename", ""}}));

  std::vector<Attachment> frames;
  for (int i = 0; i < 12; ++i) frames.push_back(Attachment{.filename = "f" + std::to_string(i)});
  std::vector<std::string> captions;
  for (int i = 0; i < 12; ++i) captions.push_back("c" + std::to_string(i));
  Kwargs kwargs{{"language", "English"}};
  auto mine = std::make_shared<orva_multimodal::schema::MultimodalContext>();
  mine->items.emplace_back(std::string("note"));
  kwargs.set_object("multimodal_context", mine);
  // Frame 11 gets the nine frames before it, 2 to 10, and not itself. The captions have a window
  // of their own, ten long, which starts at c2 of the twelve given. The caller's items come last.
  const Kwargs out = _build_frame_context_kwargs(11, frames, kwargs, captions);
  const auto items = out.object<orva_multimodal::schema::MultimodalContext>("multimodal_context")->items;
  ASSERT_EQ(items.size(), 11U);  // frames 2..10, the captions document, the caller's note
  EXPECT_EQ(std::get<Attachment>(items[0]).filename, "f2");
  EXPECT_EQ(std::get<Attachment>(items[8]).filename, "f10");
  const Json doc = Json::parse(std::get<Attachment>(items[9]).data.view());
  EXPECT_EQ(doc["captions"].size(), 10U);
  EXPECT_EQ(doc["captions"][0], "c2");
  EXPECT_EQ(std::get<std::string>(items[10]), "note");
  EXPECT_EQ(mine->items.size(), 1U);  // the caller's list is untouched
  // The first frame has nothing before it, yet the context object is still set, with an empty
  // list.
  const Kwargs first = _build_frame_context_kwargs(0, frames, Kwargs{});
  EXPECT_TRUE(first.object<orva_multimodal::schema::MultimodalContext>("multimodal_context")->items.empty());
}

// Reads the summary and segments out of a result's metadata. Bad segments become a result error
// that names the segment, while a bad summary is left to the record's own check.
TEST(HybridResult, ParsesTheVideoCaptionersResult) {
  using orva_multimodal::schema::TextResult;
  const Json good = Json{{"start_time", 0}, {"end_time", 2}, {"segment_caption", Json::array({"a"})}};
  // An empty summary text gives way to the result's text, "fallback". The whole numbers in the
  // segment are accepted as times and read back as doubles.
  const auto parsed = _parse_video_captioner_result(
      TextResult{.result = "fallback", .tag = "caption", .metadata = Json{{"video_summary", ""}, {"segments", Json::array({good})}}});
  EXPECT_EQ(parsed.video_summary, "fallback");
  ASSERT_EQ(parsed.segments.size(), 1U);
  EXPECT_EQ(parsed.segments[0].end_time, 2.0);
  // Leaving out the segments is allowed; only a value that is not a list is refused, as the next
  // case shows.
  const TextResult summary_only{.result = "r", .metadata = Json{{"video_summary", "s"}}};
  EXPECT_EQ(_parse_video_captioner_result(summary_only).video_summary, "s");
  const auto not_list = catch_error<MultimodalError>([] {
    (void)_parse_video_captioner_result(TextResult{.metadata = Json{{"segments", Json{{"a", 1}}}}});
  });
  EXPECT_EQ(not_list.message,
            "The video caption result is missing or has an unexpected format. The segments are not a list. Check the "
            "video captioner output.");
  // Segments 1 and 2 are both bad. The error names segment 1, the first one, counting from zero.
  const TextResult bad_second{
      .metadata = Json{{"segments", Json::array({good, Json{{"end_time", "soon"}}, Json("junk")})}}};
  const auto second = catch_error<MultimodalError>([&] { (void)_parse_video_captioner_result(bad_second); });
  EXPECT_EQ(second.message,
            "The video caption result is missing or has an unexpected format. Segment 1 has an invalid end_time. "
            "Check the video captioner output.");
  EXPECT_EQ(second.debug_info["stage"], "result");
  EXPECT_TRUE(second.cause);
  // A summary that is not text fails the record's check; the result's text never stands in for it.
  for (const Json& summary : {Json(5), Json(nullptr), Json(true), Json::array({"a"}), Json{{"text", "a"}}}) {
    SCOPED_TRACE(summary.dump());
    const TextResult odd{.result = "fallback",
                         .metadata = Json{{"video_summary", summary}, {"segments", Json::array()}}};
    // This comes out as the record's own ValidationError, not as the translated result error that
    // a bad segment gives.
    EXPECT_THROW((void)_parse_video_captioner_result(odd), orva_core::ValidationError);
  }
}

}  // namespace
