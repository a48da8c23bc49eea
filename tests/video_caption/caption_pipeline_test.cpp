// The video converter bases: source checks, the transform chain, the caption pipeline's order, the
// post-processor chain and the duration probe, on real generated video with a scripted caption hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "orva_core/base64.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/video_to_text.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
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
using orva_multimodal::media_toolkit::MediaToolkit;
using orva_test::expect_throw;
using Bytes = std::vector<std::uint8_t>;

using media_fixtures::video_10s;

// A transform that records what it receives and hands on its replacement (or fails).
class RecordingTransform : public MediaToolkit {
 public:
  // The tag tells transforms of one chain apart: it ends up in the output's metadata, so a later
  // link or the hook can show which transform ran last.
  explicit RecordingTransform(std::string tag) : tag(std::move(tag)) {}
  std::string_view class_name() const noexcept override { return "RecordingTransform"; }
  std::string tag;
  // One entry for each call, kept in call order. An empty list therefore means the chain did not
  // reach this transform.
  std::vector<MediaValue> seen;
  std::vector<Kwargs> options;
  bool fail = false;
  bool give_list = false;

 protected:
  // Recording comes before the failure, so a call that fails still leaves its input in seen and
  // its options in options. Tests that reuse a transform after a failure have to clear seen first.
  orva_core::Task<MediaValue> _process(MediaValue input, Kwargs kw) override {
    seen.push_back(input);
    options.push_back(kw);
    if (fail) throw MediaOperationFailedError({.task = "transform " + tag});
    // The mark goes on a copy, so the entry in seen keeps the metadata as it arrived. That lets a
    // test find "a" in what b received although b writes "b" into its own output.
    Attachment out = input.as_attachment();
    out.metadata["by"] = tag;
    // Two outputs instead of one, for a caller that needs exactly one video and has to refuse a
    // list.
    if (give_list) co_return MediaValue(std::vector<MediaValue>{out, out});
    co_return MediaValue(out);
  }
};

// A captioner whose hook is scripted; it keeps what the hook received.
class ScriptedCaptioner : public BaseVideoToCaption {
 public:
  // Leaving out transform or pps passes nullopt on to the base, which differs from an empty list:
  // without a post-processor list the built-in time conversion is active, with an empty one it is
  // not.
  explicit ScriptedCaptioner(std::optional<Transforms> transform = std::nullopt,
                             std::optional<std::vector<Postprocessor>> pps = std::nullopt, Kwargs further = {})
      : BaseVideoToCaption(preset_checked<ScriptedCaptioner>(), std::move(transform), std::move(pps),
                           std::move(further)) {}
  // The preset name is ignored: whatever is asked for, the result is a captioner with the default
  // script.
  static std::shared_ptr<ScriptedCaptioner> from_preset(std::optional<std::string> = "default") {
    return std::make_shared<ScriptedCaptioner>();
  }
  static constexpr std::string_view kClassName = "ScriptedCaptioner";
  std::string_view class_name() const noexcept override { return kClassName; }

  // Times are written as minutes.seconds, so 0.05 means 5 s and 1.30 means 90 s. A test that
  // replaces the reply must do so before convert, since the hook reads it when it runs.
  std::optional<VideoCaptionMetadata> reply = VideoCaptionMetadata{
      .video_summary = "A test pattern.", .segments = {VideoSegment{.start_time = 0.05, .end_time = 1.30}}};
  // Counts the times the hook was entered; a test that expects an early refusal checks that it did
  // not grow.
  int calls = 0;
  std::optional<Attachment> video;
  std::optional<Caption> caption;
  // Empty in two cases: the hook has not run, or it ran and the probe found no duration. Tests
  // that care read it next to a result or to calls.
  std::optional<double> duration;
  Kwargs kwargs;

 protected:
  // Keeps its arguments and answers with the script. The base's work before the hook shows in
  // video, caption and kwargs, and its work after the hook shows in the converted result.
  orva_core::Task<std::optional<VideoCaptionMetadata>> _get_captions(Attachment v, Caption c, VideoDuration d,
                                                                     Kwargs kw) override {
    ++calls;
    video = std::move(v);
    caption = std::move(c);
    // Waits for the duration probe, so the value is settled before the reply goes back and can be
    // compared with the duration in the result's metadata.
    duration = co_await d.get();
    kwargs = std::move(kw);
    // A member is copied here, not moved, so one captioner can answer several conversions with the
    // same reply.
    co_return reply;
  }
};

// Exercises the base alone: its hook returns what it received.
class EchoConverter : public BaseVideoToText {
 public:
  explicit EchoConverter(std::optional<Transforms> transform = std::nullopt)
      : BaseVideoToText(preset_checked<EchoConverter>(), std::move(transform)) {}
  static std::shared_ptr<EchoConverter> from_preset(std::optional<std::string> = "default") {
    return std::make_shared<EchoConverter>();
  }
  static constexpr std::string_view kClassName = "EchoConverter";
  std::string_view class_name() const noexcept override { return kClassName; }
  // Holds a value only once the hook has run, which is how the tests tell a refused source from a
  // converted one.
  std::optional<VideoSource> received;
  Kwargs received_kwargs;

 protected:
  // The source is stored as the hook got it, after the chain, so text and transformed attachments
  // can both be inspected through the variant.
  orva_core::Task<TextResult> _convert(VideoSource source, Kwargs kw) override {
    received = source;
    received_kwargs = std::move(kw);
    co_return TextResult{.result = "done", .tag = "echo"};
  }
};

class VideoBase : public orva_test::AsyncTest {};

// Runs each bad source through a converter with one transform and checks the error's class and
// debug fields, then that neither the transform nor the hook saw anything.
TEST_F(VideoBase, RefusesEmptyAndNonVideoSourcesBeforeAnyWork) {
  struct Case {
    const char* name;
    orva_multimodal::modality_converter::ConverterSource source;
    std::string error;
    std::string source_kind;
    // Left empty for the sources that are refused as empty: their error names no media type, so
    // the two message checks are skipped.
    std::string mime_type;
  };
  const std::vector<Case> cases = {
      {"empty bytes", Bytes{}, "MediaInputInvalidError", "bytes", ""},
      {"blank text", std::string(" \n\t "), "MediaInputInvalidError", "string", ""},
      {"png", media_fixtures::make_image(8, 8, ".png"), "MediaInputUnsupportedError", "bytes", "image/png"},
      {"wav", media_fixtures::make_wav(1600), "MediaInputUnsupportedError", "bytes", "audio/x-wav"},
      {"unidentified", Bytes(64, 0x00), "MediaInputUnsupportedError", "bytes", "application/octet-stream"},
      {"text", media_fixtures::to_bytes("plain words, no video"), "MediaInputUnsupportedError", "bytes", "text/plain"},
  };
  for (const auto& c : cases) {
    // A new transform and converter for each case, so the checks for "nothing seen" cannot be met
    // or broken by an earlier case.
    auto first = MediaToolkit::create<RecordingTransform>("a");
    EchoConverter converter(Transforms{first});
    std::string error;
    std::string message;
    Json info;
    // The cases expect different classes, so the common base is caught and the class compared by
    // name. If nothing is thrown, error stays empty and the comparison fails.
    try {
      (void)run(converter.convert(c.source));
    } catch (const MultimodalError& e) {
      error = e.class_name();
      message = e.message();
      info = e.debug_info;
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(info["source_kind"], c.source_kind) << c.name;
    EXPECT_EQ(info["stage"], "validate") << c.name;
    EXPECT_EQ(info["modality"], "video") << c.name;
    if (!c.mime_type.empty()) {
      EXPECT_NE(message.find("(MIME type " + c.mime_type + ")"), std::string::npos) << message;
      EXPECT_NE(message.find("Use one of these media types: video/*."), std::string::npos);
    }
    EXPECT_TRUE(first->seen.empty()) << c.name;
    EXPECT_FALSE(converter.received) << c.name;
  }
}

// Three conversions share the same two transforms and converter: a full run, a run whose first
// transform fails, and a text source. What one run recorded must be cleared before the next is
// judged.
TEST_F(VideoBase, BytesRunTheChainInOrderAndTextReachesTheHookUnchanged) {
  auto a = MediaToolkit::create<RecordingTransform>("a");
  auto b = MediaToolkit::create<RecordingTransform>("b");
  EchoConverter converter(Transforms{a, b});
  const auto result = run(converter.convert(video_10s(), Kwargs{{"language", "English"}}));
  EXPECT_EQ(result.tag, "echo");
  ASSERT_EQ(a->seen.size(), 1U);
  const Attachment& first = a->seen[0].as_attachment();
  // The type was found from the bytes alone, and plain bytes carry no name, so the filename stays
  // empty.
  EXPECT_EQ(first.mime_type, "video/mp4");
  EXPECT_FALSE(first.filename);
  // b received a's output and the hook received b's, which together prove the order a, b, hook.
  EXPECT_EQ(b->seen[0].as_attachment().metadata["by"], "a");
  EXPECT_TRUE(a->options[0].empty());  // options go to the hook only
  EXPECT_EQ(std::get<MediaValue>(*converter.received).as_attachment().metadata["by"], "b");
  EXPECT_EQ(converter.received_kwargs.json("language"), "English");

  // A failing component stops the chain and its error passes unchanged.
  a->fail = true;
  // The first run left an entry here and a source in the hook; without clearing both, the checks
  // for an untouched b and hook would fail.
  b->seen.clear();
  converter.received.reset();
  EXPECT_THROW((void)run(converter.convert(video_10s())), MediaOperationFailedError);
  EXPECT_TRUE(b->seen.empty());
  EXPECT_FALSE(converter.received);

  // Text is neither profiled nor transformed here.
  a->fail = false;
  // By now a holds two inputs, the one from the full run and the one it recorded before throwing.
  a->seen.clear();
  (void)run(converter.convert(std::string("  clip.mp4 \n")));
  // The surrounding spaces and the line break survive, so a hook of this base that wants a path
  // has to trim and load the text itself.
  EXPECT_EQ(std::get<std::string>(*converter.received), "  clip.mp4 \n");
  EXPECT_TRUE(a->seen.empty());
}

// ---- the caption pipeline ----

class CaptionPipeline : public orva_test::AsyncTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so files written by one test are not in
  // another's folder.
  orva_test::TempDir dir_;
};

TEST_F(CaptionPipeline, ReturnsTheSummaryWithSecondsAndTheProbedDuration) {
  ScriptedCaptioner captioner;
  // The caller's video_duration is a decoy: it must be dropped in favour of the probed length,
  // while language must be passed on.
  const auto result = run(captioner.convert(video_10s(), Kwargs{{"video_duration", 999}, {"language", "English"}}));
  EXPECT_EQ(result.tag, "caption");
  EXPECT_EQ(result.result, "A test pattern.");
  const Json& metadata = std::get<Json>(result.metadata);
  std::vector<std::string> keys;
  for (const auto& [key, value] : metadata.items()) keys.push_back(key);
  // Compared as a vector, so the order of the keys is checked too: the duration is appended after
  // the caption's own fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"video_summary", "segments", "video_duration"}));
  EXPECT_DOUBLE_EQ(metadata["segments"][0]["start_time"].get<double>(), 5.0);  // 0.05 is five seconds
  // 1.30 is one minute and thirty seconds: 60 + 30 = 90.
  EXPECT_DOUBLE_EQ(metadata["segments"][0]["end_time"].get<double>(), 90.0);
  ASSERT_TRUE(captioner.duration);
  EXPECT_NEAR(*captioner.duration, 10.0, 0.3);  // from the container headers, not the caller's 999
  // Exact equality holds because the metadata carries the same number the hook awaited, not a
  // second measurement.
  EXPECT_EQ(metadata["video_duration"], *captioner.duration);
  EXPECT_FALSE(captioner.kwargs.contains("video_duration"));
  // The language is delivered twice, inside the caption settings and among the remaining options,
  // and hooks may read either.
  EXPECT_EQ(captioner.caption->language, "English");
  EXPECT_EQ(captioner.kwargs.json("language"), "English");
}

TEST_F(CaptionPipeline, OptionErrorsComeBeforeAnyRead) {
  struct Case {
    Kwargs options;
    std::string parameter;
    std::string next_step;
  };
  // attachments_context is another name for multimodal_context: its error is reported under the
  // latter, which is why the third case expects a parameter it did not pass.
  const std::vector<Case> cases = {
      {{{"number_of_captions", 0}}, "number_of_captions", "Input should be greater than or equal to 1."},
      {{{"multimodal_context", 3}}, "multimodal_context", "Pass a list of Attachment objects, bytes, or strings."},
      {{{"attachments_context", 3}}, "multimodal_context", "Pass a list of Attachment objects, bytes, or strings."},
  };
  for (const auto& c : cases) {
    ScriptedCaptioner captioner;
    orva_core::testing::LogCapture logs;
    // The path does not exist: an option error must win over the missing file.
    const auto e = expect_throw<MediaOperationConfigError>(
        [&] { (void)run(captioner.convert((dir_.path() / "missing.mp4").string(), c.options)); });
    EXPECT_EQ(e.debug_info["parameter"], c.parameter);
    EXPECT_EQ(e.message(), "Video captioning requires " + c.parameter + ". " + c.next_step);
    EXPECT_EQ(e.debug_info["source_kind"], "string");
    // This log line would show that work on the source had begun; its absence, with calls at zero,
    // places the option check first.
    EXPECT_FALSE(logs.contains("Converted str source"));
    EXPECT_EQ(captioner.calls, 0);
  }
}

TEST_F(CaptionPipeline, TextSourcesAreLoadedCheckedAndTransformedOnce) {
  const auto path = dir_.write("talk.mp4", media_fixtures::to_string(video_10s()));
  auto t = MediaToolkit::create<RecordingTransform>("t");
  ScriptedCaptioner captioner(Transforms{t});
  (void)run(captioner.convert(path.string()));
  // The base leaves text untransformed, so the caption pipeline has to run the chain itself after
  // loading. Exactly one entry shows that it does so, and not twice.
  ASSERT_EQ(t->seen.size(), 1U);
  EXPECT_EQ(captioner.video->filename, "talk.mp4");
  EXPECT_EQ(captioner.video->mime_type, "video/mp4");
  EXPECT_EQ(captioner.video->metadata["by"], "t");

  // An image loads (the loader admits images) and is then refused as no video.
  const auto png = dir_.write("cat.png", media_fixtures::to_string(media_fixtures::make_image(8, 8, ".png")));
  const auto e = expect_throw<MediaInputUnsupportedError>([&] { (void)run(captioner.convert(png.string())); });
  // The error names what the caller passed, a string, even though the refusal came after the file
  // had been loaded into an attachment.
  EXPECT_EQ(e.debug_info["source_kind"], "string");
  // A missing file is the loader's own error.
  EXPECT_THROW((void)run(captioner.convert((dir_.path() / "none.mp4").string())), MediaSourceNotFoundError);
  // A transform that gives several outputs leaves no one video.
  t->give_list = true;
  EXPECT_THROW((void)run(captioner.convert(path.string())), MediaOperationConfigError);
  // The single call is from the first conversion. The image, the missing file and the double
  // output each ended before the hook.
  EXPECT_EQ(captioner.calls, 1);
}

// A reply is checked once before the post-processors, for being there at all, and once after them,
// for holding caption text. The number of post-processor runs shows which check refused it.
TEST_F(CaptionPipeline, RequiresCaptionTextAtBothChecks) {
  int ran = 0;
  // Returning nullopt keeps the metadata as it was, so counting does not alter what the second
  // check sees.
  const Postprocessor count("count", Postprocessor::Sync([&](const VideoCaptionMetadata&) -> PostprocessorResult {
                              ++ran;
                              return std::nullopt;
                            }));
  struct Case {
    const char* name;
    std::optional<VideoCaptionMetadata> reply;
    bool ok;
    // 0 means the first check ended the call; 1 means the post-processors ran and the verdict came
    // after them.
    int postprocessor_runs;
  };
  const std::vector<Case> cases = {
      {"no metadata", std::nullopt, false, 0},
      {"blank everywhere",
       VideoCaptionMetadata{.video_summary = "  ", .segments = {VideoSegment{.segment_caption = {"", " \t"}}}}, false, 1},
      {"keyframes and speech only",
       VideoCaptionMetadata{.video_summary = "",
                            .segments = {VideoSegment{.transcripts = {{.text = "hi"}}, .keyframes = {{0.0, "a"}}}}},
       false, 1},
      {"one letter of caption", VideoCaptionMetadata{.video_summary = "", .segments = {VideoSegment{.segment_caption = {"", "a"}}}},
       true, 1},
  };
  for (const auto& c : cases) {
    // The counter is captured by reference and shared by all cases, so it starts again at zero for
    // each.
    ran = 0;
    ScriptedCaptioner captioner(std::nullopt, std::vector<Postprocessor>{count});
    captioner.reply = c.reply;
    if (c.ok) {
      // The result text is the summary, which is blank here. A single letter in one segment's
      // caption is enough to pass, even beside an empty caption.
      EXPECT_EQ(run(captioner.convert(video_10s())).result, "") << c.name;
    } else {
      const auto e = expect_throw<MediaResultOperationError>([&] { (void)run(captioner.convert(video_10s())); });
      EXPECT_EQ(e.message(),
                "The video caption result is missing or has an unexpected format. No caption text was generated. Retry "
                "or choose another model.");
      // The same bytes are reported as "bytes" when validation refuses them; at the result stage
      // the source has already become an attachment.
      EXPECT_EQ(e.debug_info["source_kind"], "attachment");
      EXPECT_EQ(e.debug_info["stage"], "result");
    }
    EXPECT_EQ(ran, c.postprocessor_runs) << c.name;
  }
}

TEST_F(CaptionPipeline, HookArgumentsCannotBeOptions) {
  ScriptedCaptioner captioner;
  // caption_data belongs to the arguments the pipeline itself hands to the hook, so an option of
  // that name is refused as a clash.
  EXPECT_THROW((void)run(captioner.convert(video_10s(), Kwargs{{"caption_data", 1}})), orva_core::TypeError);
}

// ---- post-processors ----

TEST(Postprocessors, ResolutionTableAndSwitch) {
  const Postprocessor& builtin = denormalize_video_caption_metadata_postprocessor();
  const Postprocessor f("f", Postprocessor::Sync([](const VideoCaptionMetadata& m) -> PostprocessorResult { return m; }));
  using List = std::vector<Postprocessor>;
  // given and denormalize go into the constructor, each possibly absent. stored is the list the
  // captioner keeps, reads is what denormalize_time() answers, and active is the list that would
  // run.
  struct Case {
    std::optional<List> given;
    std::optional<bool> denormalize;
    List stored;
    bool reads;
    List active;
  };
  // An explicit false strips each copy of the built-in: {f, builtin, builtin} becomes {f}. An
  // explicit true with {f} leaves the stored list alone and adds the built-in only to the active
  // one, at its end. With no switch given, the list decides, and duplicates in it are kept.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {builtin}, true, {builtin}},
      {std::nullopt, false, {}, false, {}},
      {List{}, std::nullopt, {}, false, {}},
      {List{f}, true, {f}, true, {f, builtin}},
      {List{builtin, f}, std::nullopt, {builtin, f}, true, {builtin, f}},
      {List{f, builtin, builtin}, false, {f}, false, {f}},
      {List{builtin, builtin}, std::nullopt, {builtin, builtin}, true, {builtin, builtin}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Kwargs further;
    // The option is set only when the case has one, because leaving it out and passing false give
    // different lists.
    if (c.denormalize) further.set("denormalize_time", *c.denormalize);
    ScriptedCaptioner captioner(std::nullopt, c.given, further);
    EXPECT_EQ(captioner.postprocessors, c.stored) << i;
    EXPECT_EQ(captioner.denormalize_time(), c.reads) << i;
    EXPECT_EQ(captioner._active_postprocessors(), c.active) << i;
  }

  ScriptedCaptioner captioner(std::nullopt, List{f, builtin});
  captioner.set_denormalize_time(true);
  EXPECT_EQ(captioner.postprocessors, (List{f, builtin}));  // no second copy
  // Unlike the constructor's option, the setter edits the stored list: false takes the built-in
  // out, and the next true appends it again, so it comes back last whatever its earlier place.
  captioner.set_denormalize_time(false);
  EXPECT_EQ(captioner.postprocessors, (List{f}));
  captioner.set_denormalize_time(true);
  EXPECT_EQ(captioner.postprocessors, (List{f, builtin}));
}

TEST(Postprocessors, UnknownOptionsMakeOneWarning) {
  orva_core::testing::LogCapture logs;
  ScriptedCaptioner captioner(std::nullopt, std::nullopt,
                              Kwargs{{"fps", 2}, {"denormalize_time", true}, {"colour", "red"}});
  // Both unknown names share one message in the order given; denormalize_time is a known option
  // and is not listed.
  EXPECT_TRUE(logs.contains("Ignoring unknown keyword arguments: fps, colour."));
}

TEST(Postprocessors, DenormalisesEveryTimeAsMmss) {
  VideoCaptionMetadata m{.video_summary = "s",
                         .segments = {VideoSegment{.start_time = 2.05,
                                                   .end_time = 1.75,
                                                   .transcripts = {{.text = "t", .start_time = 0.45, .end_time = 1.55}},
                                                   .keyframes = {{10.0, "k"}}},
                                      VideoSegment{}}};
  const auto out = denormalize_video_caption_metadata(m);
  // 2.05 stands for 125 s, but 2.05 has no exact binary form and the arithmetic lands just below.
  // The exact comparison pins this, so adding rounding to the conversion would fail here.
  EXPECT_EQ(*out.segments[0].start_time, 124.99999999999999);
  // Seconds above 59 are accepted and carried over: 1.75 is 60 + 75 = 135.
  EXPECT_EQ(*out.segments[0].end_time, 135.0);
  EXPECT_EQ(out.segments[0].transcripts[0].start_time, 45.0);
  EXPECT_DOUBLE_EQ(out.segments[0].transcripts[0].end_time, 115.0);
  EXPECT_EQ(out.segments[0].keyframes[0].time_offset, 600.0);
  // A segment without times stays without them; absent does not turn into zero.
  EXPECT_FALSE(out.segments[1].start_time);
  EXPECT_EQ(out.video_summary, "s");
}

class PostprocessorRun : public orva_test::AsyncTest {};

// Each block builds a captioner with its own list and calls the post-processor step directly,
// without a video or the hook, so the outcome depends on the list alone.
TEST_F(PostprocessorRun, ResultsAndFailuresOfEachKind) {
  const VideoCaptionMetadata input{.video_summary = "in"};
  const Postprocessor none("keep", Postprocessor::Sync([](const VideoCaptionMetadata&) -> PostprocessorResult {
                             return std::nullopt;
                           }));
  // The asynchronous kind takes the metadata by value, so the coroutine owns its input and does
  // not depend on a reference that may end while it is suspended.
  const Postprocessor replace(
      "replace", Postprocessor::Async([](VideoCaptionMetadata) -> orva_core::Task<PostprocessorResult> {
        co_return VideoCaptionMetadata{.video_summary = "async"};
      }));
  // Stands for a result of some other type; the name given here is the one the error message
  // repeats.
  const Postprocessor mapping("to_dict", Postprocessor::Sync([](const VideoCaptionMetadata&) {
                                return PostprocessorResult::other("dict");
                              }));
  // The exception's text plays the part of confidential data, to check that it stays out of the
  // message.
  const Postprocessor value_error("explode", Postprocessor::Sync([](const VideoCaptionMetadata&) -> PostprocessorResult {
                                    throw std::invalid_argument("secret sk-abc");
                                  }));
  const Postprocessor taxonomy("typed", Postprocessor::Sync([](const VideoCaptionMetadata&) -> PostprocessorResult {
                                 throw MediaResultOperationError({.task = "mine"});
                               }));

  {
    // The first entry returns nothing and the second replaces the metadata, so the chain goes on
    // after a "none" and the last result wins.
    ScriptedCaptioner c(std::nullopt, std::vector<Postprocessor>{none, replace}, Kwargs{{"denormalize_time", false}});
    orva_core::testing::LogCapture logs;
    EXPECT_EQ(run(c._run_postprocessors(input, std::string("x"))).video_summary, "async");
    EXPECT_TRUE(logs.contains("Postprocessor 'keep' returned None but was expected to return caption metadata; keeping "
                              "the previous output unchanged."));
  }
  {
    ScriptedCaptioner c(std::nullopt, std::vector<Postprocessor>{mapping, replace});
    const auto e = expect_throw<MediaOperationConfigError>([&] { (void)run(c._run_postprocessors(input, std::string("x"))); });
    EXPECT_EQ(e.message(),
              "Video captioning requires valid postprocessors. Post-processor to_dict returned dict instead of "
              "VideoCaptionMetadata. Return VideoCaptionMetadata or None from every post-processor.");
    EXPECT_EQ(e.debug_info["stage"], "process");
  }
  {
    ScriptedCaptioner c(std::nullopt, std::vector<Postprocessor>{value_error});
    const auto e =
        expect_throw<MediaUnexpectedOperationError>([&] { (void)run(c._run_postprocessors(input, std::string("x"))); });
    EXPECT_NE(e.message().find("video caption post-processing operation failed with invalid_argument: post-processor "
                               "explode raised an unexpected error."),
              std::string::npos)
        << e.message();
    EXPECT_EQ(e.message().find("sk-abc"), std::string::npos);
    // The original exception is still reachable as the cause, though its text is kept out of the
    // message.
    EXPECT_THROW(std::rethrow_exception(e.cause()), std::invalid_argument);
  }
  {
    ScriptedCaptioner c(std::nullopt, std::vector<Postprocessor>{taxonomy});
    const auto e = expect_throw<MediaResultOperationError>([&] { (void)run(c._run_postprocessors(input, std::string("x"))); });
    // The library's own error passes through unwrapped: its wording still comes from the task
    // "mine" given where it was thrown.
    EXPECT_NE(e.message().find("The mine result"), std::string::npos);
  }
  // The built-in one with a wrong result is an internal fault, worded as such.
  const auto internal = ScriptedCaptioner::_postprocessor_return_type_error(
      denormalize_video_caption_metadata_postprocessor(), "denormalize_video_caption_metadata", "dict", Json::object());
  EXPECT_EQ(internal->class_name(), "MediaUnexpectedOperationError");
  EXPECT_EQ(internal->message(),
            "The video caption post-processing operation failed with TypeError: built-in post-processor returned an "
            "invalid result. If the issue persists, contact the application owner.");
}

// ---- duration probe and loading ----

class DurationProbe : public orva_test::AsyncTest {};

// The probe runs beside the caller: here it waits for a signal the caller gives only after start() has
// returned, and gives none if it never comes. It is handed to the pool from the caller's loop, so it has not
// begun before that loop runs. Every awaiter gets the one result; a failing probe is none.
TEST_F(DurationProbe, RunsBesideTheCallerAndServesEveryAwaiter) {
  std::promise<void> caller_went_on;
  // Shared, so that the probe's closure can hold its own copy of the future; began is in a
  // shared_ptr for the same reason, as the probe runs on another thread.
  const std::shared_future<void> signal = caller_went_on.get_future().share();
  auto began = std::make_shared<std::atomic<bool>>(false);
  const VideoDuration pending =
      VideoDuration::start(ctx_.get_executor(), [signal, began]() -> std::optional<double> {
        began->store(true);
        // The wait is bounded so that a probe run inside start() ends with no value and fails the
        // check below, where an endless wait would hang the test.
        if (signal.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
        return 12.5;
      });
  EXPECT_FALSE(began->load());
  // The signal has to be given before run(), which holds this thread until the probe's result is
  // there.
  caller_went_on.set_value();
  EXPECT_EQ(run(pending.get()), 12.5);
  EXPECT_EQ(run(pending.get()), 12.5);

  const VideoDuration failing =
      VideoDuration::start(ctx_.get_executor(), []() -> std::optional<double> { throw std::bad_alloc(); });
  EXPECT_EQ(run(failing.get()), std::nullopt);
  // A duration can also be made without a probe, from a known number or from nothing, and is
  // awaited in the same way.
  EXPECT_EQ(run(VideoDuration(3.0).get()), 3.0);
  EXPECT_EQ(run(VideoDuration().get()), std::nullopt);
}

TEST_F(DurationProbe, ReadsTheContainerOrGivesNone) {
  ScriptedCaptioner captioner;
  const auto attachment = [](const Bytes& b) { return Attachment::from_bytes(SharedBytes::copy_of(std::span(b))); };
  const auto whole = captioner._get_video_duration_seconds(attachment(video_10s()));
  ASSERT_TRUE(whole);
  EXPECT_NEAR(*whole, 10.0, 0.3);

  // The level is lowered for the captioner's own logger, named after its class, and stays so until
  // the test ends, so that debug lines reach the capture.
  orva_core::testing::ScopedLogLevel debug("ScriptedCaptioner", orva_core::LogLevel::debug);
  orva_core::testing::LogCapture logs;
  EXPECT_FALSE(captioner._get_video_duration_seconds(attachment(Bytes(4096, 0x01))));
  EXPECT_TRUE(logs.contains("could not find a suitable parser"));
  // A truncated file: the duration is unknown and captioning goes on.
  const Bytes truncated(video_10s().begin(), video_10s().begin() + 2000);
  EXPECT_FALSE(captioner._get_video_duration_seconds(attachment(truncated)));
  // The first 2000 bytes are still recognised as video, so the source passes validation and only
  // the length is missing.
  EXPECT_EQ(run(captioner.convert(truncated)).result, "A test pattern.");
  EXPECT_FALSE(captioner.duration);
  {
    orva_core::testing::ScopedOptionalPackage absent("mediainfo", false);
    // Drops the lines of the earlier probes, so the match below must come from this call.
    logs.clear();
    // The same video gave about ten seconds above, so the missing package alone accounts for the
    // empty result.
    EXPECT_FALSE(captioner._get_video_duration_seconds(attachment(video_10s())));
    EXPECT_TRUE(logs.contains("mediainfo is not installed; skipping video duration extraction."));
  }
}

// A parser that fails is one warning with the parser's name and the error's own text, nothing more.
TEST_F(DurationProbe, AFailingParserIsOneWarningWithTheErrorsText) {
  const auto attachment = Attachment::from_bytes(SharedBytes::copy_of(std::span(video_10s())));
  // Has the parser's signature but throws at once. It is handed in as an argument, so the failure
  // path can be tested without a file that breaks the real parser.
  const auto failing =
      [](std::span<const std::uint8_t>,
         const std::function<void(const orva_multimodal::utils::detail::ContainerMetadata&)>&) -> bool {
    throw std::runtime_error("the stream header is cut short");
  };
  orva_core::testing::LogCapture logs;
  EXPECT_FALSE(BaseVideoToCaption::_probe_video_duration_seconds(
      attachment, orva_core::LoggerManager().get_logger("duration_probe_test"), failing));
  const auto warnings = logs.records();
  // Must stop the test when it fails, since the next lines index the first record.
  ASSERT_EQ(warnings.size(), 1U) << logs.text();
  EXPECT_EQ(warnings[0].level, orva_core::LogLevel::warning);
  EXPECT_EQ(warnings[0].message, "Failed to extract video duration via mediainfo: the stream header is cut short");
}

TEST_F(DurationProbe, LoaderGivesBytesAndTheNameTheSourceHas) {
  orva_test::TempDir dir;
  const auto path = dir.write("v.mp4", media_fixtures::to_string(video_10s()));
  EXPECT_EQ(run(BaseVideoToCaption::_load_video_source(path.string())).filename, "v.mp4");
  // Base64 text is decoded straight into bytes; with no path behind it there is no name to give,
  // and the size shows that nothing was lost.
  const auto decoded = run(BaseVideoToCaption::_load_video_source(orva_core::base64_encode(video_10s())));
  EXPECT_FALSE(decoded.filename);
  EXPECT_EQ(decoded.bytes.size(), video_10s().size());
}

}  // namespace
