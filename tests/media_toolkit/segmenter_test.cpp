// Segmenters and the keyframe extractor base: planning, materialisation in order, the output check, and the
// fixed-duration segmenter clipping through a clip backend registered under the test's own key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/keyframe_extractor.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support_clip.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::exceptions::MediaInputInvalidError;
using orva_multimodal::exceptions::MediaInputUnsupportedError;
using orva_test::expect_throw;
using namespace orva_multimodal::media_toolkit;
using keyframe_extractor::BaseKeyframeExtractor;
using keyframe_extractor::Keyframe;
using segmenter::FixedDurationSegmenter;
using segmenter::Segment;

// The bytes are plain text, so a test built on this input passes only while nothing on its path
// decodes the media. Name and extension are set separately, which lets a test pass one without the
// other; an explicit nullopt leaves the field unset instead of taking the default.
Attachment media(std::optional<std::string> mime, std::optional<std::string> name = "talk.mp4",
                 std::optional<std::string> extension = "mp4") {
  Attachment a;
  const std::string bytes = "not really a video";
  a.data = orva_inference::SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  a.mime_type = std::move(mime);
  a.filename = std::move(name);
  a.extension = std::move(extension);
  return a;
}

// A keyframe extractor with scripted plans and outputs; records the calls it receives.
class ScriptedExtractor : public BaseKeyframeExtractor {
 public:
  static std::shared_ptr<ScriptedExtractor> from_kwargs(const Kwargs&) { return create<ScriptedExtractor>(); }
  [[nodiscard]] std::string_view class_name() const noexcept override { return "ScriptedExtractor"; }
  std::vector<Keyframe> plans;
  std::vector<Json> metadata;                 // per index; a missing entry gives the plan's mapping
  std::optional<int> fail_at;                 // the index whose materialisation fails
  std::vector<std::pair<double, int>> calls;  // (time_offset, index) of each _materialize
  int extract_calls = 0;

 protected:
  // Ignores the media and hands back the scripted plans. The counter lets a test prove that a
  // refused input was turned away before this hook ran.
  orva_core::Task<std::vector<Keyframe>> _extract(Attachment) override {
    ++extract_calls;
    co_return plans;
  }
  // The call is recorded before the scripted failure is thrown, so a failing index still shows up
  // in `calls`.
  orva_core::Task<Attachment> _materialize(Attachment, Keyframe k, int index) override {
    calls.emplace_back(k.time_offset, index);
    if (fail_at && *fail_at == index) throw std::runtime_error("render failed");
    Attachment out;
    out.filename = "frame" + std::to_string(index) + ".jpg";
    // Metadata is matched to plans by index. With two entries and three plans, index 2 falls back
    // to its own plan's mapping, which is valid keyframe metadata.
    out.metadata = static_cast<std::size_t>(index) < metadata.size() ? metadata[index] : k.model_dump();
    co_return out;
  }
};

class KeyframeExtractorTest : public orva_test::AsyncTest {};

TEST_F(KeyframeExtractorTest, MaterialisesEachPlanInOrderAndChecksEveryOutput) {
  auto x = MediaToolkit::create<ScriptedExtractor>();
  x->plans = {{1.0, ""}, {2.0, ""}, {3.0, ""}};
  // The key inside process_config is one the extractor has no use for, yet the call goes through.
  // An unknown option beside process_config is refused further down.
  Kwargs config{{"process_config", {{"anything", 1}}}};
  const MediaValue out = run(x->process(media("video/mp4"), config));
  ASSERT_EQ(out.as_list().size(), 3U);
  // The extractor hands each plan over with its position, so the time offsets 1.0, 2.0 and 3.0
  // arrive paired with 0, 1 and 2.
  EXPECT_EQ(x->calls, (std::vector<std::pair<double, int>>{{1.0, 0}, {2.0, 1}, {3.0, 2}}));
  EXPECT_EQ(out.as_list()[2].as_attachment().filename, "frame2.jpg");

  x->plans.clear();
  // No plans give an empty list, not a null value or an error.
  EXPECT_TRUE(run(x->process(media("video/mp4"))).as_list().empty());

  // A failure ends the call at once; later plans are never materialised.
  x->plans = {{1.0, ""}, {2.0, ""}, {3.0, ""}};
  // The record grows across calls on the same extractor, so it has to be emptied before each
  // count.
  x->calls.clear();
  x->fail_at = 1;
  EXPECT_THROW(run(x->process(media("video/mp4"))), std::runtime_error);
  // Index 0 succeeded and index 1 was recorded and then threw. A third entry would mean that work
  // went on after the failure.
  EXPECT_EQ(x->calls.size(), 2U);

  // Metadata that is no mapping, or no keyframe: refused after every output was made.
  x->fail_at.reset();
  // The bad value sits at index 1, between a good entry and the fallback at index 2. Three
  // recorded calls therefore show that the check waits until the last output exists and does not
  // stop at the bad one.
  for (const Json& bad : {Json(), Json::array(), Json("text")}) {
    x->calls.clear();
    x->metadata = {Json{{"time_offset", 1.0}}, bad};
    const auto e = expect_throw<orva_core::TypeError>([&] { (void)run(x->process(media("video/mp4"))); });
    // rfind with position 0 tests for a prefix. The rest of the message depends on the type of the
    // bad value, so it is left out of the comparison.
    EXPECT_EQ(std::string(e.what()).rfind("Expected metadata to be dict, got <class '", 0), 0U) << e.what();
    EXPECT_EQ(x->calls.size(), 3U);
  }
  // This is a mapping, so it gets past the dict check and fails one step later, when its
  // time_offset cannot be read as a number. That is why the error type differs from the loop
  // above.
  x->metadata = {Json{{"time_offset", "soon"}}};
  EXPECT_THROW(run(x->process(media("video/mp4"))), orva_core::ValidationError);

  // Unknown per-call options are refused; an audio input reaches no hook.
  x->metadata.clear();
  x->extract_calls = 0;
  EXPECT_THROW(run(x->process(media("video/mp4"), Kwargs{{"fps", 2}})), orva_core::TypeError);
  EXPECT_THROW(run(x->process(media("audio/mpeg"))), MediaInputUnsupportedError);
  EXPECT_THROW(run(x->extract(media("image/png"))), MediaInputUnsupportedError);
  EXPECT_THROW(run(x->materialize(media("audio/wav"), Keyframe{})), MediaInputUnsupportedError);
  EXPECT_EQ(x->extract_calls, 0);

  // The public forms hand back the hooks' results unchecked; materialize defaults the index to 0.
  x->calls.clear();
  // The same null metadata that process refuses above passes through materialize untouched.
  x->metadata = {Json()};
  const Attachment one = run(x->materialize(media("video/webm"), Keyframe{5.0, ""}));
  EXPECT_TRUE(one.metadata.is_null());
  EXPECT_EQ(x->calls, (std::vector<std::pair<double, int>>{{5.0, 0}}));
  EXPECT_EQ(run(x->extract(media("video/mp4"))).size(), 3U);
}

// The registry is local to the test, so the classes declared here do not reach the process-wide
// one that other tests build from.
TEST(KeyframeExtractorRegistration, OnlyThroughItsPackageAndNeverBuiltAbstract) {
  ToolkitRegistry registry;
  keyframe_extractor::register_keyframe_extractor_classes(registry);
  EXPECT_TRUE(registry.contains("BaseKeyframeExtractor"));
  // The base class is listed under its name so that subclasses can refer to it as a parent, but
  // building it is an error.
  EXPECT_THROW((void)registry.build("BaseKeyframeExtractor"), orva_core::TypeError);

  auto sub = toolkit_class<ScriptedExtractor>("ScriptedExtractor", "tests", {"BaseKeyframeExtractor"});
  registry.declare(std::move(sub));
  auto built = registry.build("ScriptedExtractor", BackendKey("gstreamer"));
  // build returns a general toolkit pointer. The cast reaches the composite part, where the
  // backend key given to build must have been stored.
  auto* composite = dynamic_cast<CompositeMediaMixin*>(built.get());
  ASSERT_NE(composite, nullptr);
  EXPECT_EQ(composite->backend->text(), "gstreamer");
}

// ---- segmenters ----

class SegmenterTest : public orva_test::AsyncTest {
 protected:
  // Runs before each test of the fixture; the helper registers the backend once per process, so
  // repeating the call is harmless.
  void SetUp() override { orva_test::register_test_clip_backend(); }
  static std::shared_ptr<FixedDurationSegmenter> segmenter(std::vector<double> durations, double start = 0.0) {
    // The "test_clip" key routes clipping to TestClipProcessor, which answers with text naming the
    // window. That is how these tests clip input that is not a real video.
    auto built = MediaToolkit::build("FixedDurationSegmenter", BackendKey("test_clip"),
                                     Kwargs{{"segment_durations", durations}, {"start_time", start}});
    return std::dynamic_pointer_cast<FixedDurationSegmenter>(built);
  }
  static std::vector<std::pair<double, double>> windows(const std::vector<Segment>& plans) {
    std::vector<std::pair<double, double>> out;
    // value() throws when a time is unset, so a plan lacking its start or end fails the test
    // instead of being compared as 0.
    for (const auto& s : plans) out.emplace_back(s.start_time.value(), s.end_time.value());
    return out;
  }
};

TEST_F(SegmenterTest, PlansConsecutiveWindowsWithoutReadingTheMedia) {
  using W = std::vector<std::pair<double, double>>;
  // Each window starts where the previous one ended: 0 + 10 = 10, 10 + 20 = 30, 30 + 5 = 35.
  EXPECT_EQ(windows(run(segmenter({10, 20, 5})->segment(media("video/mp4")))), (W{{0, 10}, {10, 30}, {30, 35}}));
  // The start time shifts the first window, and its end follows from the duration: 2.5 + 1.5 =
  // 4.0.
  EXPECT_EQ(windows(run(segmenter({1.5}, 2.5)->segment(media("video/mp4")))), (W{{2.5, 4.0}}));
  EXPECT_EQ(windows(run(segmenter({30, 30, 30})->segment(media("video/mp4")))).back(), (std::pair{60.0, 90.0}));
}

TEST_F(SegmenterTest, RefusesDurationsThatMakeNoWindows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> durations;
    double start;
    std::string message;
  };
  // Two cases rest on less visible rules. Each 1e308 is finite, but their sum overflows a double
  // to infinity, so the running end is checked as well as each duration. A start of -inf is both
  // negative and not finite, and the finiteness message is the one reported.
  const std::vector<Case> cases = {
      {{}, 0, "segment_durations must not be empty"},
      {{5, 0}, 0, "All segment durations must be greater than 0"},
      {{5, -1}, 0, "All segment durations must be greater than 0"},
      {{5, nan}, 0, "All segment durations must be finite numbers"},
      {{inf}, 0, "All segment durations must be finite numbers"},
      {{1e308, 1e308}, 0, "The segments must end at a finite time"},
      {{5}, nan, "start_time must be a finite number"},
      {{5}, -1, "start_time must be 0 or greater"},
      {{5}, -inf, "start_time must be a finite number"},
  };
  for (const auto& c : cases) {
    // The constructor itself throws, so bad durations are reported before a segmenter exists or
    // any media is passed in.
    const auto e = expect_throw<std::invalid_argument>(
        [&] { (void)MediaToolkit::create<FixedDurationSegmenter>(c.durations, c.start); });
    EXPECT_EQ(e.what(), c.message);
  }
  // By name, options are read through the constructor's parameter list.
  EXPECT_THROW((void)MediaToolkit::build("FixedDurationSegmenter"), orva_core::TypeError);
  // The durations are valid here, which leaves the unknown "fps" option as the reason for the
  // refusal.
  EXPECT_THROW(
      (void)MediaToolkit::build("FixedDurationSegmenter", std::nullopt, Kwargs{{"segment_durations", {1}}, {"fps", 1}}),
      orva_core::TypeError);
  EXPECT_THROW((void)MediaToolkit::build("BaseSegmenter"), orva_core::TypeError);
}

TEST_F(SegmenterTest, ClipsEachWindowThroughOneCachedClipProcessor) {
  auto seg = segmenter({10, 20});
  const MediaValue out = run(seg->process(media("video/mp4")));
  const auto& parts = out.as_list();
  ASSERT_EQ(parts.size(), 2U);
  const Attachment& second = parts[1].as_attachment();
  // The backend named its clip "clip.mp4"; the segmenter replaces that with the input's stem and
  // the segment's index.
  EXPECT_EQ(second.filename, "talk_segment_1.mp4");
  EXPECT_EQ(std::string(second.data.view()), "clip 10.0-30.0");
  EXPECT_EQ(second.mime_type, "video/mp4");
  // The window travels in the output's metadata and can be read back into an equal Segment.
  EXPECT_EQ(Segment::model_validate(second.metadata), (Segment{.start_time = 10, .end_time = 30}));

  ASSERT_EQ(seg->cached_keys().size(), 1U);
  // get_processor returns the cached instance that did the clipping, so its `requested` list holds
  // both windows. A fresh instance would have an empty list.
  auto clip = std::dynamic_pointer_cast<orva_test::TestClipProcessor>(seg->get_processor("VideoClipProcessor"));
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->requested, (std::vector<std::pair<double, double>>{{0, 10}, {10, 30}}));

  // A window that ends where it starts is not clipped: the input comes back as it was.
  Segment empty{.start_time = 4, .end_time = 4};
  orva_core::testing::LogCapture logs;
  const Attachment same = run(seg->materialize(media("video/mp4"), empty, 3));
  EXPECT_EQ(same.filename, "talk.mp4");
  EXPECT_TRUE(logs.contains("Invalid segment boundaries: end_time (4.0) <= start_time (4.0)"));
  // The count is unchanged from the two windows clipped earlier, which proves that the backend was
  // not asked again.
  EXPECT_EQ(clip->requested.size(), 2U);
}

TEST_F(SegmenterTest, SegmentWithoutTimesUsesDefaultsAfterOneWarning) {
  auto seg = segmenter({10});
  orva_core::testing::LogCapture logs;
  // No start: the window starts at 0.0 and is clipped; the output keeps the plan as it was passed in.
  const Attachment clipped = run(seg->materialize(media("video/mp4"), Segment{.end_time = 10}, 0));
  EXPECT_EQ(std::string(clipped.data.view()), "clip 0.0-10.0");
  EXPECT_EQ(clipped.metadata["start_time"], nullptr);
  // No end: the end is the start, so nothing is clipped and the input comes back.
  const Attachment same = run(seg->materialize(media("video/mp4"), Segment{.start_time = 5}, 1));
  EXPECT_EQ(same.filename, "talk.mp4");
  const auto records = logs.records();
  // Two calls, each with one time missing, give two warnings: one per segment, whichever time is
  // absent.
  EXPECT_EQ(
      std::count_if(records.begin(), records.end(),
                    [](const auto& r) { return r.message.starts_with("Segment is missing start_time or end_time"); }),
      2);
  EXPECT_TRUE(logs.contains("Invalid segment boundaries: end_time (5.0) <= start_time (5.0)"));
  auto clip = std::dynamic_pointer_cast<orva_test::TestClipProcessor>(seg->get_processor("VideoClipProcessor"));
  EXPECT_EQ(clip->requested, (std::vector<std::pair<double, double>>{{0, 10}}));
}

TEST_F(SegmenterTest, NamesEachSegmentAfterTheInput) {
  struct Case {
    std::optional<std::string> filename;
    std::optional<std::string> extension;
    int index;
    std::string expected;
  };
  // The stem ends at the last dot, so "archive.tar.gz" keeps "archive.tar". With no usable name
  // the stem is "media", and with no extension either the name ends in ".bin". In the long case
  // "talk_segment_0." takes 15 bytes, leaving 240 of the 255 allowed for the extension.
  const std::vector<Case> cases = {
      {"talk.mp4", "mp4", 2, "talk_segment_2.mp4"},
      {std::nullopt, "webm", 0, "media_segment_0.webm"},
      {std::nullopt, std::nullopt, 0, "media_segment_0.bin"},
      {"archive.tar.gz", "gz", 0, "archive.tar_segment_0.gz"},
      {"clip.", std::nullopt, 0, "clip_segment_0."},
      // An extension that fills a name alone is cut, after the input's name.
      {"talk." + std::string(300, 'x'), std::nullopt, 0, "talk_segment_0." + std::string(240, 'x')},
      {"dir/a.mp4", "mp4", 0, "a_segment_0.mp4"},
      {"clip", std::nullopt, 0, "clip_segment_0"},
      {".hidden", std::nullopt, 1, "hidden_segment_1"},
      {"", "mkv", 0, "media_segment_0.mkv"},
      // Only the last component of the name, without control characters or leading dots, names a segment.
      {"../up/evil.mp4", "mp4", 0, "evil_segment_0.mp4"},
      {"..\\up\\evil.mp4", "mp4", 0, "evil_segment_0.mp4"},
      {"ev\nil\x7f.mp4", "mp4", 0, "evil_segment_0.mp4"},
      {"up/..", "mp4", 0, "media_segment_0.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segmenter::detail::segment_filename(media("video/mp4", c.filename, c.extension), c.index), c.expected);
  }
}

TEST_F(SegmenterTest, AudioIsRefusedBeforeAnyClip) {
  auto seg = segmenter({5, 5});
  // The second type has mixed case and a parameter, so the match must ignore both to recognise it
  // as audio.
  for (const std::string mime : {"audio/mpeg", "Audio/WAV; rate=8000"}) {
    const auto e = expect_throw<MediaInputUnsupportedError>([&] { (void)run(seg->process(media(mime))); });
    // The message must offer video as accepted input and must not list audio, which the segmenter
    // refuses.
    EXPECT_NE(std::string(e.what()).find("video/*"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("audio/*"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(seg->cached_keys().empty());  // no clip processor was even made
  // Images never reach a hook; a list is not one media file.
  EXPECT_THROW(run(seg->process(media("image/png"))), MediaInputUnsupportedError);
  // Even a list holding a single valid video is refused, and with the invalid-input error, not the
  // unsupported-type one.
  EXPECT_THROW(run(seg->process(MediaValue(std::vector<Attachment>{media("video/mp4")}))), MediaInputInvalidError);
}

}  // namespace
