// Video clipping end to end: generated videos in, clips out, each decoded back with GstDiscoverer (one video
// stream, the window's duration, the sound the input had); the window rules and configuration records, the
// default and per-call windows, result shapes, names and metadata, every failure with its clean-up, the
// muxer-header fault of a late seek, and the segmenter making real clips.
#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/transport_key_seek.hpp"
#include "../../src/orva_multimodal/media_toolkit/processor/backends/window_cut.hpp"
#include "../../src/orva_multimodal/media_toolkit/processor/video_clip_processor/shared_clip_input.hpp"
#include "../../src/orva_multimodal/utils/detail/transport_stream.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_result_check.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"
#include "support/child_check.hpp"
#include "support/expect_throw.hpp"
#include "support/held_processor.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/gst_processor_test.hpp"
#include "support/media/orientation.hpp"
#include "support/media/picture_timing.hpp"
#include "support/media/user_media.hpp"

namespace {

namespace fs = std::filesystem;
using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::media_toolkit::processor::video_clip_processor;
using namespace orva_multimodal::exceptions;
using orva_multimodal::MediaBackend;
using orva_multimodal::media_toolkit::processor::backends::FormatRow;
using orva_multimodal::media_toolkit::processor::backends::FormatTable;
using orva_test::expect_throw;
using orva_test::h264_aac_clip;
using orva_test::silent_clip;
using orva_test::video_attachment;

constexpr double kFrame = 0.1;  // one frame of the 10 fps fixtures

using Options = orva_test::BackendOverrides;

class Clipper : public orva_test::OverriddenBackend<GstVideoClipProcessor> {
 public:
  using OverriddenBackend::OverriddenBackend;
  static std::shared_ptr<Clipper> make(Json windows = nullptr, ConfigArg config = {}, Options options = {}) {
    return MediaToolkit::create<Clipper>(std::move(windows), std::move(config), std::move(options));
  }
  using GstVideoClipProcessor::_process;
  using GstVideoClipProcessor::_resolve_windows;

 protected:
  std::string _run_pipeline_sync(const std::string& input, const std::string& output, double start, double end,
                                 ClipRunSettings settings) override {
    return after_run(GstVideoClipProcessor::_run_pipeline_sync(input, output, start, end, settings));
  }
  // The fault this guards against shows when decoded buffers are ready well before the seek.
  void _before_seek() override { std::this_thread::sleep_for(overrides().hold_before_seek); }
};

Json windows(std::initializer_list<std::pair<double, double>> list) {
  Json out = Json::array();
  for (const auto& [s, e] : list) out.push_back(Json::array({s, e}));
  return out;
}

Kwargs per_call(Json windows_json) {
  return Kwargs{{"process_config", Json{{"windows", std::move(windows_json)}}}};
}

// Four seconds of H.264/AAC, the source of the named examples.
const media_fixtures::Bytes& talk_clip() {
  static const auto bytes = media_fixtures::make_video(4.0, 160, 120, 10);
  return bytes;
}

const media_fixtures::Bytes& audio_only() {
  static const auto bytes = media_fixtures::run_gst_pipeline(
      "audiotestsrc num-buffers=40 ! voaacenc ! mp4mux ! filesink location={out}", ".m4a");
  return bytes;
}

// A picture a clip shows: which of the source's (in order) and from when in the clip.
struct ShownPicture {
  std::size_t picture;
  double start;
};

// Expects the clip to show exactly `shown`, each picture from its time (within `tolerance` seconds) and equal to
// the source's picture of that index as ffmpeg decodes both.
void expect_shown(const Attachment& out, const orva_test::FfmpegPictures& source,
                  const std::vector<ShownPicture>& shown, double tolerance) {
  const orva_test::FfmpegPictures clipped(out.data.span());
  ASSERT_EQ(clipped.size(), shown.size());
  for (std::size_t i = 0; i < clipped.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(clipped.start(i), shown[i].start, tolerance);
    EXPECT_EQ(source.closest(clipped, i).index, shown[i].picture);
  }
}

// A window of a transport stream, for tables of cases.
struct TransportStreamWindow {
  const char* name;
  const media_fixtures::Bytes& bytes;
  double start;
};

class VideoClip : public orva_test::GstProcessorTest {
 protected:
  // A clip of each case's window holds the pictures the source shows there, counted from the file's first time:
  // the first two, the middle one and the last (a window of a slide show may hold one picture).
  void expect_clipped_from_first_time(std::span<const TransportStreamWindow> cases);
  Attachment clip(const std::shared_ptr<MediaToolkit>& processor, const Attachment& input, Kwargs options = {}) {
    return run(processor->process(input, std::move(options))).as_attachment();
  }
  // The clip decodes back to one video stream of the window's length, with sound when the input had it.
  static void expect_playable(const Attachment& clip, double seconds, bool sound) {
    const auto found = media_fixtures::discover(clip.data.span());
    ASSERT_TRUE(found.ok) << clip.filename.value_or("");
    EXPECT_EQ(found.video_streams, 1);
    EXPECT_NEAR(found.seconds, seconds, kFrame + 0.01);
    EXPECT_EQ(found.audio_streams, sound ? 1 : 0);
  }
};

// ---- records and window rules ----

TEST_F(VideoClip, WindowRulesAndConstructionErrorsAsOneTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json windows;
    std::string parameter;  // of the per-call record; the stable record says "default_" + it
    std::string reason;
  };
  const std::vector<Case> cases = {
      {Json::array(), "windows", "windows must not be empty"},
      // A broken rule names the first window that breaks it (counted from 1) and its times.
      {windows({{nan, 1}}), "windows", "window timestamps must be finite and nonnegative (window 1: start nan, end 1)"},
      {windows({{0, inf}}), "windows", "window timestamps must be finite and nonnegative (window 1: start 0, end inf)"},
      {windows({{-0.5, 1}}), "windows",
       "window timestamps must be finite and nonnegative (window 1: start -0.5, end 1)"},
      {windows({{-1, 1e10}}), "windows",
       "window timestamps must be finite and nonnegative (window 1: start -1, end 10000000000)"},
      {windows({{0, 9223372036.854776}}), "windows",
       "window timestamps must be less than 9223372036.854776 seconds (window 1: start 0, end 9223372036.854776)"},
      {windows({{1e10, 5}}), "windows",
       "window timestamps must be less than 9223372036.854776 seconds (window 1: start 10000000000, end 5)"},
      {windows({{3, 2}, {-1, 0}}), "windows", "window end must be > start (window 1: start 3, end 2)"},
      {windows({{0, 1}, {5, 2}}), "windows", "window end must be > start (window 2: start 5, end 2)"},
      {windows({{0, 0}}), "windows", "window end must be > start (window 1: start 0, end 0)"},
      // Shorter than any clip can hold: half a unit of the clip's 90 kHz track rounds to no duration at all.
      {windows({{0, 1}, {1, 1.0000055}}), "windows",
       "window must last at least 0.000006 seconds (window 2: start 1, end 1.0000055)"},
      {Json::array({Json::array({1, 2, 3})}), "windows.0", "Tuple should have at most 2 items after validation, not 3"},
      {Json::array({Json::array({1, "x"})}), "windows.0.1",
       "Input should be a valid number, unable to parse string as a number"},
      {Json::array({Json::array({1})}), "windows.0.1", "Field required"},
      {"0-5", "windows", "Input should be a valid list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows.dump());
    const auto call = expect_throw<MediaOperationConfigError>([&] {
      (void)GstVideoClipProcessConfig::create(Json{{"windows", c.windows}});
    });
    EXPECT_EQ(call.message(),
              "Video clipping requires " + c.parameter + ". Check the process_config options: " + c.reason + ".");
    EXPECT_TRUE(call.cause());
    const auto stable = expect_throw<ComponentConfigError>([&] {
      (void)GstVideoClipConfig::create(Json{{"default_windows", c.windows}});
    });
    EXPECT_EQ(stable.message(), "Video clipping needs a valid default_" + c.parameter +
                                    ". Check the GstVideoClipConfig options: " + c.reason + ".");
    // Validation from a mapping is the layer's own, unconverted.
    EXPECT_THROW((void)GstVideoClipProcessConfig::model_validate(Json{{"windows", c.windows}}),
                 orva_core::ValidationError);
  }
  // Unknown keys, a missing field, and none where a list is required.
  EXPECT_EQ(expect_throw<MediaOperationConfigError>([&] {
              (void)GstVideoClipProcessConfig::create(Json{{"windows", windows({{0, 1}})}, {"speed", 2}});
            }).message(),
            "Video clipping requires process_config. Check the process_config options: speed is not a supported "
            "option.");
  EXPECT_EQ(expect_throw<ComponentConfigError>([&] {
              (void)GstVideoClipConfig::create(Json{{"speed", 2}});
            }).message(),
            "Video clipping needs a valid config. Check the GstVideoClipConfig options: speed is not a supported "
            "option.");
  EXPECT_EQ(expect_throw<MediaOperationConfigError>([&] {
              (void)GstVideoClipProcessConfig::create(Json::object());
            }).debug_info["parameter"],
            "windows");
  EXPECT_NE(expect_throw<MediaOperationConfigError>([&] {
              (void)GstVideoClipProcessConfig::create(Json{{"windows", nullptr}});
            })
                .message()
                .find("Input should be a valid list"),
            std::string::npos);
  // The direct constructor is checked too; a direct call of the rules returns the very list.
  EXPECT_THROW(GstVideoClipProcessConfig({{2, 1}}), MediaOperationConfigError);
  const std::vector<ClipWindow> good{{10, 15}, {0, 5}, {0, 5}, {3, 12}};
  EXPECT_EQ(&GstVideoClipProcessConfig::validate_windows(good), &good);
  EXPECT_THROW((void)GstVideoClipProcessConfig::validate_windows({}), std::invalid_argument);

  // Accepted: overlapping, repeated, unordered; lists become pairs, integers floats; -0.0 and the largest
  // double below the bound.
  EXPECT_EQ(
      GstVideoClipProcessConfig::create(Json{{"windows", windows({{10, 15}, {0, 5}, {0, 5}, {3, 12}})}})->windows(),
      good);
  EXPECT_EQ(GstVideoClipProcessConfig::create(Json{{"windows", Json::array({Json::array({2, 4})})}})->windows(),
            (std::vector<ClipWindow>{{2.0, 4.0}}));
  EXPECT_NO_THROW(
      (void)GstVideoClipProcessConfig::create(Json{{"windows", windows({{-0.0, 1}, {0, 9223372036.854774}})}}));
  const auto defaults = GstVideoClipConfig::create(Json{{"timeout", 60}, {"default_windows", nullptr}});
  EXPECT_FALSE(defaults->default_windows);
  EXPECT_EQ(defaults->model_dump(), (Json{{"timeout", 60},
                                          {"audio_passthrough", true},
                                          {"video_encoder", nullptr},
                                          {"audio_encoder", nullptr},
                                          {"default_windows", nullptr}}));
}

TEST_F(VideoClip, ConstructionRegistrationAndDefaultWindows) {
  // Built by the family's name: the package's GStreamer backend is the default and the only one.
  ToolkitRegistry registry;
  register_video_clip_processor_classes(registry);
  EXPECT_NE(std::dynamic_pointer_cast<GstVideoClipProcessor>(registry.build("VideoClipProcessor")), nullptr);
  EXPECT_NE(
      std::dynamic_pointer_cast<GstVideoClipProcessor>(registry.build("VideoClipProcessor", MediaBackend::GSTREAMER)),
      nullptr);
  EXPECT_EQ(registry.available_backends_for("VideoClipProcessor"), std::vector<std::string>{"gstreamer"});
  EXPECT_NE(expect_throw<ComponentConfigError>([&] { (void)registry.build("VideoClipProcessor", "ffmpeg"); })
                .message()
                .find("Select one of the registered backends: ['gstreamer']."),
            std::string::npos);
  EXPECT_NE(std::dynamic_pointer_cast<GstVideoClipProcessor>(MediaToolkit::build("VideoClipProcessor")), nullptr);
  const auto named = MediaToolkit::build("GstVideoClipProcessor", std::nullopt,
                                         Kwargs{{"windows", windows({{0, 5}})}, {"config", Json{{"timeout", 60}}}});
  EXPECT_EQ(std::dynamic_pointer_cast<GstVideoClipProcessor>(named)->config()->default_windows,
            (std::vector<ClipWindow>{{0, 5}}));

  // The older `windows` wins over the configured ones and keeps every other setting.
  const auto p =
      GstVideoClipProcessor::create(windows({{0, 5}}), Json{{"default_windows", windows({{1, 2}})}, {"timeout", 60}});
  EXPECT_EQ(p->config()->default_windows, (std::vector<ClipWindow>{{0, 5}}));
  EXPECT_EQ(p->config()->timeout, 60);
  // A record passed in is the processor's own until set_windows replaces it; the caller's stays as it was.
  auto record = GstVideoClipConfig::create(Json{{"default_windows", windows({{1, 2}})}});
  const auto kept = GstVideoClipProcessor::create(nullptr, record);
  EXPECT_EQ(kept->config(), record);
  kept->set_windows({{3, 4}});
  EXPECT_NE(kept->config(), record);
  EXPECT_EQ(kept->config()->default_windows, (std::vector<ClipWindow>{{3, 4}}));
  EXPECT_EQ(record->default_windows, (std::vector<ClipWindow>{{1, 2}}));
  // Refused windows leave the earlier ones in force, and are reported under the field they fill.
  const auto refused = expect_throw<ComponentConfigError>([&] { kept->set_windows({{5, 4}}); });
  EXPECT_EQ(refused.debug_info["parameter"], "default_windows");
  EXPECT_EQ(kept->config()->default_windows, (std::vector<ClipWindow>{{3, 4}}));
  kept->set_windows(std::nullopt);
  EXPECT_FALSE(kept->config()->default_windows);

  // The kind of `config`, and a mapping's fields, are checked before GStreamer; the windows after it.
  const orva_multimodal::media_toolkit::processor::backends::testing::ScopedGstUnavailable no_gst;
  for (const ConfigArg& bad :
       {ConfigArg(Json("fast")),
        ConfigArg(std::make_shared<orva_multimodal::media_toolkit::processor::GstBaseConfig>())}) {
    const auto e = expect_throw<ComponentConfigError>([&] { (void)GstVideoClipProcessor::create(nullptr, bad); });
    EXPECT_EQ(e.message(), "Video clipping needs a valid config. Pass a GstVideoClipConfig, a dict, or None.");
  }
  EXPECT_THROW((void)GstVideoClipProcessor::create(nullptr, Json{{"speed", 1}}), ComponentConfigError);
  EXPECT_THROW((void)GstVideoClipProcessor::create(Json::array()), MediaBackendUnavailableError);
}

TEST_F(VideoClip, PerCallWindowsWinAndEveryResolutionErrorIsTyped) {
  const auto p = Clipper::make(windows({{0, 1}}));
  EXPECT_EQ(p->_resolve_windows({}), (std::vector<ClipWindow>{{0, 1}}));
  EXPECT_EQ(p->_resolve_windows(per_call(windows({{2, 4}}))), (std::vector<ClipWindow>{{2, 4}}));
  EXPECT_EQ(p->_resolve_windows(orva_test::with_process_config(
                std::make_shared<const GstVideoClipProcessConfig>(std::vector<ClipWindow>{{1, 3}}))),
            (std::vector<ClipWindow>{{1, 3}}));

  struct Case {
    Kwargs options;
    std::string parameter;
    std::string next_step;
  };
  const Kwargs other = orva_test::with_process_config(
      std::make_shared<const orva_multimodal::media_toolkit::processor::GstFrameSamplingProcessConfig>(2));
  const std::vector<Case> cases = {
      {other, "process_config", "Pass a GstVideoClipProcessConfig, a dict, or None."},
      {Kwargs{{"process_config", 3}}, "process_config", "Pass a GstVideoClipProcessConfig, a dict, or None."},
      // A per-call mapping without windows is its own error, even with default windows set.
      {Kwargs{{"process_config", Json::object()}}, "windows", "Check the process_config options: Field required."},
  };
  for (const auto& c : cases) {
    const auto e = expect_throw<MediaOperationConfigError>([&] { (void)p->_resolve_windows(c.options); });
    EXPECT_EQ(e.debug_info["parameter"], c.parameter);
    EXPECT_NE(e.message().find(c.next_step), std::string::npos) << e.message();
  }
  // No windows anywhere: even an empty list fails, before anything is looked at.
  p->set_windows(std::nullopt);
  const auto none = expect_throw<MediaOperationConfigError>([&] { (void)run(p->process(std::vector<Attachment>{})); });
  EXPECT_EQ(none.message(),
            "Video clipping requires windows. Pass process_config.windows or set config.default_windows before "
            "processing.");
  EXPECT_THROW((void)run(p->_process(video_attachment(h264_aac_clip()), Kwargs{{"fps", 1}})), orva_core::TypeError);
}

// ---- clips ----

TEST_F(VideoClip, EveryInputKindGivesAPlayableClipWithItsSound) {
  struct Case {
    std::string name;
    const media_fixtures::Bytes& bytes;
    std::string filename;
    std::string mime;
    std::optional<std::vector<FormatRow>> rows;
    std::string pinned;
    bool sound;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"h264/aac mp4", h264_aac_clip(), "a.mp4", "video/mp4", std::nullopt, "", true, ".mp4"},
      {"vp8/vorbis webm", orva_test::vp8_vorbis_clip(), "a.webm", "video/webm", std::nullopt, "", true, ".mp4"},
      {"pcm matroska", orva_test::pcm_matroska_clip(), "a.mkv", "video/x-matroska", std::nullopt, "", true, ".mp4"},
      {"silent mp4", silent_clip(), "a.mp4", "video/mp4", std::nullopt, "", false, ".mp4"},
      {"mjpeg avi", h264_aac_clip(), "a.mp4", "video/mp4", std::nullopt, "avenc_mjpeg", true, ".avi"},
      {"prores mov", h264_aac_clip(), "a.mp4", "video/mp4", std::nullopt, "avenc_prores", true, ".mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json config = c.pinned.empty() ? Json::object() : Json{{"video_encoder", c.pinned}};
    const auto p = GstVideoClipProcessor::create(windows({{0.3, 0.8}}), config);
    const Attachment out = clip(p, video_attachment(c.bytes, c.filename, c.mime));
    EXPECT_EQ(out.filename, "clip_0.300_0.800_a" + c.extension);
    expect_playable(out, 0.5, c.sound);
  }
}

// A cut kept without re-encoding starts its tracks late in their media (an edit list): a clip of it holds
// the pictures and the sound of its window, as ffmpeg's clip of the same window does.
TEST_F(VideoClip, AnEditListIsHonouredForPicturesAndSound) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    const char* suffix;
    const char* mime;
    double start;
    double end;
    int extra_pictures;
  };
  const Case cases[] = {
      {"H.264 in MP4, 1-3 s", orva_test::edit_list_mp4(), "mp4", "video/mp4", 1.0, 3.0, 0},
      // The edit starts half a picture in (1.3 s at 25 fps): the picture that straddles the window's start is
      // shown in it, where ffmpeg keeps pictures by where they start.
      {"HEVC in QuickTime, 0-2 s", orva_test::edit_list_mov(), "mov", "video/quicktime", 0.0, 2.0, 1},
      {"8 kHz AAC's encoder delay, 2-2.5 s", orva_test::narrowband_aac_mp4(), "mp4", "video/mp4", 2.0, 2.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = GstVideoClipProcessor::create(windows({{c.start, c.end}}));
    const Attachment out = clip(p, video_attachment(c.bytes, std::string("cut.") + c.suffix, c.mime));
    const auto ours = orva_test::measure(out.data.span(), "mp4");
    const auto theirs = orva_test::ffmpeg_result(
        c.bytes, c.suffix, {"-ss", std::to_string(c.start), "-to", std::to_string(c.end), "-c:a", "aac"}, "mp4");
    EXPECT_EQ(ours.pictures, theirs.pictures + c.extra_pictures);
    EXPECT_NEAR(ours.sound_seconds, theirs.sound_seconds, 0.05);
  }
}

// A clip's sound plays at its place and lasts the window as ffmpeg plays it: Opus from a browser's recorder with
// its pre-skip (once written so that players dropped the first 0.3 s: the beep 0.3 s early, the sound 0.3 s
// short), Opus from an MP4 and from Matroska whose window starts on a cluster, AAC and MP3 with their encoder
// delay, and transport streams, each counted from its first time, from their start too: a recording whose pictures
// start after its sound has its first sound packet before its first clock reference, where a seek cannot reach
// (once clipped from 0.36 s on), and FLV, whose demuxer ended a window at the first picture shown past its end
// (B-pictures are shown frames after they are decoded: 0.1-0.2 s of sound lost) and counted it from its first
// picture, not its first sound. Sound encoded anew (Opus, and a transport stream's AAC, which the MP4 muxer does
// not take as the stream holds it) is MP3, whose encoder's 1105 samples of priming the muxer once left
// undeclared: 23 ms late.
TEST_F(VideoClip, TheSoundPlaysAtItsPlaceAndLastsTheWindow) {
  for (const orva_test::BeepCase& c : orva_test::kBeepCases) {
    const auto& source = orva_test::beep_video(c.name);
    const orva_test::BeepTiming original = orva_test::beep_timing(source);
    // A transport stream plays AAC's encoder delay (it has no field to skip it), and an HLS segment starts with
    // the sound its muxer packed ahead of its first picture: its beep comes up to 0.1 s late.
    ASSERT_NEAR(original.start + original.onset, orva_test::kBeepStart, 0.1) << c.name;
    std::vector<std::pair<double, double>> cuts{{1.0, 3.0}};
    if (std::string_view(c.mime) == "video/MP2T" || std::string_view(c.mime) == "video/x-flv") {
      cuts.insert(cuts.end(), {{0.0, 3.0}, {1.5, 4.5}});
    }
    for (const auto& [start, end] : cuts) {
      SCOPED_TRACE(
          fmt::format("{}, sound {}, {}-{} s", c.name, c.passthrough ? "passed through" : "re-encoded", start, end));
      const auto p = GstVideoClipProcessor::create(windows({{start, end}}), Json{{"audio_passthrough", c.passthrough}});
      const orva_test::BeepTiming ours =
          orva_test::beep_timing(clip(p, video_attachment(source, c.name, c.mime)).data.span());
      EXPECT_NEAR(ours.start + ours.onset, original.start + original.onset - start, c.place);
      // The packet that straddles the window's start is kept, its part before the window skipped by the edit
      // (once dropped: a Matroska clip's sound started 21 ms late, its stream's pre-skip applied again). The
      // end may lie a packet past the window's: copied sound comes in whole packets (20 ms of Opus, 24 ms of MP3,
      // 32 ms of AC-3), never short of it (Matroska's AAC, MP3 and AC-3, whose packets come without a length,
      // once lost the last one; its AAC, stated at twice its rate, played its beep 20 ms early).
      EXPECT_NEAR(ours.start, 0.0, 0.003);
      EXPECT_NEAR(ours.start + ours.seconds, end - start, c.length);
      EXPECT_GE(ours.start + ours.seconds, end - start - 0.003);
    }
  }
}

// MPEG audio that starts 3 s after the pictures (MP2 in MP4 and Matroska, MP3 in QuickTime) is clipped with the
// window's part of it, before its first frame too: its beep where the source has it, counted from the window's
// start, and a window before it keeps a silent track. Its demuxer announces it with gaps, from which its parser
// once made up caps before its first frame (MPEG audio of layer 1), and the clipping pipeline failed.
TEST_F(VideoClip, MpegAudioThatStartsLateIsClippedAtItsPlace) {
  struct Case {
    const char* container;
    const char* codec;
    const char* mime;
    bool silent_window;  // a window before the sound is checked too
  };
  // QuickTime's MP3 before its first frame is left out of the window before it: one clip in a few of that window
  // holds the sound's first frame (24 ms) without the silence before it.
  for (const Case& c : {Case{"mp4", "mp2", "video/mp4", true}, Case{"mov", "libmp3lame", "video/quicktime", false},
                        Case{"mkv", "mp2", "video/x-matroska", true}}) {
    const auto& source = orva_test::late_sound_video(c.container, c.codec, 3);
    const orva_test::BeepTiming original = orva_test::beep_timing(source);
    for (const bool passthrough : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}, sound {}", c.container, c.codec, passthrough ? "passed through" : "re-encoded"));
      const auto p = GstVideoClipProcessor::create(windows({{2.5, 4.5}}), Json{{"audio_passthrough", passthrough}});
      const orva_test::BeepTiming ours = orva_test::beep_timing(
          clip(p, video_attachment(source, std::string("late.") + c.container, c.mime)).data.span());
      EXPECT_NEAR(ours.start + ours.onset, original.start + original.onset - 2.5, 0.03);
    }
    if (!c.silent_window) continue;
    // A window before the sound keeps a silent track as long as the window, as one of any other sound does.
    const Attachment before = clip(GstVideoClipProcessor::create(windows({{0.5, 2.5}})),
                                   video_attachment(source, std::string("late.") + c.container, c.mime));
    EXPECT_NEAR(orva_test::measure(before.data.span(), "mp4").sound_seconds, 2.0, 0.05) << c.container;
  }
}

// Files without an index (a recorder's WebM written to a pipe, an MPEG program stream): their demuxers land a
// seek after the keyframe before the window's start. A clip holds the pictures ffmpeg's clip of the same window
// holds, decoded from that keyframe, the first at the clip's start, and the window's sound. A transport stream
// (a DVB or camera recording) has no index either, though its demuxer's seek lands on that keyframe.
TEST_F(VideoClip, AFileWithoutAnIndexClipsAsFfmpegDoes) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    const char* suffix;
    const char* mime;
    double start;
    double end;
  };
  const Case cases[] = {
      // Keyframes at 0 and 4.27 s.
      {"recorder WebM, 3-5 s (a keyframe inside)", orva_test::recorder_webm(), "webm", "video/webm", 3.0, 5.0},
      {"recorder WebM, 1-2 s (no keyframe inside)", orva_test::recorder_webm(), "webm", "video/webm", 1.0, 2.0},
      {"recorder WebM, 4.5-5.5 s", orva_test::recorder_webm(), "webm", "video/webm", 4.5, 5.5},
      {"MPEG-2 program stream, 2-3 s", orva_test::mpeg_program_stream(), "mpg", "video/mpeg", 2.0, 3.0},
      {"MPEG-2 program stream, 0.5 s", orva_test::mpeg_program_stream(), "mpg", "video/mpeg", 3.1, 3.6},
      {"MPEG-2 transport stream, 2-3 s", orva_test::mpeg_transport_stream(false), "ts", "video/mp2t", 2.0, 3.0},
      {"MPEG-2 transport stream, 0.5 s", orva_test::mpeg_transport_stream(false), "ts", "video/mp2t", 3.1, 3.6},
      {"MPEG-2 transport stream, at the end", orva_test::mpeg_transport_stream(false), "ts", "video/mp2t", 5.0, 6.0},
      {"H.264 transport stream, 2-3 s", orva_test::mpeg_transport_stream(true), "ts", "video/mp2t", 2.0, 3.0},
      {"H.264 transport stream, 0.5 s", orva_test::mpeg_transport_stream(true), "ts", "video/mp2t", 3.1, 3.6},
      {"H.264 transport stream, at the end", orva_test::mpeg_transport_stream(true), "ts", "video/mp2t", 5.0, 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = GstVideoClipProcessor::create(windows({{c.start, c.end}}));
    const Attachment out = clip(p, video_attachment(c.bytes, std::string("rec.") + c.suffix, c.mime));
    const auto ours = orva_test::measure_with_pictures(out.data.span(), "mp4");
    const orva_test::TempDir dir;
    const auto theirs = orva_test::measure_with_pictures(
        orva_test::ffmpeg_output({"-i", orva_test::write_bytes(dir, std::string("rec.") + c.suffix, c.bytes).string(),
                                  "-ss", std::to_string(c.start), "-to", std::to_string(c.end), "-c:a", "aac"},
                                 "mp4"),
        "mp4");
    // A window that is no whole number of frames (0.5 s at 25 fps) may take one picture more in ffmpeg's
    // constant-rate output.
    EXPECT_NEAR(ours.measured.pictures, theirs.measured.pictures, 1);
    ASSERT_FALSE(ours.pictures.empty());
    ASSERT_FALSE(theirs.pictures.empty());
    EXPECT_NEAR(ours.pictures.front().start, theirs.pictures.front().start, 0.01);
    EXPECT_NEAR(ours.measured.sound_seconds, c.end - c.start, 0.05);
  }
}

namespace {

// How many cores the process may run on.
int cores_allowed() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  (void)::sched_getaffinity(0, sizeof allowed, &allowed);
  return CPU_COUNT(&allowed);
}

}  // namespace

// A browser's H.264 recording (constrained baseline in Matroska without Cues) is clipped as ffmpeg clips it in
// every window, those that start after its second keyframe included, also on one core, where the decoders get
// one thread each. Run in a child held to one core.
TEST_F(VideoClip, ABrowsersH264RecordingClipsEveryWindowAsFfmpegDoes) {
  const auto& recording = orva_test::browser_h264_webm();
  orva_test::expect_clean_exit_in_child(
      [&] {
        const orva_test::HeldToOneProcessor held;
        orva_test::check_in_child(processor::backends::current_video_decode_plan().libav_threads == 1, 2,
                                  "the decode plan of one core decodes on more than one thread");
        for (const auto& [start, end] : {std::pair{4.0, 6.0}, std::pair{6.5, 9.5}, std::pair{1.0, 3.0}}) {
          const std::string window = fmt::format("{}-{} s: ", start, end);
          const auto p = GstVideoClipProcessor::create(windows({{start, end}}));
          const Attachment out = clip(p, video_attachment(recording, "rec.webm", "video/webm"));
          const auto ours = orva_test::measure_with_pictures(out.data.span(), "mp4");
          const auto theirs =
              orva_test::measure_with_pictures(orva_test::ffmpeg_clip(recording, start, end, "mp4"), "mp4");
          orva_test::check_in_child(
              std::abs(ours.measured.pictures - theirs.measured.pictures) <= 1, 3,
              window + fmt::format("{} pictures, ffmpeg {}", ours.measured.pictures, theirs.measured.pictures));
          orva_test::check_in_child(!ours.pictures.empty() && !theirs.pictures.empty() &&
                                        std::abs(ours.pictures.front().start - theirs.pictures.front().start) < 0.01,
                                    4, window + "the first picture starts elsewhere than ffmpeg's");
          orva_test::check_in_child(std::abs(ours.measured.sound_seconds - (end - start)) < 0.05, 5,
                                    window + fmt::format("{} s of sound", ours.measured.sound_seconds));
        }
      },
      240);
}

// VP9 with an alpha channel, as screen and overlay tools write it, is clipped as ffmpeg clips it: its colour
// pictures, the alpha dropped, the first the one on screen at the window's start.
TEST_F(VideoClip, AVideoWithAlphaClipsToItsColourPicturesAsFfmpegDoes) {
  const auto& webm = orva_test::alpha_vp9_webm();
  const orva_test::FfmpegPictures source(webm);
  const std::pair<double, double> cases[] = {{1.0, 3.0}, {0.5, 1.5}, {2.5, 4.0}};
  for (const auto& [start, end] : cases) {
    SCOPED_TRACE(start);
    const Attachment out = clip(GstVideoClipProcessor::create(windows({{start, end}})),
                                video_attachment(webm, "overlay.webm", "video/webm"));
    const auto ours = orva_test::measure(out.data.span(), "mp4");
    const auto theirs = orva_test::ffmpeg_result(
        webm, "webm", {"-ss", std::to_string(start), "-to", std::to_string(end), "-c:a", "aac"}, "mp4");
    // The pictures are timed to the millisecond, 7 ms after the frame grid: the one on screen at the window's
    // start comes first, which ffmpeg's constant-rate output may leave out.
    EXPECT_NEAR(ours.pictures, theirs.pictures, 1);
    EXPECT_NEAR(ours.sound_seconds, end - start, 0.05);
    const auto png =
        orva_test::ffmpeg_output({"-i", "{in}", "-vf", "select=eq(n\\,0)", "-frames:v", "1"}, "png", out.data.span());
    EXPECT_EQ(source.closest(png).index, source.shown_at(start));
  }
}

// Matroska whose video starts 2 s after its sound: its index starts at the first keyframe, where the demuxer's
// seek to 1 s landed, losing the window's first second of sound and starting the pictures at the clip's start.
// The clip keeps the window's 2 s of sound, and its pictures start where the file shows them.
TEST_F(VideoClip, AVideoThatStartsAfterItsSoundKeepsTheWindowOnTheFilesTimeline) {
  const auto& late = orva_test::late_video_mkv();
  const auto p = GstVideoClipProcessor::create(windows({{1.0, 3.0}}));
  const Attachment out = clip(p, video_attachment(late, "late.mkv", "video/x-matroska"));
  const auto ours = orva_test::measure(out.data.span(), "mp4");
  EXPECT_NEAR(ours.decoded_sound_seconds, 2.0, 0.05);
  EXPECT_EQ(ours.pictures, orva_test::ffmpeg_reads(late).pictures_in(1.0, 3.0));
  const auto shown = orva_test::decoded_frames(out.data.span(), "v:0");
  ASSERT_FALSE(shown.empty());
  EXPECT_NEAR(shown.front().start, orva_test::ffmpeg_reads(late).picture_times.front() - 1.0, 0.03);
}

// A screen recording's pictures come when something changes: the picture on screen when the window starts is
// the clip's first, and its last is shown until the window's end.
TEST_F(VideoClip, ASparseVideoShowsThePicturesOnScreenThroughTheWindow) {
  const auto p = GstVideoClipProcessor::create(windows({{6.0, 16.0}}));
  const Attachment out = clip(p, video_attachment(orva_test::sparse_screen_video(), "screen.mp4", "video/mp4"));
  const auto shown = orva_test::decoded_frames(out.data.span(), "v:0");
  ASSERT_EQ(shown.size(), 3U);  // the picture from 1 s, those of 9 and 14 s
  EXPECT_NEAR(shown[0].start, 0.0, 0.01);
  EXPECT_NEAR(shown[1].start, 3.0, 0.01);
  EXPECT_NEAR(shown[2].start, 8.0, 0.01);
  EXPECT_NEAR(orva_test::video_span(out.data.to_vector()).seconds(), 10.0, 0.05);
}

// A window with no picture inside it (pictures at 1 and 9 s) shows the picture on screen at its start, the one
// from 1 s, to its end; one that ends just after the next picture shows that one for its last tenth of a second.
TEST_F(VideoClip, AWindowBetweenTwoPicturesShowsTheOneOnScreen) {
  const auto& screen = orva_test::sparse_screen_video();
  const orva_test::FfmpegPictures source(screen);
  struct Case {
    double end;
    std::vector<ShownPicture> shown;
  };
  const Case cases[] = {
      {8.9, {{1, 0.0}}},
      {9.1, {{1, 0.0}, {2, 7.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    const Attachment out =
        clip(GstVideoClipProcessor::create(windows({{2.0, c.end}})), video_attachment(screen, "screen.mp4"));
    EXPECT_NEAR(orva_test::video_span(out.data.to_vector()).seconds(), c.end - 2.0, 0.05);
    expect_shown(out, source, c.shown, 0.01);
  }
}

// A window that starts at or after the end of the file holds nothing of it: every container gives the same
// refusal, with the file's length, where ffmpeg writes nothing. Files without an index (a recorder's WebM, an
// MPEG program stream) are read to their end to know it. A window that starts before the end is clipped to it.
TEST_F(VideoClip, AWindowPastTheEndIsRefusedInEveryContainer) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    const char* filename;
    const char* mime;
    double start;
    double end;
    double clipped;  // the clip's length; 0: refused
  };
  const Case cases[] = {
      {"recorder WebM, 10-20 s", orva_test::recorder_webm(), "rec.webm", "video/webm", 10.0, 20.0, 0},
      {"recorder WebM, 6.5-7 s", orva_test::recorder_webm(), "rec.webm", "video/webm", 6.5, 7.0, 0},
      {"recorder WebM, 5.5-7 s", orva_test::recorder_webm(), "rec.webm", "video/webm", 5.5, 7.0, 0.5},
      {"MPEG-2 program stream, 10-20 s", orva_test::mpeg_program_stream(), "rec.mpg", "video/mpeg", 10.0, 20.0, 0},
      {"MPEG-2 program stream, 5.5-7 s", orva_test::mpeg_program_stream(), "rec.mpg", "video/mpeg", 5.5, 7.0, 0.5},
      {"MP4, 10-20 s", orva_test::slides_mp4("1", 6, 6), "talk.mp4", "video/mp4", 10.0, 20.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = GstVideoClipProcessor::create(windows({{c.start, c.end}}));
    const Attachment input = video_attachment(c.bytes, c.filename, c.mime);
    if (c.clipped > 0) {
      const Attachment out = clip(p, input);
      EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds, c.clipped, 0.05);
      EXPECT_NEAR(orva_test::video_span(out.data.to_vector()).seconds(), c.clipped, 0.05);
      continue;
    }
    const auto e = expect_throw<MediaResultOperationError>([&] { (void)clip(p, input); });
    const std::string message = e.what();
    const std::string head = fmt::format(
        "The clip window {:.3f}s-{:.3f}s starts at or after the end of the video, "
        "which is ",
        c.start, c.end);
    ASSERT_TRUE(message.starts_with(head)) << message;
    // As far as the file's streams run (MPEG program stream pictures carry no duration).
    EXPECT_NEAR(std::stod(message.substr(head.size())), 6.0, 0.1) << message;
    EXPECT_TRUE(message.ends_with("s long. Choose a window that starts within the video.")) << message;
    EXPECT_EQ(leftovers(), 0U);
  }
}

// A transport stream downloaded in part: 160x120 H.264 at 25 fps with AAC sound, 6 s as written, of which the first
// 60 % of the bytes are there (its pictures end near 3.6 s).
const media_fixtures::Bytes& cut_download_ts() {
  return orva_test::made_once("cut download ts", [] {
    auto whole =
        orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=6", "-f", "lavfi", "-i",
                                  "sine=f=440:r=48000:d=6", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                 "ts");
    whole.resize(whole.size() * 6 / 10);
    return whole;
  });
}

// A recording cut short is clipped as ffmpeg clips it: a window inside it whole, one across the cut to where its
// streams end. A window that starts at or after that end gets the refusal a file that states its length gives, with
// the length that is there. A recording written live (Matroska without Cues or a length, as a recorder leaves it
// when it crashes, its streams ending near 7 s), and a transport stream downloaded in part, whose demuxer's clock
// runs ahead of the file's timeline by its first time: a window across its cut once held its last picture on to
// where its pictures end on that clock (0.8 s past those the file holds), and a window past its cut was clipped.
TEST_F(VideoClip, ARecordingCutShortClipsWhatIsThereAndRefusesWhatIsNot) {
  struct Case {
    const char* name;
    double start;  // from where the last picture that is there ends, for a case `from_end`
    double end;
    bool refused;
    bool from_end = false;
  };
  struct CutFile {
    const char* name;
    const media_fixtures::Bytes& bytes;
    const char* suffix;
    const char* mime;
    std::vector<Case> cases;
  };
  const Case just_after = {"starting just after the end of what is there", 0.01, 1.0, true, true};
  const CutFile files[] = {
      {"live Matroska",
       orva_test::cut_live_mkv(),
       "mkv",
       "video/x-matroska",
       {{"inside, 1-3 s", 1.0, 3.0, false},
        {"inside, 3-5 s", 3.0, 5.0, false},
        {"inside, 5.2-6.4 s", 5.2, 6.4, false},
        {"inside, 6-6.9 s", 6.0, 6.9, false},
        {"across the cut", 6.0, 9.0, false},
        {"starting just before the end of what is there", -0.03, 1.0, false, true},
        just_after,
        {"past the cut", 8.0, 9.0, true}}},
      {"transport stream",
       cut_download_ts(),
       "ts",
       "video/mp2t",
       {{"inside, 1-3 s", 1.0, 3.0, false},
        {"across the cut", 2.5, 4.5, false},
        {"across the cut, its end past the length written", 3.0, 8.0, false},
        // Within the sound, which ends 0.08 s before the pictures.
        {"starting just before the end of what is there", -0.15, 1.0, false, true},
        just_after,
        {"past the cut", 4.5, 5.5, true}}},
  };
  for (const CutFile& file : files) {
    SCOPED_TRACE(file.name);
    const auto& cut = file.bytes;
    const auto stream = orva_test::decoded_stream(cut, "v:0");
    ASSERT_FALSE(stream.frames.empty());
    double there = 0;  // where the last picture that is there ends, on the file's timeline
    for (const auto& frame : stream.frames) there = std::max(there, frame.end.value_or(frame.start));
    there -= stream.format_start;
    const orva_test::FfmpegPictures source(cut);
    for (Case c : file.cases) {
      SCOPED_TRACE(c.name);
      if (c.from_end) {
        c.start += there;
        c.end += there;
      }
      const auto p = GstVideoClipProcessor::create(windows({{c.start, c.end}}));
      const Attachment input = video_attachment(cut, std::string("cut.") + file.suffix, file.mime);
      if (c.refused) {
        const auto e = expect_throw<MediaResultOperationError>([&] { (void)clip(p, input); });
        const std::string message = e.what();
        const std::string head = fmt::format(
            "The clip window {:.3f}s-{:.3f}s starts at or after the end of the video, which is ", c.start, c.end);
        ASSERT_TRUE(message.starts_with(head)) << message;
        EXPECT_NEAR(std::stod(message.substr(head.size())), there, 0.01) << message;
        EXPECT_EQ(leftovers(), 0U);
        continue;
      }
      const Attachment out = clip(p, input);
      const auto ours = orva_test::measure(out.data.span(), "mp4");
      const auto theirs = orva_test::ffmpeg_result(
          cut, file.suffix, {"-ss", fmt::format("{:.3f}", c.start), "-to", fmt::format("{:.3f}", c.end), "-c:a", "aac"},
          "mp4");
      EXPECT_NEAR(ours.pictures, theirs.pictures, 1);
      EXPECT_NEAR(ours.sound_seconds, theirs.sound_seconds, 0.05);
      // Its pictures end where the window or what is there ends.
      EXPECT_NEAR(ours.video_seconds, std::min(c.end, there) - c.start, 0.05);
      // The first and the last picture are the ones on screen there.
      const orva_test::FfmpegPictures clipped(out.data.span());
      ASSERT_GT(clipped.size(), 0U);
      for (const std::size_t i : {std::size_t{0}, clipped.size() - 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(source.closest(clipped, i).index,
                  source.shown_at(stream.format_start + c.start + clipped.start(i) + 0.001));
      }
    }
  }
}

// A window after the last picture while the sound runs on (a podcast's cover under its talk, a screen recording
// whose last seconds do not change) shows the last picture through the window, with the window's sound, as a
// player shows it; so does the end of a window that holds the last picture. Both stop at the file's end. A last
// picture given no duration (a transport stream's) is on screen for one picture's time, the least step between the
// pictures before it.
TEST_F(VideoClip, AWindowAfterTheLastPictureShowsItWithTheWindowsSound) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    const char* filename;
    const char* mime;
    double start;
    double end;
    double seconds;
    std::vector<ShownPicture> shown;
    bool sound = true;
  };
  const auto& cover = orva_test::cover_picture_mp4(20);
  const auto& time_lapse = orva_test::slide_show_transport_stream("h264");
  const auto& mp4 = orva_test::stopped_screen_video("mp4");
  const auto& webm = orva_test::stopped_screen_video("webm");
  const auto& slides = orva_test::slides_mp4("1", 6, 29);
  const Case cases[] = {
      {"a podcast's cover, 10-15 s", cover, "talk.mp4", "video/mp4", 10.0, 15.0, 5.0, {{0, 0.0}}},
      {"screen recording in MP4, 12-15 s", mp4, "screen.mp4", "video/mp4", 12.0, 15.0, 3.0, {{2, 0.0}}},
      {"screen recording in MP4, 8-12 s", mp4, "screen.mp4", "video/mp4", 8.0, 12.0, 4.0, {{1, 0.0}, {2, 1.0}}},
      {"screen recording in MP4, 14-20 s", mp4, "screen.mp4", "video/mp4", 14.0, 20.0, 2.0, {{2, 0.0}}},
      // Under 29 s of sound: qtdemux ends the picture track at 6 s while the sound it has read runs only a
      // little further.
      {"slides to 6 s, 4-12 s", slides, "talk.mp4", "video/mp4", 4.0, 12.0, 8.0, {{4, 0.0}, {5, 1.0}}},
      {"screen recording in WebM, 12-15 s", webm, "screen.webm", "video/webm", 12.0, 15.0, 3.0, {{2, 0.0}}},
      {"screen recording in WebM, 14-20 s", webm, "screen.webm", "video/webm", 14.0, 20.0, 2.0, {{2, 0.0}}},
      // A picture every 2 s to 24 s without sound, its pictures given no duration: the last is on screen from 22 s
      // for one picture's time.
      {"a time-lapse transport stream, 22.5-23.5 s",
       time_lapse,
       "lapse.ts",
       "video/mp2t",
       22.5,
       23.5,
       1.0,
       {{11, 0.0}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment out =
        clip(GstVideoClipProcessor::create(windows({{c.start, c.end}})), video_attachment(c.bytes, c.filename, c.mime));
    EXPECT_NEAR(orva_test::video_span(out.data.to_vector()).seconds(), c.seconds, 0.05);
    EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds, c.sound ? c.seconds : 0.0, 0.05);
    expect_shown(out, orva_test::FfmpegPictures(c.bytes), c.shown, 0.02);
  }
}

// A picture lasts until the next one or the file's end, also where the sound stops earlier (a microphone muted in
// a screen recording): a window inside the pictures shows the one on screen for all of it, with the sound there
// is, in every container and for every codec it carries, whether the sound ends before, with or after the
// pictures. A window past the pictures and the sound is refused with the file's length.
TEST_F(VideoClip, APictureIsHeldThroughTheWindowAfterTheSoundHasEnded) {
  struct Case {
    const char* name;
    int sound;
    const char* mime;
  };
  const Case cases[] = {
      {"h264.mp4", 3, "video/mp4"},         {"hevc.mp4", 3, "video/mp4"},         {"mpeg2.mp4", 3, "video/mp4"},
      {"h264.mov", 3, "video/quicktime"},   {"hevc.mov", 3, "video/quicktime"},   {"h264.mkv", 3, "video/x-matroska"},
      {"hevc.mkv", 3, "video/x-matroska"},  {"mpeg2.mkv", 3, "video/x-matroska"}, {"vp9.webm", 3, "video/webm"},
      {"h264.mp4", 10, "video/mp4"},        {"h264.mp4", 16, "video/mp4"},        {"h264.mkv", 10, "video/x-matroska"},
      {"h264.mkv", 16, "video/x-matroska"}, {"h264.avi", 3, "video/x-msvideo"},
  };
  for (const Case& c : cases) {
    const auto& video = orva_test::muted_screen_video(c.name, c.sound);
    const orva_test::FfmpegPictures source(video);
    for (const auto& [start, end] : {std::pair{2.0, 4.0}, std::pair{4.0, 8.0}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " with " << c.sound << " s of sound, " << start << "-" << end);
      const Attachment out = clip(GstVideoClipProcessor::create(windows({{start, end}})),
                                  video_attachment(video, std::string("screen.") + c.name, c.mime));
      EXPECT_NEAR(orva_test::video_span(out.data.to_vector()).seconds(), end - start, 0.05);
      // The picture from 1 s, as ffmpeg decoding the source from its start shows it at the window's start.
      expect_shown(out, source, {{source.shown_at(start), 0.0}}, 0.03);
      if (c.sound > start) {
        EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds, std::min<double>(c.sound, end) - start,
                    0.05);
      }
    }
    if (c.sound > 10) continue;
    const auto e = expect_throw<MediaResultOperationError>([&] {
      (void)clip(GstVideoClipProcessor::create(windows({{12.0, 15.0}})),
                 video_attachment(video, std::string("screen.") + c.name, c.mime));
    });
    const std::string message = e.what();
    const std::string head = "The clip window 12.000s-15.000s starts at or after the end of the video, which is ";
    ASSERT_TRUE(message.starts_with(head)) << message;
    EXPECT_NEAR(std::stod(message.substr(head.size())), 10.0, 0.03) << message;
  }
  EXPECT_EQ(leftovers(), 0U);
}

// A window that holds none of the sound, before a stream that starts late or past one that ends early, keeps a
// sound track as long as the window, silent, in every container: a transport stream's sound, encoded anew, once
// reached the encoder without a sample and failed the clip, where MP4 and Matroska keep the track as an empty edit.
// Its pictures last the window too: a Matroska window from the file's start once ran 0.2 s long (its demuxer is
// sent a seek wider than the window, and only a seek's start that moved was put back to the window's).
TEST_F(VideoClip, AWindowWithoutTheSoundKeepsASilentTrackInEveryContainer) {
  struct Case {
    const char* suffix;
    bool late;
    double start;
    double end;
  };
  const Case cases[] = {
      {"ts", true, 0.0, 1.0},  {"ts", true, 1.0, 2.5},  {"ts", false, 4.0, 6.0},  {"ts", false, 6.5, 8.0},
      {"mp4", true, 0.0, 2.0}, {"mp4", true, 1.0, 2.5}, {"mp4", false, 4.0, 6.0}, {"mp4", false, 6.5, 8.0},
      {"mkv", true, 0.0, 2.0}, {"mkv", true, 1.0, 2.5}, {"mkv", false, 4.0, 6.0}, {"mkv", false, 6.5, 8.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, sound {}, {}-{} s", c.suffix, c.late ? "from 3 s" : "to 2 s", c.start, c.end));
    const Attachment out =
        clip(GstVideoClipProcessor::create(windows({{c.start, c.end}})),
             video_attachment(orva_test::partly_sounded_video(c.suffix, c.late), std::string("camera.") + c.suffix));
    EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds, c.end - c.start, 0.05);
    EXPECT_NEAR(orva_test::video_span(out.data.to_vector()).seconds(), c.end - c.start, 0.05);
  }
}

// The same input gives the same clip on every run. decodebin hands the seek to each of its streams, and avidemux
// once did each copy again: the second flushed what the first had sent on, so the sound of a variable-rate AVI's
// window started where the first seek's buffers had got to (one run in several lost its first MP3 frame, 24 ms).
TEST_F(VideoClip, AnAviClipsTheSameWindowAlikeOnEveryRun) {
  const auto& video = orva_test::muted_screen_video("h264.avi", 3);
  // ffmpeg plays the MP3 with its encoder's priming (AVI states none): the window's sound runs to 3.024 s.
  const double sound_end = orva_test::measure(video, "avi").decoded_sound_seconds;
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    const Attachment out = clip(GstVideoClipProcessor::create(windows({{2.0, 4.0}})),
                                video_attachment(video, "screen.avi", "video/x-msvideo"));
    EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds, sound_end - 2.0, 0.005);
  }
}

// The library's own clip of a window past the sound's end is such a video: a talk cut with -shortest (its last
// picture near 3.2 s, its sound to 3.1 s, its subtitles to 5.02 s) clipped at 2.51-5.02 s, and that clip cut
// again at 1-2.51 s, as a picture a second is taken from it, shows the source's last picture throughout.
TEST_F(VideoClip, AClipOfAClipPastItsSoundShowsThePictureOnScreen) {
  const auto& talk = orva_test::subtitled_shortest_mkv();
  const orva_test::FfmpegPictures source(talk);
  const Attachment first = clip(GstVideoClipProcessor::create(windows({{2.51, 5.02}})),
                                video_attachment(talk, "talk.mkv", "video/x-matroska"));
  EXPECT_NEAR(orva_test::video_span(first.data.to_vector()).seconds(), 2.51, 0.05);
  const Attachment again = clip(GstVideoClipProcessor::create(windows({{1.0, 2.51}})), first);
  EXPECT_NEAR(orva_test::video_span(again.data.to_vector()).seconds(), 1.51, 0.05);
  expect_shown(again, source, {{source.size() - 1, 0.0}}, 0.03);
}

// Where a Matroska file's stated Duration and its streams disagree, the streams' end holds, as a player plays the
// file: a window past a Duration that states too little is clipped whole, and one past the streams' end of a file
// that states too much is refused with the length the streams have.
TEST_F(VideoClip, AMatroskaFilesStreamsDecideWhereItEndsWhateverItsHeadStates) {
  struct Case {
    const char* name;
    int pictures;
    int sound;
    double stated;
    double start;
    double end;
    double seconds;  // the clip's pictures and sound; 0: refused
  };
  const Case cases[] = {
      {"too short, sound past the pictures", 10, 16, 5.0, 3.0, 8.0, 5.0},
      {"too long, sound past the pictures", 10, 16, 25.0, 3.0, 8.0, 5.0},
      {"too short, across the stated end", 10, 10, 5.02, 4.0, 7.0, 3.0},
      {"too short, past the stated end", 10, 10, 5.02, 7.0, 10.0, 3.0},
      {"too long, across the real end", 10, 10, 30.02, 8.0, 12.0, 2.0},
      {"too long, just past the real end", 10, 10, 30.02, 10.5, 13.5, 0},
      {"too long, well past the real end", 10, 10, 30.02, 15.0, 18.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& video = orva_test::misstated_mkv(c.pictures, c.sound, c.stated);
    const auto p = GstVideoClipProcessor::create(windows({{c.start, c.end}}));
    const Attachment input = video_attachment(video, "recording.mkv", "video/x-matroska");
    if (c.seconds == 0) {
      const auto e = expect_throw<MediaResultOperationError>([&] { (void)clip(p, input); });
      const std::string message = e.what();
      const std::string head = fmt::format(
          "The clip window {:.3f}s-{:.3f}s starts at or after the end of the video, which is ", c.start, c.end);
      ASSERT_TRUE(message.starts_with(head)) << message;
      EXPECT_NEAR(std::stod(message.substr(head.size())), 10.0, 0.05) << message;
      EXPECT_EQ(leftovers(), 0U);
      continue;
    }
    const Attachment out = clip(p, input);
    const auto measured = orva_test::measure(out.data.span(), "mp4");
    EXPECT_NEAR(orva_test::video_span(out.data.to_vector()).seconds(), c.seconds, 0.05);
    EXPECT_NEAR(measured.sound_seconds, c.seconds, 0.05);
    EXPECT_NEAR(measured.pictures, c.seconds * 25, 1);
    // The first and the last picture are the ones ffmpeg shows there, decoding the source from its start.
    const orva_test::FfmpegPictures source(video);
    const orva_test::FfmpegPictures clipped(out.data.span());
    ASSERT_GT(clipped.size(), 0U);
    for (const std::size_t i : {std::size_t{0}, clipped.size() - 1}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(source.closest(clipped, i).index, source.shown_at(c.start + clipped.start(i) + 0.001));
    }
  }
}

// Every clip is 8-bit 4:2:0 at an even size, the H.264 every player plays, whatever the source holds: a browser
// tab's 853x480 capture loses its last column (x264enc refuses an odd width), and 10-bit, 4:2:2 and 4:4:4
// sources give the profile the same pictures give as 8-bit 4:2:0 (the profile follows the preset, which
// follows the pictures' size and rate).
TEST_F(VideoClip, EveryClipIsEightBitFourTwoZeroAtAnEvenSize) {
  for (const auto& source : orva_test::player_unfriendly_sources()) {
    const auto eight_bit = orva_test::ffmpeg_output(
        {"-i", "{in}", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-vf", "crop=trunc(iw/2)*2:trunc(ih/2)*2", "-c:a",
         "aac"},
        "mp4", source.bytes);
    const auto plain = orva_test::measure(
        clip(GstVideoClipProcessor::create(windows({{0.2, 0.8}})), video_attachment(eight_bit)).data.span(), "mp4");
    ASSERT_EQ(plain.pixel_format, "yuv420p");
    const Attachment out = clip(GstVideoClipProcessor::create(windows({{0.2, 0.8}})),
                                video_attachment(source.bytes, source.name, source.mime));
    const auto measured = orva_test::measure(out.data.span(), "mp4");
    orva_test::expect_every_player_plays(measured, plain, source);
    EXPECT_NEAR(measured.sound_seconds, 0.6, 0.05) << source.name;
  }
}

TEST_F(VideoClip, ResultShapesNamesAndMetadata) {
  const auto p = GstVideoClipProcessor::create();
  auto talk = video_attachment(talk_clip(), "talk.mp4");
  talk.metadata = Json{{"start_time", 99}, {"speaker", "ana"}};
  const Attachment one = clip(p, talk, per_call(windows({{1.5, 3}})));
  EXPECT_EQ(one.filename, "clip_1.500_3.000_talk.mp4");
  EXPECT_EQ(one.mime_type, "video/mp4");
  EXPECT_EQ(one.metadata,
            (Json{{"start_time", 1.5}, {"speaker", "ana"}, {"end_time", 3.0}, {"source_filename", "talk.mp4"}}));
  EXPECT_EQ(talk.metadata, (Json{{"start_time", 99}, {"speaker", "ana"}}));
  expect_playable(one, 1.5, true);

  // Several windows: a list in window order; several attachments: one entry per attachment.
  const auto two = run(p->process(talk, per_call(windows({{2, 3}, {0, 1}})))).as_list();
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0].as_attachment().filename, "clip_2.000_3.000_talk.mp4");
  EXPECT_EQ(two[1].as_attachment().filename, "clip_0.000_1.000_talk.mp4");
  // A nameless attachment (made from bytes) is a "video"; its type is read in normalised form. A name with
  // folders gives its last component only.
  auto nameless = video_attachment(h264_aac_clip(), std::nullopt, "VIDEO/MP4");
  auto outside = video_attachment(h264_aac_clip(), "../up/evil.mp4");
  const auto nested =
      run(p->process(std::vector<Attachment>{outside, nameless}, per_call(windows({{0, 0.5}, {0.5, 1}})))).as_list();
  ASSERT_EQ(nested.size(), 2U);
  ASSERT_EQ(nested[0].as_list().size(), 2U);
  EXPECT_EQ(nested[0].as_list()[0].as_attachment().filename, "clip_0.000_0.500_evil.mp4");
  ASSERT_EQ(nested[1].as_list().size(), 2U);
  const Attachment& unnamed = nested[1].as_list()[1].as_attachment();
  EXPECT_EQ(unnamed.filename, "clip_0.500_1.000_video.mp4");
  EXPECT_EQ(unnamed.metadata["source_filename"], nullptr);
  EXPECT_TRUE(run(p->process(std::vector<Attachment>{}, per_call(windows({{0, 1}})))).as_list().empty());
  // A source name that is not valid UTF-8 (a Latin-1 name) enters the record with U+FFFD for its stray byte,
  // so a host's own JSON writer takes the record.
  const Attachment latin = clip(p, video_attachment(h264_aac_clip(), "caf\xe9.mp4"), per_call(windows({{0, 0.5}})));
  EXPECT_EQ(latin.metadata["source_filename"], "caf\xef\xbf\xbd.mp4");
  EXPECT_NO_THROW((void)latin.metadata.dump());
}

// A clipper that notes the file each window's pipeline reads (its inode and its number of links).
class InputWatchingClipper : public GstVideoClipProcessor {
 public:
  using GstVideoClipProcessor::GstVideoClipProcessor;
  std::vector<std::pair<ino_t, nlink_t>> inputs() const {
    const std::lock_guard lock(mutex_);
    return inputs_;
  }

 protected:
  std::string _run_pipeline_sync(const std::string& input, const std::string& output, double start, double end,
                                 ClipRunSettings settings) override {
    struct stat status {};
    if (::stat(input.c_str(), &status) == 0) {
      const std::lock_guard lock(mutex_);
      inputs_.emplace_back(status.st_ino, status.st_nlink);
    }
    return GstVideoClipProcessor::_run_pipeline_sync(input, output, start, end, settings);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<ino_t, nlink_t>> inputs_;
};

// The windows of one call read one private copy of the input, written once (an hour cut in hundreds of
// windows is not written hundreds of times): every window's pipeline reads the same file, linked into the
// window's own folder, and each clip holds its own window's pictures, as ffmpeg's clip of it does. Nothing
// is left behind, also when a later window fails.
TEST_F(VideoClip, TheWindowsOfOneCallReadOneCopyOfTheInput) {
  const auto p = MediaToolkit::create<InputWatchingClipper>(Json(nullptr), ConfigArg{});
  const auto talk = video_attachment(talk_clip(), "talk.mp4");
  const std::vector<std::pair<double, double>> spans{{0, 1}, {1.5, 2.5}, {3, 4}};
  const auto clips = run(p->process(talk, per_call(windows({{0, 1}, {1.5, 2.5}, {3, 4}})))).as_list();
  ASSERT_EQ(clips.size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [start, end] = spans[i];
    EXPECT_EQ(orva_test::measure(clips[i].as_attachment().data.span(), "mp4").pictures,
              orva_test::measure(orva_test::ffmpeg_clip(talk_clip(), start, end, "mp4"), "mp4").pictures);
  }
  const auto inputs = p->inputs();
  ASSERT_EQ(inputs.size(), spans.size());
  for (const auto& [inode, links] : inputs) {
    EXPECT_EQ(inode, inputs.front().first);
    EXPECT_EQ(links, 2U);  // the call's copy and the window's link
  }
  EXPECT_EQ(leftovers(), 0U);

  (void)expect_throw<MediaResultOperationError>([&] {
    (void)run(p->process(talk, per_call(windows({{0, 1}, {100, 105}}))));
  });
  EXPECT_EQ(leftovers(), 0U);
}

// Calls that bring one SharedClipInput read one copy of the video, written by the first of them (a long video
// cut a window at a call, each clip let go before the next, is written once), and each clip holds its own
// window's pictures. A video other than the copy's is read from a copy of its own, never from the other's;
// the shared copy goes with its last holder.
TEST_F(VideoClip, CallsSharingOneCopyOfTheInputWriteItOnce) {
  const auto p = MediaToolkit::create<InputWatchingClipper>(Json(nullptr), ConfigArg{});
  const auto talk = video_attachment(talk_clip(), "talk.mp4");
  const auto other_bytes = media_fixtures::make_video(3.0, 320, 240, 10);
  const auto other = video_attachment(other_bytes, "other.mp4");
  auto copy = std::make_shared<SharedClipInput>();
  const auto one_window = [&](double start, double end) {
    Kwargs options;
    options.set_object("process_config",
                       std::make_shared<const GstVideoClipProcessConfig>(std::vector<ClipWindow>{{start, end}}, copy));
    return options;
  };
  struct Case {
    const char* name;
    const Attachment& video;
    const media_fixtures::Bytes& bytes;
    double start;
    double end;
    bool reads_the_copy;
  };
  const std::vector<Case> cases = {
      {"the first call writes the copy", talk, talk_clip(), 0, 1, true},
      {"a later call reads it", talk, talk_clip(), 1.5, 2.5, true},
      {"another video writes its own", other, other_bytes, 1, 2, false},
      {"the copy is still the first video's", talk, talk_clip(), 3, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clip = run(p->process(c.video, one_window(c.start, c.end))).as_attachment();
    const auto ours = orva_test::measure(clip.data.span(), "mp4");
    const auto ffmpeg = orva_test::measure(orva_test::ffmpeg_clip(c.bytes, c.start, c.end, "mp4"), "mp4");
    EXPECT_EQ(ours.pictures, ffmpeg.pictures);
    EXPECT_EQ(ours.width, ffmpeg.width);  // the two videos differ in size
    const auto inputs = p->inputs();
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.back().first == inputs.front().first, c.reads_the_copy);
    EXPECT_EQ(leftovers(), 1U);  // the shared copy, kept for the calls to come
  }
  copy.reset();
  EXPECT_EQ(leftovers(), 0U);
}

// Every element any bin takes in, from the moment it is made until GLib finalizes it: what is still
// alive once a call is over is held by something no one lets go of.
class LiveElements {
 public:
  LiveElements() : hook_(g_signal_add_emission_hook(added_signal(), 0, on_added, this, nullptr)) {}
  ~LiveElements() {
    g_signal_remove_emission_hook(added_signal(), hook_);
    const std::lock_guard lock(state_->mutex);
    for (auto& [element, name] : state_->live) g_object_weak_unref(element, on_gone, state_.get());
    state_->live.clear();
  }
  LiveElements(const LiveElements&) = delete;
  LiveElements& operator=(const LiveElements&) = delete;

  // The factory names of the elements still alive, after a moment for a pipeline let go on another thread.
  std::vector<std::string> alive() const {
    std::unique_lock lock(state_->mutex);
    (void)state_->gone.wait_for(lock, std::chrono::seconds(5), [&] { return state_->live.empty(); });
    std::vector<std::string> names;
    for (const auto& [element, name] : state_->live) names.push_back(name);
    return names;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable gone;
    std::map<GObject*, std::string> live;
  };
  static guint added_signal() { return g_signal_lookup("element-added", GST_TYPE_BIN); }
  static gboolean on_added(GSignalInvocationHint* /*hint*/, guint /*n*/, const GValue* values, gpointer data) {
    auto* element = G_OBJECT(g_value_get_object(&values[1]));
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(element));
    State& state = *static_cast<LiveElements*>(data)->state_;
    const std::lock_guard lock(state.mutex);
    if (state.live.emplace(element, factory != nullptr ? GST_OBJECT_NAME(factory) : "?").second) {
      g_object_weak_ref(element, on_gone, &state);
    }
    return TRUE;
  }
  static void on_gone(gpointer data, GObject* element) {
    auto& state = *static_cast<State*>(data);
    {
      const std::lock_guard lock(state.mutex);
      state.live.erase(element);
    }
    state.gone.notify_all();
  }

  std::unique_ptr<State> state_ = std::make_unique<State>();
  gulong hook_;
};

// A clip's pipeline goes whole with its call, the demuxer decodebin plugged included (the messages it posts
// pass through a bus of ours): a video cut a window at a call, as a caption flow cuts it, holds nothing of the
// windows already cut, nor does one call of several windows, a transport stream whose demuxer's packet times
// are taken, or a call refused.
TEST_F(VideoClip, EveryElementOfAClipsPipelineGoesWithItsCall) {
  const auto p = GstVideoClipProcessor::create();
  const auto talk = video_attachment(talk_clip(), "talk.mp4");
  const auto one_window = [](double start, double end, std::shared_ptr<SharedClipInput> copy) {
    Kwargs options;
    options.set_object("process_config", std::make_shared<const GstVideoClipProcessConfig>(
                                             std::vector<ClipWindow>{{start, end}}, std::move(copy)));
    return options;
  };
  struct Case {
    const char* name;
    std::function<void()> cut;
  };
  const std::vector<Case> cases = {
      {"a window at a call, one copy of the input",
       [&] {
         const auto copy = std::make_shared<SharedClipInput>();
         for (const auto& [start, end] : std::vector<ClipWindow>{{0, 1}, {1, 2}, {2, 3}, {3, 4}}) {
           (void)run(p->process(talk, one_window(start, end, copy)));
         }
       }},
      {"a window at a call, each its own input",
       [&] {
         for (const auto& [start, end] : std::vector<ClipWindow>{{0, 1}, {2, 3}}) {
           (void)run(p->process(talk, one_window(start, end, nullptr)));
         }
       }},
      {"the windows in one call", [&] { (void)run(p->process(talk, per_call(windows({{0, 1}, {1, 2}, {3, 4}})))); }},
      {"a transport stream, its demuxer's packet times taken",
       [&] {
         const auto stream = video_attachment(orva_test::picture_a_second_transport_stream("ffmpeg aac"),
                                              "dashcam.ts", "video/mp2t");
         (void)run(p->process(stream, per_call(windows({{2, 4}, {12, 14}}))));
       }},
      {"a window past the end", [&] {
         (void)expect_throw<MediaResultOperationError>(
             [&] { (void)run(p->process(talk, per_call(windows({{100, 101}})))); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LiveElements elements;
    c.cut();
    EXPECT_EQ(elements.alive(), std::vector<std::string>{});
  }
}

// Keeps a second name of each clip file it writes, so that a test can change the file once the call is over.
class OutputKeepingClipper : public Clipper {
 public:
  OutputKeepingClipper(Json windows, ConfigArg config, Options options, fs::path keep_as)
      : Clipper(std::move(windows), std::move(config), std::move(options)), keep_as_(std::move(keep_as)) {}

 protected:
  std::string _run_pipeline_sync(const std::string& input, const std::string& output, double start, double end,
                                 ClipRunSettings settings) override {
    std::string written = Clipper::_run_pipeline_sync(input, output, start, end, settings);
    fs::create_hard_link(written, keep_as_);
    return written;
  }

 private:
  fs::path keep_as_;
};

// A clip's bytes are the caller's once the call returns: its file cut short afterwards by someone else (or a
// disk that fails to read it) changes nothing of them. Bytes that stayed a mapping of the file would end the
// process with SIGBUS when next read.
TEST_F(VideoClip, AClipKeepsItsBytesWhenItsFileIsCutShortAfterTheCall) {
  const fs::path kept = folder() / "kept_clip";
  const auto p = MediaToolkit::create<OutputKeepingClipper>(windows({{0.5, 1.5}}), ConfigArg{}, Options{}, kept);
  const Attachment out = clip(p, video_attachment(h264_aac_clip()));
  const media_fixtures::Bytes written = orva_test::bytes_of_file(kept);
  ASSERT_FALSE(written.empty());
  fs::resize_file(kept, 0);
  EXPECT_EQ(out.data.to_vector(), written);
}

// The muxer must see nothing before the seek: a run held between its pause and its seek still writes a
// complete file of the window's length, in every container.
TEST_F(VideoClip, AClipHeldBetweenPauseAndSeekIsComplete) {
  struct Case {
    std::string name;
    const media_fixtures::Bytes& bytes;
    std::string pinned;
    bool sound;
  };
  const std::vector<Case> cases = {
      {"mp4", talk_clip(), "", true},
      {"webm in", orva_test::vp8_vorbis_clip(), "", true},
      {"silent", silent_clip(), "", false},
      {"avi", talk_clip(), "avenc_mjpeg", true},
      {"mov", talk_clip(), "avenc_prores", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json config = c.pinned.empty() ? Json::object() : Json{{"video_encoder", c.pinned}};
    const auto p = Clipper::make(nullptr, config, {.hold_before_seek = std::chrono::milliseconds(400)});
    const double end = c.bytes.size() == talk_clip().size() ? 3.0 : 0.9;
    const Attachment out = clip(p, video_attachment(c.bytes), per_call(windows({{0.5, end}})));
    expect_playable(out, end - 0.5, c.sound);
  }
}

// A video with two picture and two sound streams: the clip keeps the first of each, and every track of it plays
// (a muxer pad requested for the second sound and never fed wrote a track without sample entries).
TEST_F(VideoClip, TwoSoundTracksGiveAClipWithTheFirst) {
  const auto source = media_fixtures::discover(orva_test::two_of_each_clip());
  ASSERT_EQ(source.audio_streams, 2);
  ASSERT_EQ(source.sample_rate, 32000);  // the first sound stream
  ASSERT_EQ(source.channels, 1);
  const auto p = GstVideoClipProcessor::create(windows({{0.5, 2.1}}));
  const Attachment out = clip(p, video_attachment(orva_test::two_of_each_clip(), "two.mkv", "video/x-matroska"));
  EXPECT_EQ(out.filename, "clip_0.500_2.100_two.mp4");
  EXPECT_TRUE(processor::backends::result_header_parses(out.data.span(), processor::backends::ResultTrack::video));
  expect_playable(out, 1.6, true);
  const auto kept = media_fixtures::discover(out.data);
  EXPECT_EQ(kept.sample_rate, 32000);
  EXPECT_EQ(kept.channels, 1);
  EXPECT_EQ(orva_test::shown_picture(out.data).width, 160);
}

// A video whose header asks for its pictures to be turned or mirrored (a phone held upright, a mirrored
// camera) gives clips that show them as the source does: laid once, neither left as coded nor laid twice.
TEST_F(VideoClip, ClipsShowTheirPicturesAsTheSourceDoes) {
  const auto p = GstVideoClipProcessor::create(windows({{0.2, 0.8}}));
  std::vector<orva_inference::SharedBytes> clips;
  for (const auto& oriented : orva_test::oriented_videos()) {
    clips.push_back(clip(p, video_attachment(oriented.video, "phone.mp4")).data);
  }
  // Each of the eight ways, as ffmpeg shows each clip and its source.
  EXPECT_EQ(orva_test::shown_pictures({clips.begin(), clips.end()}), orva_test::shown_of(orva_test::oriented_videos()));
}

// Sound the MP4 muxer takes only once parsed (MP3, and AAC at 96 kHz: read from MP4 they lack their layer and
// rate), and sound a clip holds as MP3 because MP4 cannot take the source's (PCM from QuickTime, Vorbis): each
// clip has the pictures, the sound and the channels of ffmpeg's clip of the same window, and the library reads
// it back: sampled, clipped again, its sound extracted.
TEST_F(VideoClip, EveryClipItWritesIsReadBackByEveryPath) {
  using processor::audio_extraction_processor::GstAudioExtractionProcessor;
  using processor::frame_sampling_processor::GstFrameSamplingProcessor;
  // Sound passed through is cut at its own frames, ffmpeg's encoded anew at the AAC encoder's: the two may
  // differ by a frame of each (26 ms of MP3, 23 ms of AAC) at either end.
  constexpr double kSoundFrames = 0.1;
  struct Case {
    std::string name;
    const media_fixtures::Bytes& source;
    std::string mime;
    double start;
    double end;
  };
  const Case cases[] = {
      {"mp3.mp4", orva_test::ffmpeg_tone_video("mp3.mp4"), "video/mp4", 1, 3},
      {"aac96k.mp4", orva_test::ffmpeg_tone_video("aac96k.mp4"), "video/mp4", 1, 3},
      {"pcm.mov", orva_test::ffmpeg_tone_video("pcm.mov"), "video/quicktime", 1, 3},
      {"vorbis.webm", orva_test::vp8_vorbis_clip(), "video/webm", 0.2, 0.8},
  };
  const auto sampler = GstFrameSamplingProcessor::create(1);
  const auto extractor = GstAudioExtractionProcessor::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment out = clip(GstVideoClipProcessor::create(windows({{c.start, c.end}})),
                                video_attachment(c.source, "tone." + c.name.substr(c.name.find('.') + 1), c.mime));
    const auto ours = orva_test::measure(out.data.span(), "mp4");
    const auto theirs = orva_test::measure(orva_test::ffmpeg_clip(c.source, c.start, c.end, "mp4"), "mp4");
    EXPECT_EQ(ours.pictures, theirs.pictures);
    EXPECT_NEAR(ours.decoded_sound_seconds, theirs.decoded_sound_seconds, kSoundFrames);
    EXPECT_EQ(ours.channels, theirs.channels);
    EXPECT_EQ(ours.sample_rate, theirs.sample_rate);

    const auto again = video_attachment(out.data.to_vector(), out.filename, "video/mp4");
    const auto sampled = orva_test::measure(run(sampler->process(again)).as_attachment().data.span(), "mp4");
    EXPECT_EQ(sampled.pictures, static_cast<int>(std::ceil(c.end - c.start - 1e-9)));  // at 1 fps
    EXPECT_NEAR(sampled.decoded_sound_seconds, ours.decoded_sound_seconds, kSoundFrames);
    const auto half = orva_test::measure(
        clip(GstVideoClipProcessor::create(windows({{0, (c.end - c.start) / 2}})), again).data.span(), "mp4");
    EXPECT_EQ(half.pictures, ours.pictures / 2);
    EXPECT_NEAR(half.decoded_sound_seconds, ours.decoded_sound_seconds / 2, kSoundFrames);
    const Attachment extracted = run(extractor->process(again)).as_attachment();
    const auto sound = orva_test::measure(extracted.data.span(), extracted.extension.value_or(""));
    EXPECT_NEAR(sound.decoded_sound_seconds, ours.decoded_sound_seconds, kSoundFrames);
  }
  EXPECT_EQ(leftovers(), 0U);
}

// Pictures that last less than their file's sound: slides under a longer narration as libx264 writes them
// (an edit list skips two pictures' time), slides that stop well before it, one still picture under sound and
// a podcast's cover. GStreamer's MP4 reader takes a track under a fifth of its movie for a preview image;
// each clip holds the pictures and the sound of its window, as ffmpeg's clip of the same window does.
TEST_F(VideoClip, PicturesShorterThanTheirSoundAreClippedAsFfmpegClipsThem) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    double start;
    double end;
  };
  const Case cases[] = {
      {"6 slides at 0.2 fps under 145 s of narration", orva_test::slides_mp4("0.2", 30, 145), 0.0, 30.0},
      {"6 s at 1 fps under 29 s of sound", orva_test::slides_mp4("1", 6, 29), 1.0, 5.0},
      {"3 s at 1 fps under 20 s of sound", orva_test::slides_mp4("1", 3, 20), 0.0, 3.0},
      {"one picture of 1 s, then 5 s of sound", orva_test::still_picture_mp4(6), 0.0, 2.0},
      {"a podcast's cover under 20 s of sound", orva_test::cover_picture_mp4(20), 0.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment out =
        clip(GstVideoClipProcessor::create(windows({{c.start, c.end}})), video_attachment(c.bytes, "talk.mp4"));
    const auto ours = orva_test::measure(out.data.span(), "mp4");
    const auto theirs = orva_test::ffmpeg_result(
        c.bytes, "mp4", {"-ss", std::to_string(c.start), "-to", std::to_string(c.end), "-c:a", "aac"}, "mp4");
    EXPECT_GT(theirs.pictures, 0);
    EXPECT_EQ(ours.pictures, theirs.pictures);
    EXPECT_NEAR(ours.sound_seconds, theirs.sound_seconds, 0.05);
  }
}

// The largest window the rules take, from 3 s on, over a file whose edit lists skip media: the seek's end,
// carried past the skipped time, stays the largest time a seek holds, and the clip runs to the file's end.
TEST_F(VideoClip, TheLargestWindowClipsAFileWhoseEditsSkipMedia) {
  const auto& cut = orva_test::edit_list_mp4();
  const Attachment out =
      clip(GstVideoClipProcessor::create(windows({{3.0, 9223372036.85}})), video_attachment(cut, "cut.mp4"));
  const auto ours = orva_test::measure(out.data.span(), "mp4");
  const auto theirs = orva_test::ffmpeg_result(cut, "mp4", {"-ss", "3", "-c:a", "aac"}, "mp4");
  EXPECT_EQ(ours.pictures, theirs.pictures);
  EXPECT_NEAR(ours.sound_seconds, theirs.sound_seconds, 0.05);
}

// ---- failures ----

TEST_F(VideoClip, FailuresAreTypedAndLeaveNothingBehind) {
  const auto avi = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48,framerate=5/1 ! jpegenc ! avimux ! "
      "filesink location={out}",
      ".avi");
  auto listed = video_attachment(h264_aac_clip());
  listed.metadata = Json::array({1});
  const std::vector<FormatRow> error_rows{{"orvaerror", "qtmux", "mov", "video/quicktime"}};
  const std::vector<FormatRow> hold_rows{{"orvahold", "mp4mux", "mp4", "video/mp4"}};
  const auto plain = Clipper::make(windows({{0.2, 0.6}}));
  struct Case {
    std::string name;
    std::shared_ptr<Clipper> processor;
    Attachment input;
    std::function<void(const std::exception&)> check;
  };
  auto expect_class = [](std::string_view name) {
    return [name](const std::exception& e) { EXPECT_EQ(orva_core::type_name(e), name) << e.what(); };
  };
  const std::vector<Case> cases = {
      {"empty mime", plain, video_attachment(h264_aac_clip(), "a.mp4", ""), expect_class("MediaInputInvalidError")},
      {"empty bytes", plain, video_attachment({}),
       [](const std::exception& e) {
         EXPECT_NE(std::string(e.what()).find("Provide nonempty media bytes."), std::string::npos);
       }},
      {"unidentifiable bytes", plain, video_attachment(media_fixtures::Bytes(50000, 0)),
       expect_class("MediaProfilingError")},
      {"text", plain, video_attachment(media_fixtures::to_bytes(std::string(50000, 'Z'))),
       expect_class("MediaOperationFailedError")},
      {"truncated", plain,
       video_attachment(media_fixtures::Bytes(h264_aac_clip().begin(), h264_aac_clip().begin() + 2000)),
       expect_class("MediaOperationFailedError")},
      {"audio only", plain, video_attachment(audio_only(), "a.m4a"),
       [](const std::exception& e) {
         EXPECT_EQ(std::string(e.what()),
                   "This media has no readable video track. Provide media with a readable video track or choose an "
                   "operation that does not require one.");
       }},
      {"frames too large", plain,
       video_attachment(media_fixtures::with_declared_frame_size(avi, 16000), "bomb.avi", "video/x-msvideo"),
       [](const std::exception& e) {
         EXPECT_NE(std::string(e.what()).find("Provide a video whose frames hold at most"), std::string::npos);
       }},
      {"window past the end", Clipper::make(windows({{100, 105}})), video_attachment(silent_clip()),
       [](const std::exception& e) {
         EXPECT_EQ(orva_core::type_name(e), "MediaResultOperationError");
         EXPECT_EQ(std::string(e.what()),
                   "The clip window 100.000s-105.000s starts at or after the end of the video, which is 1.000s long. "
                   "Choose a window that starts within the video.");
       }},
      {"metadata no mapping", plain, listed,
       [](const std::exception& e) {
         const auto& error = dynamic_cast<const MediaOperationFailedError&>(e);
         EXPECT_EQ(error.debug_info["error_type"], "TypeError");
         EXPECT_EQ(error.message().find("mapping"), std::string::npos);
       }},
      {"pipeline error, mov",
       Clipper::make(windows({{0.2, 0.6}}), Json{{"video_encoder", "orvaerror"}}, {.video_rows = error_rows}),
       video_attachment(h264_aac_clip()),
       [](const std::exception& e) {
         EXPECT_NE(std::string(e.what()).find("the clipping pipeline reported an error"), std::string::npos);
         // GStreamer's message travels in the diagnostics.
         const auto& error = dynamic_cast<const MediaOperationFailedError&>(e);
         EXPECT_TRUE(error.debug_info.value("original_message", "").starts_with("test element failure. Debug: "))
             << orva_core::dump_json(error.debug_info);
       }},
      {"output lost", Clipper::make(windows({{0.2, 0.6}}), {}, {.lose_output = true}),
       video_attachment(h264_aac_clip()),
       [](const std::exception& e) {
         EXPECT_EQ(orva_core::type_name(e), "MediaResultOperationError");
         EXPECT_TRUE(dynamic_cast<const MediaResultOperationError&>(e).cause());
       }},
      {"time limit",
       Clipper::make(windows({{0.2, 0.6}}), Json{{"video_encoder", "orvahold"}, {"timeout", 1}},
                     {.video_rows = hold_rows}),
       video_attachment(h264_aac_clip()),
       [](const std::exception& e) {
         EXPECT_EQ(std::string(e.what()),
                   "The video clipping operation failed due to timeout: the clipping pipeline exceeded its time "
                   "limit. Use a shorter clip window or increase the processing timeout.");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)run(c.processor->process(c.input));
      ADD_FAILURE() << "no error";
    } catch (const orva_core::BaseError&) {
      try {
        throw;
      } catch (const std::exception& e) {
        c.check(e);
      }
    }
    EXPECT_EQ(leftovers(), 0U);
  }

  // An unwritable temporary folder.
  const std::string saved = std::getenv("TMPDIR");
  ::setenv("TMPDIR", (folder() / "missing").c_str(), 1);
  const auto e = expect_throw<MediaOperationFailedError>([&] { (void)clip(plain, video_attachment(h264_aac_clip())); });
  ::setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(e.debug_info["error_type"], "FileNotFoundError");
}

// A grainy 720p camera clip, clipped whole. At a constant quality alone the grain costs 20 to 30 Mbit/s; under
// the ceiling that follows the picture (2 Mbit/s at 720p and 25 fps, plus the encoder's buffer of a second of it,
// with a hundredth for the boxes) the clip is a fraction of its source, and ffmpeg decodes every picture at the
// source's size. The encoder's rate control runs on one thread, so the clip's coded pictures are the same bytes when
// it is made again and when it is made on one core; on threads they differed from run to run, and with one slice a
// core a clip on fifteen cores was 20 % larger than on one.
TEST_F(VideoClip, AClipOfAGrainyCameraStaysUnderTheCeilingOfItsPictureSizeTheSameOnEveryRun) {
  const auto& grainy = orva_test::camera_720p_mp4(true);
  const auto make = [&] { return clip(Clipper::make(windows({{0, 3}})), video_attachment(grainy)); };
  // The coded pictures alone: the file's boxes also hold the time it was written.
  const auto pictures = [](const Attachment& made) {
    return orva_test::ffmpeg_output({"-i", "{in}", "-map", "0:v", "-c", "copy", "-f", "md5"}, "md5", made.data.span());
  };
  const Attachment out = make();
  const auto measured = orva_test::measure(out.data.span(), "mp4");
  EXPECT_EQ(measured.pictures, 75);
  EXPECT_EQ(measured.width, 1280);
  EXPECT_EQ(measured.height, 720);
  EXPECT_LE(out.data.size(), 2'000'000 / 8 * (3 + 1) * 101 / 100);
  const auto coded = pictures(out);
  EXPECT_EQ(pictures(make()), coded) << "made again";
  if (cores_allowed() < 2) return;
  orva_test::expect_clean_exit_in_child(
      [&] {
        const orva_test::HeldToOneProcessor held;
        orva_test::check_in_child(pictures(make()) == coded, 2, "other pictures on one core than on every core");
      },
      120);
}

// Clips of small or slow sources (a 320x240 or 160x120 camera at 30 fps, 1080p at 1 fps as slides are recorded)
// take no more than 1.3 times the picture bits of ffmpeg's clip at its default x264 settings (CRF 23, medium), near
// their source's rate: x264's ultrafast preset at zero latency, which 720p at 25 fps and more needs for its speed,
// took 2 to 3 times as much, more than the source itself.
TEST_F(VideoClip, ClipsOfSmallOrSlowSourcesKeepNearFfmpegsDefaultSize) {
  // The coded pictures' bytes, the boxes and the sound left out.
  const auto picture_bytes = [](std::span<const std::uint8_t> media) {
    return orva_test::ffmpeg_output({"-i", "{in}", "-map", "0:v", "-c", "copy", "-f", "h264"}, "h264", media).size();
  };
  for (const auto& [size, rate] : {std::pair{"320x240", "30"}, std::pair{"160x120", "30"}, std::pair{"1920x1080", "1"}}) {
    SCOPED_TRACE(std::string(size) + " at " + rate + " fps");
    const auto& source = orva_test::default_x264_mp4(size, rate);
    const Attachment out = clip(Clipper::make(windows({{0, 10}})), video_attachment(source));
    const auto theirs = orva_test::ffmpeg_output({"-i", "{in}", "-t", "10", "-c:v", "libx264", "-crf", "23"}, "mp4",
                                                 source);
    EXPECT_EQ(orva_test::measure(out.data.span(), "mp4").pictures, orva_test::measure(theirs, "mp4").pictures);
    EXPECT_LE(static_cast<double>(picture_bytes(out.data.span())), 1.3 * static_cast<double>(picture_bytes(theirs)));
  }
}

// A clip of a large, fast source (4 s of 2160p at 60 fps, a camera's 40 Mbit/s) takes fewer bits than its source
// and at most 1.3 times those of ffmpeg's clip at its default x264 settings (CRF 23, medium). Under the ceiling of
// 720p's bits for each pixel (43.2 Mbit/s) at ultrafast it came out above its source, at nearly twice ffmpeg's.
// Four seconds: the encoder's buffer holds a second of the ceiling, which a key picture fills at the start.
TEST_F(VideoClip, ClipsOfLargeFastSourcesStayBelowTheirSourceAndNearFfmpegsDefaultSize) {
  const auto picture_bytes = [](std::span<const std::uint8_t> media) {
    return orva_test::ffmpeg_output({"-i", "{in}", "-map", "0:v", "-c", "copy", "-f", "h264"}, "h264", media).size();
  };
  const auto& source = orva_test::made_once("4 s of 2160p60 at 40 Mbit/s", [] {
    return orva_test::ffmpeg_output({"-f",       "lavfi",   "-i",       "testsrc2=size=3840x2160:rate=60:duration=4",
                                     "-c:v",     "libx264", "-preset",  "veryfast",
                                     "-b:v",     "40M",     "-maxrate", "40M",
                                     "-bufsize", "40M",     "-g",       "120",
                                     "-pix_fmt", "yuv420p", "-threads", "2"},
                                    "mp4");
  });
  const Attachment out = clip(Clipper::make(windows({{0, 4}})), video_attachment(source));
  const auto theirs = orva_test::ffmpeg_output(
      {"-i", "{in}", "-t", "4", "-c:v", "libx264", "-crf", "23", "-threads", "2"}, "mp4", source);
  EXPECT_EQ(orva_test::measure(out.data.span(), "mp4").pictures, 240);
  const auto clipped = static_cast<double>(picture_bytes(out.data.span()));
  EXPECT_LT(clipped, static_cast<double>(picture_bytes(source)));
  EXPECT_LE(clipped, 1.3 * static_cast<double>(picture_bytes(theirs)));
}

// A clip never takes more bits a second than its source's coded pictures, where its source lies below the ceiling
// of its picture's size and rate: 1080p at 60 fps at 4 Mbit/s (the ceiling there: 9.1 Mbit/s) and 720p at 30 fps
// at 1 Mbit/s (2.4 Mbit/s), clipped whole and from a second in, after the source's first key picture. Under the
// picture's ceiling alone they came out at 2.2 and 2.8 times their source.
TEST_F(VideoClip, ClipsOfSourcesBelowTheirPicturesCeilingStayWithinTheSourcesRate) {
  // The coded pictures' bytes, the boxes left out.
  const auto picture_bytes = [](std::span<const std::uint8_t> media) {
    return static_cast<double>(
        orva_test::ffmpeg_output({"-i", "{in}", "-map", "0:v", "-c", "copy", "-f", "h264"}, "h264", media).size());
  };
  const struct {
    const char* name;
    const char* pictures;  // testsrc2's size and rate
    const char* rate;
    int frames_a_second;
  } cases[] = {
      {"1080p60 at 4 Mbit/s", "size=1920x1080:rate=60", "4M", 60},
      {"720p30 at 1 Mbit/s", "size=1280x720:rate=30", "1M", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& source = orva_test::made_once(std::string("4 s of ") + c.name, [&] {
      return orva_test::ffmpeg_output(
          {"-f",       "lavfi",   "-i",       std::string("testsrc2=") + c.pictures + ":duration=4",
           "-c:v",     "libx264", "-preset",  "veryfast",
           "-b:v",     c.rate,    "-maxrate", c.rate,
           "-bufsize", c.rate,    "-g",       "120",
           "-pix_fmt", "yuv420p", "-threads", "2"},
          "mp4");
    });
    const double source_rate = picture_bytes(source) / 4.0;
    for (const auto& [start, end] : {std::pair{0.0, 4.0}, std::pair{1.0, 4.0}}) {
      SCOPED_TRACE(fmt::format("{}-{} s", start, end));
      const Attachment out = clip(Clipper::make(windows({{start, end}})), video_attachment(source));
      EXPECT_EQ(orva_test::measure(out.data.span(), "mp4").pictures,
                static_cast<int>(std::lround((end - start) * c.frames_a_second)));
      EXPECT_LE(picture_bytes(out.data.span()) / (end - start), source_rate);
    }
  }
}

// A second of pictures, then one more after a long gap, clipped whole. Past the 47,722 s an MP4 track's 32-bit
// lengths state at 90 kHz (48,000 s, a night of a paused recorder) the track gets coarser units, and the clip
// plays to its last picture. Past what even the coarsest units state (7,200,000 s) the writer would wrap the
// lengths, the last picture's duration too, and a player would stop after 41,722 s: the clipper refuses the
// clip rather than hand that prefix back, and leaves no file.
TEST_F(VideoClip, AClipLastsAsLongAsItsWindowOrIsRefusedWhereNoHeaderStatesIt) {
  const Attachment whole = clip(Clipper::make(windows({{0, 48002}})),
                                video_attachment(orva_test::long_gap_mkv("pictures"), "gap.mkv", "video/x-matroska"));
  const auto shown = orva_test::measure_with_pictures(whole.data.span(), "mp4");
  EXPECT_EQ(shown.measured.pictures, 10);
  EXPECT_NEAR(shown.measured.video_seconds, 48001, 0.01);
  ASSERT_EQ(shown.pictures.size(), 10U);
  EXPECT_NEAR(shown.pictures.back().start, 48000.9, 0.001);

  const auto e = expect_throw<MediaOperationFailedError>([&] {
    (void)clip(Clipper::make(windows({{0, 7200002}})),
               video_attachment(orva_test::long_gap_mkv("pictures for months"), "gap.mkv", "video/x-matroska"));
  });
  EXPECT_EQ(e.message(),
            "The video clipping operation failed: the clip would last 7200001s, longer than the 7158279s its MP4 "
            "header can state, so players would show only its first 41722s. Choose a window shorter than 1988 hours "
            "(long gaps between its pictures count too), then retry.");
  EXPECT_EQ(e.debug_info["stage"], "result");
  EXPECT_EQ(leftovers(), 0U);
}

// A window shorter than a frame interval gives a clip of the pictures a player shows during it (ffmpeg's
// times of the source's pictures tell which), in each container the clipper writes: a transcript segment's
// window, windows across a change of picture and inside one picture, the shortest window the rules take, and
// one that ends with the video. The sound comes along where the window holds the start of a sound frame
// (passed through, sound is cut at its frames).
TEST_F(VideoClip, AShortWindowHoldsThePicturesShownDuringIt) {
  static const auto five_fps = media_fixtures::make_video(4.0, 160, 120, 5);  // a picture every 0.2 s
  const auto five_fps_shown = orva_test::decoded_frames(five_fps, "v:0");
  const auto talk_shown = orva_test::decoded_frames(talk_clip(), "v:0");
  struct Case {
    const media_fixtures::Bytes& source;
    const std::vector<orva_test::DecodedFrame>& shown;
    double start;
    double end;
    std::string pinned;
    bool sound;
  };
  const Case cases[] = {
      {five_fps, five_fps_shown, 0.9, 1.05, "", true},  // two pictures
      {talk_clip(), talk_shown, 2, 2.05, "", true},
      {talk_clip(), talk_shown, 1.99, 2.01, "", false},
      {talk_clip(), talk_shown, 2.02, 2.07, "", true},
      {talk_clip(), talk_shown, 1, 1 + MIN_WINDOW_SECONDS, "", false},
      {talk_clip(), talk_shown, 3.99, 4, "", false},
      {talk_clip(), talk_shown, 2.02, 2.07, "avenc_mjpeg", true},
      {talk_clip(), talk_shown, 1, 1 + MIN_WINDOW_SECONDS, "avenc_prores", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "-" << c.end << " " << c.pinned);
    const Json config = c.pinned.empty() ? Json::object() : Json{{"video_encoder", c.pinned}};
    const Attachment out =
        clip(GstVideoClipProcessor::create(windows({{c.start, c.end}}), config), video_attachment(c.source));
    int shown = 0;
    for (const auto& picture : c.shown) shown += picture.start < c.end && picture.end.value_or(picture.start) > c.start;
    ASSERT_GE(shown, 1);
    const auto measured = orva_test::measure(out.data.span(), "mp4");
    EXPECT_EQ(measured.pictures, shown);
    if (c.sound) EXPECT_EQ(measured.channels, 2);
  }
  EXPECT_EQ(leftovers(), 0U);
}

// set_windows exchanges the record while calls run: each call cuts the windows it resolved at its start.
TEST_F(VideoClip, SetWindowsRacingProcessCallsKeepsEachCallsWindows) {
  const auto p = GstVideoClipProcessor::create(windows({{0, 0.5}}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      p->set_windows({{0, 0.5}});
      p->set_windows({{0.5, 1.0}});
      (void)p->config()->timeout;
    }
  });
  for (int i = 0; i < 3; ++i) {
    const Attachment out = clip(p, video_attachment(h264_aac_clip()));
    expect_playable(out, 0.5, true);
  }
  stop = true;
  writer.join();
}

TEST_F(VideoClip, SegmenterMakesRealClipsOnTheDefaultBackend) {
  const auto seg = MediaToolkit::build("FixedDurationSegmenter", std::nullopt, Kwargs{{"segment_durations", {1, 1}}});
  const auto parts = run(seg->process(video_attachment(h264_aac_clip(), "talk.mp4"))).as_list();
  ASSERT_EQ(parts.size(), 2U);
  for (const auto& part : parts) expect_playable(part.as_attachment(), 1.0, true);
  EXPECT_EQ(parts[1].as_attachment().filename, "talk_segment_1.mp4");
}

}  // namespace

namespace {

// Transport streams as recorders write them, and ffmpeg's: each picture of a clip is the source's picture on
// screen at its time in the window, counted from the stream's first time as ffmpeg counts it. A window from the
// start of a stream whose pictures start 0.62 s after its sound shows its first picture until the second starts,
// then each on its time, never early by the lead. A stream of one picture a second (a dashcam's, one clock
// reference a second) holds one picture a second of the window, to the file's last seconds; so does one of a
// picture every two seconds (a time-lapse camera's, a slide show's), whose first reference lies just before the
// clock wraps behind 20 s of sound, or whose B-pyramid shows a picture 6 s after it is decoded, in H.264, HEVC and
// MPEG-2, its sound ending before, with or after the pictures. HEVC and MPEG-2 at two pictures a second, a key
// picture every 5 s, hold whole pictures, never ones decoded without their reference.
void VideoClip::expect_clipped_from_first_time(std::span<const TransportStreamWindow> cases) {
  for (const TransportStreamWindow& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_test::FfmpegPictures source(c.bytes);
    // ffprobe's first time of the file, on the clock its pictures' times are given on.
    const orva_test::TempDir dir;
    const double origin = orva_test::format_start_time(orva_test::write_bytes(dir, "in.ts", c.bytes).string());
    const Attachment out =
        clip(GstVideoClipProcessor::create(windows({{c.start, c.start + 2.0}})),
             video_attachment(c.bytes, "rec.ts", "video/mp2t"));
    const orva_test::FfmpegPictures clipped(out.data.span());
    ASSERT_GT(clipped.size(), 0U);
    // The first two, the middle one and the last (a window of a slide show may hold one picture).
    for (const std::size_t i :
         {std::size_t{0}, std::min<std::size_t>(1, clipped.size() - 1), clipped.size() / 2, clipped.size() - 1}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(source.closest(clipped, i).index, source.shown_at(origin + c.start + clipped.start(i) + 0.001));
    }
  }
}

TEST_F(VideoClip, ATransportStreamIsClippedFromItsFirstTime) {
  const TransportStreamWindow cases[] = {
      {"ffmpeg's H.264", orva_test::mpeg_transport_stream(true), 1.0},
      {"a broadcast, an hour in", orva_test::recorded_transport_stream("broadcast"), 1.0},
      {"a clock that wraps", orva_test::recorded_transport_stream("wrapping"), 1.0},
      {"a clock that wraps, from its start", orva_test::recorded_transport_stream("wrapping"), 0.0},
      {"a clock that wraps, its capture padded at its end", orva_test::recorded_transport_stream("wrapping padded"),
       1.0},
      {"pictures that start after the sound", orva_test::recorded_transport_stream("video after sound"), 1.0},
      {"pictures that start after the sound, from its start", orva_test::recorded_transport_stream("video after sound"),
       0.0},
      {"one picture a second", orva_test::picture_a_second_transport_stream("ffmpeg"), 1.0},
      {"one picture a second, its last seconds", orva_test::picture_a_second_transport_stream("ffmpeg"), 26.5},
      {"one picture a second with AAC", orva_test::picture_a_second_transport_stream("ffmpeg aac"), 10.0},
      {"one picture a second from GStreamer's muxer", orva_test::picture_a_second_transport_stream("mpegtsmux"), 5.0},
      {"a picture every two seconds", orva_test::slide_show_transport_stream("h264"), 2.0},
      {"a picture every two seconds, its last seconds", orva_test::slide_show_transport_stream("h264"), 20.5},
      {"a picture every two seconds with AAC", orva_test::slide_show_transport_stream("h264 aac"), 2.0},
      {"a picture every two seconds with AAC, its last seconds", orva_test::slide_show_transport_stream("h264 aac"),
       20.5},
      {"a picture every two seconds, the AAC ending first", orva_test::slide_show_transport_stream("h264 aac shorter"),
       20.5},
      {"a picture every two seconds, the AAC running on", orva_test::slide_show_transport_stream("h264 aac longer"),
       20.5},
      {"a picture every two seconds with AC-3", orva_test::slide_show_transport_stream("h264 ac3"), 20.5},
      {"HEVC, a picture every two seconds", orva_test::slide_show_transport_stream("hevc"), 20.5},
      {"HEVC, a picture every two seconds with AAC", orva_test::slide_show_transport_stream("hevc aac"), 2.0},
      {"MPEG-2 pictures 1.3 to 2.7 s apart", orva_test::slide_show_transport_stream("mpeg2 mp2"), 13.5},
      {"HEVC at two pictures a second", orva_test::slide_show_transport_stream("hevc 2 fps"), 1.5},
      {"HEVC at two pictures a second, late", orva_test::slide_show_transport_stream("hevc 2 fps"), 8.5},
      {"HEVC at two pictures a second with AAC", orva_test::slide_show_transport_stream("hevc aac 2 fps"), 1.5},
      {"MPEG-2 at two pictures a second", orva_test::slide_show_transport_stream("mpeg2 2 fps"), 1.5},
      {"MPEG-2 at two pictures a second, late", orva_test::slide_show_transport_stream("mpeg2 2 fps"), 8.5},
  };
  expect_clipped_from_first_time(cases);
}

// One damaged sound time (3 s early) moves nothing after it, and a slide held longer than the clock's 10 s cap,
// with sound or without, keeps its pictures on their own times.
TEST_F(VideoClip, AClipAfterADamagedTimeOrAHeldSlideShowsThePicturesOnScreen) {
  const TransportStreamWindow cases[] = {
      {"a sound time damaged 3 s early, after it", orva_test::damaged_transport_stream("-3 s"), 12.0},
      {"a slide held 12 s, during it", orva_test::held_slide_transport_stream("12 s"), 3.0},
      {"a slide held 12 s, after it", orva_test::held_slide_transport_stream("12 s"), 14.0},
      {"a slide held 12 s with AAC, after it", orva_test::held_slide_transport_stream("12 s aac"), 14.0},
      {"x264's defaults, a picture every 12 s", orva_test::held_slide_transport_stream("every 12 s"), 24.0},
  };
  expect_clipped_from_first_time(cases);
}

// A clip across a sound time damaged 3 s early (a broadcast's reception error, in H.264 with AAC) holds all the
// window's sound: the demuxer gives that packet its damaged time, which lies before the window, and the clip once
// held 1.36-1.39 s of its 2 s. Its sound plays after the sound before it, as ffmpeg plays it. HEVC with AAC and
// MPEG-2 with AC-3, which tsdemux seeks itself (no key picture is looked for), once lost that packet too: the
// demuxer dropped it as lying before the picture its seek landed on, and the clip held 1.3-1.8 s; they are read
// from the start. A window after the damaged packet holds its sound, and not the packet's.
TEST_F(VideoClip, AClipAcrossADamagedSoundTimeHoldsAllItsSound) {
  for (const char* kind : {"-3 s", "hevc -3 s", "mpeg2 ac3 -3 s"}) {
    const auto& damaged = orva_test::damaged_transport_stream(kind);
    for (const double start : {7.0, 7.5, 10.0}) {
      SCOPED_TRACE(::testing::Message() << kind << ", " << start << " s");
      const Attachment out = clip(GstVideoClipProcessor::create(windows({{start, start + 2.0}})),
                                  video_attachment(damaged, "rec.ts", "video/mp2t"));
      EXPECT_NEAR(orva_test::beep_timing(out.data.span()).seconds, 2.0, 0.06);
    }
  }
}

// Where a clip's key seek of a transport stream landed, as the clip logs it (at debug level): the key picture's
// byte and the demuxer's first read after the seek. None when the clip logged no such seek.
struct KeySeekLanding {
  std::uint64_t key = 0;
  std::uint64_t read_from = 0;
};
std::optional<KeySeekLanding> logged_key_seek(const orva_core::testing::LogCapture& logs) {
  for (const auto& record : logs.records()) {
    unsigned long long key = 0;
    unsigned long long read_from = 0;
    if (std::sscanf(record.message.c_str(),
                    "The transport stream was seeked to its key picture at byte %llu; its demuxer read from byte %llu.",
                    &key, &read_from) == 2) {
      return KeySeekLanding{.key = key, .read_from = read_from};
    }
  }
  return std::nullopt;
}

// A late window of an H.264 transport stream is seeked to the IDR picture it is decoded from, whose key pictures are
// larger than the steps of tsdemux's own search for one: the demuxer reads from 2.5 s before that picture, not from
// the file's start (a sound lead of 0.6 s), nor from a key picture three before (no lead). A window inside the
// sound's lead is read from the file's start. Each holds the pictures ffmpeg shows decoding the file from its start.
TEST_F(VideoClip, ALateWindowOfAnH264TransportStreamIsSeekedFromItsKeyPicture) {
  namespace backends = orva_multimodal::media_toolkit::processor::backends;
  struct Case {
    const char* name;
    bool sound_leads;
    double start;
  };
  const Case cases[] = {
      {"sound leading, 100 s in", true, 100.0},
      {"sound leading, a frame before a key picture", true, 110.57},
      {"sound leading, near its end", true, 147.0},
      {"no sound lead, 100 s in", false, 100.0},
      {"sound leading, inside the lead", true, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const media_fixtures::Bytes& bytes = orva_test::long_h264_transport_stream(c.sound_leads);
    const orva_test::TempDir dir;
    const auto path = orva_test::write_bytes(dir, "rec.ts", bytes).string();
    const double origin = orva_test::format_start_time(path);
    const bool from_start =
        backends::seeks_without_index(path, static_cast<gint64>(c.start * GST_SECOND), backends::packet_clock(path));
    EXPECT_EQ(from_start, c.start < 1.0);
    const orva_core::testing::LogCapture logs;
    const orva_core::testing::ScopedLogLevel debug(GstVideoClipProcessor::kClassName, orva_core::LogLevel::debug);
    const Attachment out = clip(GstVideoClipProcessor::create(windows({{c.start, c.start + 2.0}})),
                                video_attachment(bytes, "rec.ts", "video/mp2t"));
    const std::optional<KeySeekLanding> landing = logged_key_seek(logs);
    EXPECT_EQ(landing.has_value(), !from_start);
    if (!from_start && landing) {
      const auto key = backends::TransportKeySeek::find(path, static_cast<gint64>(c.start * GST_SECOND));
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(landing->key, key->key_offset());
      EXPECT_LE(landing->read_from, key->key_offset());
      EXPECT_GT(landing->read_from, key->key_offset() / 2);  // nowhere near the file's start
    }
    // ffmpeg's pictures around the window, decoded from the file's start, on the file's own clock (kept whole:
    // their times as the file has them, each picture lossless).
    const orva_test::FfmpegPictures source(orva_test::ffmpeg_output(
        {"-copyts", "-i", "{in}", "-map", "0:v:0", "-vf",
         fmt::format("trim=start={:.3f}:end={:.3f}", origin + std::max(c.start - 1.0, 0.0), origin + c.start + 3.0),
         "-fps_mode", "passthrough", "-enc_time_base:v", "-1", "-c:v", "ffv1"},
        "nut", bytes));
    const orva_test::FfmpegPictures clipped(out.data.span());
    ASSERT_GT(clipped.size(), 0U);
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}, clipped.size() / 2, clipped.size() - 1}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(source.closest(clipped, i).index, source.shown_at(origin + c.start + clipped.start(i) + 0.001));
    }
  }
}

// `stream` (ffmpeg's transport stream, or M2TS, of H.264 and one sound stream) with every packet of its sound moved
// `lead` seconds of the stream earlier in its bytes (later where `lead` is negative), the times in its packets kept:
// as a muxer that packs sound far ahead of its pictures writes it. No sound packet moves before the first picture's,
// which carries the first clock reference, unless `before_first`: the first seconds of sound then come before it.
media_fixtures::Bytes with_sound_moved(const media_fixtures::Bytes& stream, double lead, bool before_first = false) {
  namespace detail = orva_multimodal::utils::detail;
  constexpr std::size_t kPacket = 188;
  const auto layout = detail::transport_stream_layout(stream);
  if (!layout) throw std::runtime_error("not a transport stream");
  const std::size_t stride = layout->stride;
  // The first byte of packet `i`, past an M2TS packet's 4-byte prefix.
  const auto at = [&](std::size_t i) { return layout->first + i * stride; };
  const auto pid_of = [&](std::size_t i) { return ((stream[at(i) + 1] & 0x1FU) << 8U) | stream[at(i) + 2]; };
  const auto times_of = [&](std::size_t i) {
    return detail::pes_header_times(std::span<const std::uint8_t>(stream).subspan(at(i), kPacket));
  };
  const std::size_t count = (stream.size() - layout->first) / stride;
  // The streams by the id of their first PES packet: pictures (0xE0-0xEF) or sound.
  std::optional<unsigned> video;
  std::optional<unsigned> sound;
  double first_picture = 0;
  for (std::size_t i = 0; i < count && !(video && sound); ++i) {
    if ((stream[at(i) + 1] & 0x40U) == 0 || !times_of(i)) continue;
    const std::uint8_t id = stream[at(i) + 4 + ((stream[at(i) + 3] & 0x20U) != 0 ? 1 + stream[at(i) + 4] : 0) + 3];
    if ((id & 0xF0U) == 0xE0U && !video) {
      video = pid_of(i);
      first_picture = static_cast<double>(times_of(i)->dts.value_or(times_of(i)->pts)) / 90000.0;
    } else if ((id & 0xF0U) != 0xE0U && !sound) {
      sound = pid_of(i);
    }
  }
  if (!video || !sound) throw std::runtime_error("no pictures and sound in the transport stream");
  // Each packet's place on the stream's clock: a picture packet's by its stream's latest decoding time, a sound
  // packet's by its presentation time less the lead, any other by the pictures'.
  std::vector<std::pair<double, std::size_t>> places;
  double pictures = -1e9;
  double sounds = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned pid = pid_of(i);
    const auto times = (stream[at(i) + 1] & 0x40U) != 0 ? times_of(i) : std::nullopt;
    if (pid == *sound) {
      if (times) sounds = static_cast<double>(times->pts) / 90000.0;
      places.emplace_back(before_first ? sounds - lead : std::max(sounds - lead, first_picture + 1e-6), i);
      continue;
    }
    if (pid == *video && times)
      pictures = std::max(pictures, static_cast<double>(times->dts.value_or(times->pts)) / 90000.0);
    places.emplace_back(pictures, i);
  }
  std::stable_sort(places.begin(), places.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  media_fixtures::Bytes moved;
  moved.reserve(count * stride);
  for (const auto& [place, i] : places) {
    const auto from = stream.begin() + static_cast<std::ptrdiff_t>(at(i) - layout->first);
    moved.insert(moved.end(), from, from + static_cast<std::ptrdiff_t>(stride));
  }
  return moved;
}

// A transport stream whose sound lies seconds ahead of its pictures in its bytes (20 s of 320x180 at 25 fps with
// sound; ffmpeg plays it as before): the seek landed after the sound of the window's start, and the clip held 0.78 s
// of its 2 s of sound with no word said (H.264 with AAC, its sound 5 s ahead; the seek to the window's key picture at
// 10 s), 0.1 s (MPEG-2 with MP2, seeked to the window's time), or failed ("result is missing": HEVC). Each clip holds
// the window's pictures and all its sound, with AAC, MP2 or AC-3, as does one of the stream whose sound lags its
// pictures in its bytes, and of the stream as ffmpeg writes it. Where the first seconds of sound come before the first
// picture, and so before the first clock reference, tsdemux times no buffer at all: a clip from the start was refused
// ("past the end of the video, which is 0.000s long") and a later one failed; it is timed by its packets. AC-3 in
// M2TS, whose PES packets carry the extended stream id, went uncounted as sound: with its first seconds before the
// first picture every clip of MPEG-2 failed (the decoder was fed before its segment), and a clip of HEVC or MPEG-2
// whose sound lies 3 s ahead held 1.0 and 1.2 s of its 2 s of sound (its seek was not sent back to it).
TEST_F(VideoClip, ATransportStreamWhoseSoundLiesAheadOfItsPicturesClipsTheWindowsSound) {
  const auto written = [](const std::string& codec) -> const media_fixtures::Bytes& {
    return orva_test::made_once("sound ahead transport stream " + codec, [&] {
      std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=20",
                                         "-f", "lavfi", "-i", "sine=f=440:r=48000:d=20"};
      if (codec == "h264") arguments.insert(arguments.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
      if (codec == "hevc") {
        arguments.insert(arguments.end(), {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=25", "-pix_fmt",
                                           "yuv420p", "-c:a", "aac"});
      }
      if (codec == "mpeg2") arguments.insert(arguments.end(), {"-c:v", "mpeg2video", "-c:a", "mp2"});
      if (codec == "h264 ac3")
        arguments.insert(arguments.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3"});
      // M2TS: ffmpeg gives its AC-3 the extended stream id (0xFD).
      if (codec == "mpeg2 ac3 m2ts" || codec == "h264 ac3 m2ts") {
        arguments.insert(arguments.end(), {"-c:v", codec == "mpeg2 ac3 m2ts" ? "mpeg2video" : "libx264", "-pix_fmt",
                                           "yuv420p", "-c:a", "ac3"});
        return orva_test::ffmpeg_output(arguments, "m2ts");
      }
      if (codec == "hevc ac3 m2ts") {
        arguments.insert(arguments.end(), {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=25", "-pix_fmt",
                                           "yuv420p", "-c:a", "ac3"});
        return orva_test::ffmpeg_output(arguments, "m2ts");
      }
      return orva_test::ffmpeg_output(arguments, "ts");
    });
  };
  struct Case {
    const char* codec;
    double lead;
    double start;
    bool before_first = false;  // the first seconds of sound before the first picture
  };
  const Case cases[] = {{"h264", 5.0, 4.0},
                        {"h264", 5.0, 12.0},
                        {"h264", 4.0, 4.0},
                        {"h264", 4.0, 12.0},
                        {"h264", 3.0, 12.0},
                        {"h264", -3.0, 12.0},
                        {"h264", 0.0, 12.0},
                        {"hevc", 5.0, 12.0},
                        {"hevc", 5.0, 4.0},
                        {"mpeg2", 5.0, 12.0},
                        {"mpeg2", 0.0, 12.0},
                        {"h264 ac3", 5.0, 12.0},
                        {"h264", 5.0, 0.0, true},
                        {"h264", 5.0, 12.0, true},
                        {"mpeg2", 5.0, 0.0, true},
                        {"hevc", 5.0, 4.0, true},
                        {"h264 ac3", 5.0, 0.0, true},
                        {"mpeg2 ac3 m2ts", 5.0, 0.0, true},
                        {"mpeg2 ac3 m2ts", 5.0, 12.0, true},
                        {"mpeg2 ac3 m2ts", 5.0, 12.0},
                        {"h264 ac3 m2ts", 5.0, 4.0, true},
                        {"h264 ac3 m2ts", 5.0, 12.0},
                        {"h264 ac3 m2ts", 3.0, 12.0},
                        {"mpeg2 ac3 m2ts", 3.0, 12.0},
                        {"hevc ac3 m2ts", 3.0, 12.0},
                        {"hevc ac3 m2ts", 5.0, 4.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, sound moved {} s ahead{}, {}-{} s", c.codec, c.lead,
                             c.before_first ? ", before the first picture" : "", c.start, c.start + 2.0));
    const media_fixtures::Bytes bytes =
        c.lead == 0.0 ? written(c.codec) : with_sound_moved(written(c.codec), c.lead, c.before_first);
    const Attachment out = clip(
        GstVideoClipProcessor::create(windows({{c.start, c.start + 2.0}})),
        video_attachment(bytes, std::string_view(c.codec).ends_with("m2ts") ? "rec.m2ts" : "rec.ts", "video/mp2t"));
    const auto ours = orva_test::measure_with_pictures(out.data.span(), "mp4");
    EXPECT_NEAR(ours.measured.sound_seconds, 2.0, 0.05);
    EXPECT_NEAR(ours.measured.pictures, 50, 1);
    ASSERT_FALSE(ours.pictures.empty());
    EXPECT_NEAR(ours.pictures.front().start, 0.0, 0.01);
  }
}

// How far a clip read its input after its seek: the furthest byte filesrc handed on from the settled pause on.
struct InputReads {
  std::atomic<bool> seeked{false};
  std::atomic<std::uint64_t> furthest{0};
};

GstPadProbeReturn note_input_read(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& reads = **static_cast<std::shared_ptr<InputReads>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !reads.seeked.load()) return GST_PAD_PROBE_OK;
  const std::uint64_t offset =
      GST_BUFFER_OFFSET_IS_VALID(buffer) ? GST_BUFFER_OFFSET(buffer) : GST_PAD_PROBE_INFO_OFFSET(info);
  const std::uint64_t end = offset + gst_buffer_get_size(buffer);
  std::uint64_t known = reads.furthest.load();
  while (end > known && !reads.furthest.compare_exchange_weak(known, end)) {
  }
  return GST_PAD_PROBE_OK;
}

// A clipper that watches its input's reads (the file source's pad, pushed or pulled) once its pipeline has paused.
class ReadWatchingClipper : public Clipper {
 public:
  using Clipper::Clipper;
  static std::shared_ptr<ReadWatchingClipper> make(Json windows) {
    return MediaToolkit::create<ReadWatchingClipper>(std::move(windows), ConfigArg{}, Options{});
  }
  [[nodiscard]] std::uint64_t furthest_read() const { return reads_->furthest.load(); }

 protected:
  void _run_bus_loop(GstElement* pipeline,
                     std::optional<orva_multimodal::media_toolkit::processor::backends::SeekWindow> seek,
                     orva_multimodal::media_toolkit::processor::backends::TimeoutOverride timeout) override {
    const auto src = orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "src"));
    if (src) {
      const auto pad = orva_core::GstPadRef::adopt(gst_element_get_static_pad(src.get(), "src"));
      gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, note_input_read, new std::shared_ptr<InputReads>(reads_),
                        [](gpointer data) { delete static_cast<std::shared_ptr<InputReads>*>(data); });
    }
    Clipper::_run_bus_loop(pipeline, std::move(seek), std::move(timeout));
  }
  void _before_seek() override { reads_->seeked.store(true); }

 private:
  std::shared_ptr<InputReads> reads_ = std::make_shared<InputReads>();
};

// Where the first packet of the transport stream at `path` that starts at or after `seconds` (from the file's first
// time, `origin`) lies in the file, among those ffprobe gives a place (its pictures'); its size when none does.
std::uint64_t first_packet_at(const std::string& path, double origin, double seconds) {
  std::istringstream packets(media_fixtures::to_string(orva_test::run_program(
      {"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,pos", "-of", "csv=p=0", path})));
  std::uint64_t first = std::filesystem::file_size(path);
  for (std::string line; std::getline(packets, line);) {
    double at = 0;
    unsigned long long pos = 0;
    if (std::sscanf(line.c_str(), "%lf,%llu", &at, &pos) == 2 && at - origin >= seconds) {
      first = std::min<std::uint64_t>(first, pos);
    }
  }
  return first;
}

// A seeked window of a transport stream ends where its streams pass the window's end: the demuxer reads no further
// than a little past it, not on to the file's end (H.264 with and without a sound lead, H.264 with B-pictures
// reordered past the window's end, MPEG-2 with MP2, HEVC with AAC), and the clip still holds every picture ffmpeg
// shows decoding the file from its start and sound to the window's end.
TEST_F(VideoClip, ASeekedTransportStreamIsReadNoFurtherThanItsWindow) {
  namespace backends = orva_multimodal::media_toolkit::processor::backends;
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    double start;
    double end;
  };
  const Case cases[] = {
      {"H.264, its sound leading", orva_test::long_h264_transport_stream(true), 100.0, 102.0},
      {"H.264", orva_test::long_h264_transport_stream(false), 100.0, 102.0},
      {"H.264 with B-pictures", orva_test::mpeg_transport_stream(true), 1.0, 2.0},
      {"MPEG-2 with MP2", orva_test::mpeg_transport_stream(false), 1.0, 2.0},
      {"HEVC with AAC", orva_test::hevc_transport_stream(), 3.0, 4.5},
  };
  // How far past the window's end the demuxer may read: where the packets of 1.5 s past it start.
  constexpr double kReadPast = 1.5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_test::TempDir dir;
    const auto path = orva_test::write_bytes(dir, "rec.ts", c.bytes).string();
    ASSERT_FALSE(
        backends::seeks_without_index(path, static_cast<gint64>(c.start * GST_SECOND), backends::packet_clock(path)));
    const double origin = orva_test::format_start_time(path);
    const auto clipper = ReadWatchingClipper::make(windows({{c.start, c.end}}));
    const Attachment out = clip(clipper, video_attachment(c.bytes, "rec.ts", "video/mp2t"));
    const std::uint64_t bound = first_packet_at(path, origin, c.end + kReadPast);
    EXPECT_LT(bound, c.bytes.size());  // the file goes on past the bound
    EXPECT_GT(clipper->furthest_read(), first_packet_at(path, origin, c.end));
    EXPECT_LE(clipper->furthest_read(), bound) << "of " << c.bytes.size() << " bytes";
    EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds, c.end - c.start, 0.1);
    const orva_test::FfmpegPictures source(orva_test::ffmpeg_output(
        {"-copyts", "-i", "{in}", "-map", "0:v:0", "-vf",
         fmt::format("trim=start={:.3f}:end={:.3f}", origin + std::max(c.start - 1.0, 0.0), origin + c.end + 1.0),
         "-fps_mode", "passthrough", "-enc_time_base:v", "-1", "-c:v", "ffv1"},
        "nut", c.bytes));
    const orva_test::FfmpegPictures clipped(out.data.span());
    ASSERT_GT(clipped.size(), 0U);
    for (const std::size_t i : {std::size_t{0}, clipped.size() / 2, clipped.size() - 2, clipped.size() - 1}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(source.closest(clipped, i).index, source.shown_at(origin + c.start + clipped.start(i) + 0.001));
    }
    // The last picture of the window is there: the clip's pictures run to the window's end.
    EXPECT_NEAR(clipped.start(clipped.size() - 1), c.end - c.start - 0.04, 0.045);
  }
}

// A transport stream whose clock jumps is clipped on the one timeline ffmpeg plays it on: each picture of a clip is
// the one ffmpeg shows at its time in the window (H.264, HEVC and MPEG-2), and its sound fills the window, decoded
// sample after sample as a player plays it (an AC-3 frame of the first recording that ran 31 ms past its pictures,
// under the second's first, once held a clip of 2 s across the join to 2.04 s of sound, in 192-byte packets). A
// capture's signal loss past the first 4 MiB keeps its hole (the last picture before it held, the sound silent
// through it: MP2, which a clip otherwise copies as it is, is encoded anew with the hole filled, so that a decoder
// that counts its samples plays what follows at its time),
// recordings joined by `cat` follow one another (a window before the join, across it, at the end of the hole after
// it and after it, the first cut inside a packet or not; their sound ending before, with or after their pictures: the second's sound then follows where
// the first's last packet's frames end, its pictures after a hole, from the pictures a player hands on after that
// sound), one picture a second joined the same way, a hole of 3 s between
// two recordings, windows across and after a clock's wrap at one picture a second, and two recordings each from the
// same clock (before their join, and across it where that clock wraps). The sound starts with the
// window: a transport stream's sound packet, which states no length (a third of a second at one picture a second),
// is kept when it reaches into the window (its first 37-107 ms were lost). One window of one file a test: each
// clip and its ffmpeg reference take seconds under the sanitizers.
struct JumpingClip {
  const char* kind;
  double start;
  double end;
  std::optional<double> sound_seconds;  // where the clip's sound ends, where it fills the window
};
void PrintTo(const JumpingClip& c, std::ostream* out) {
  *out << c.kind << " " << c.start << "-" << c.end;
}
class JumpingTransportStream : public VideoClip, public ::testing::WithParamInterface<JumpingClip> {};

TEST_P(JumpingTransportStream, IsClippedOnTheTimelineFfmpegPlays) {
  const JumpingClip& c = GetParam();
  const auto& ts = orva_test::jumping_transport_stream(c.kind);
  const auto& timeline = orva_test::ffmpeg_timeline(ts);
  const orva_test::FfmpegPictures source(timeline);
  const double origin = orva_test::decoded_stream(timeline, "v:0").format_start;
  const Attachment out =
      clip(GstVideoClipProcessor::create(windows({{c.start, c.end}})), video_attachment(ts, "rec.ts", "video/mp2t"));
  const orva_test::FfmpegPictures clipped(out.data.span());
  ASSERT_GT(clipped.size(), 0U);
  for (std::size_t i = 0; i < clipped.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(source.closest(clipped, i).index, source.shown_at(origin + c.start + clipped.start(i) + 0.001));
  }
  if (c.sound_seconds) {
    const orva_test::Measured measured = orva_test::measure(out.data.span(), "mp4");
    EXPECT_NEAR(measured.sound_seconds, *c.sound_seconds, 0.05);
    // As a player decodes it, its samples one after another: no frame of it lies under another.
    EXPECT_NEAR(measured.decoded_sound_seconds, *c.sound_seconds, 0.03);
    EXPECT_NEAR(orva_test::beep_timing(out.data.span()).seconds, *c.sound_seconds, 0.06);
    const auto sound = orva_test::decoded_stream(out.data.span(), "a:0");
    ASSERT_FALSE(sound.frames.empty());
    EXPECT_NEAR(sound.frames.front().start, 0.0, 0.01);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JumpingTransportStream,
    ::testing::Values(
        JumpingClip{"outage", 13.5, 15.5, 2.0}, JumpingClip{"outage", 9.0, 14.0, 5.0},
        JumpingClip{"outage hevc", 9.0, 14.0, 5.0}, JumpingClip{"outage mpeg2", 9.0, 14.0, 5.0},
        JumpingClip{"joined", 2.0, 4.0, 2.0}, JumpingClip{"joined", 9.0, 11.0, 2.0},
        JumpingClip{"joined", 12.0, 14.0, 2.0}, JumpingClip{"joined hevc", 9.0, 11.0, 2.0},
        JumpingClip{"joined mpeg2", 9.0, 11.0, 2.0}, JumpingClip{"joined sound short", 9.0, 11.0, std::nullopt},
        JumpingClip{"joined sound long", 9.0, 11.0, 2.0}, JumpingClip{"joined sound long", 12.0, 14.0, 2.0},
        JumpingClip{"joined sound long", 15.0, 17.0, 2.0}, JumpingClip{"joined sound long mpeg2", 9.0, 11.0, 2.0},
        JumpingClip{"joined sound long mpeg2", 12.0, 14.0, 2.0}, JumpingClip{"joined hevc", 12.0, 14.0, 2.0},
        JumpingClip{"joined mpeg2", 12.0, 14.0, 2.0}, JumpingClip{"joined 1 fps", 13.0, 17.0, std::nullopt},
        JumpingClip{"joined 1 fps", 20.0, 23.0, std::nullopt}, JumpingClip{"joined 1 fps sound", 13.0, 17.0, 4.0},
        JumpingClip{"joined 1 fps sound", 20.0, 23.0, 3.0}, JumpingClip{"apart", 9.0, 14.0, 5.0},
        JumpingClip{"wrapping 1 fps", 1.0, 5.0, 4.0}, JumpingClip{"wrapping 1 fps", 6.0, 9.0, 3.0},
        JumpingClip{"joined same clock", 4.0, 6.0, 2.0}, JumpingClip{"joined wrapping", 7.0, 9.0, 2.0},
        JumpingClip{"joined ac3 m2ts", 9.0, 11.0, 2.0}, JumpingClip{"joined sound long ac3", 9.0, 11.0, 2.0},
        JumpingClip{"joined sound long opus", 9.0, 11.0, 2.0},
        JumpingClip{"joined after cut", 0.0, 2.0, 2.0}, JumpingClip{"joined after cut", 5.0, 7.0, 2.0}),
    [](const ::testing::TestParamInfo<JumpingClip>& info) {
      std::string name = fmt::format("{}_{:g}_{:g}", info.param.kind, info.param.start, info.param.end);
      for (char& ch : name) {
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
      }
      return name;
    });

// A recording cut in the middle of a group of pictures starts with pictures whose reference it lacks: ffmpeg
// drops them, and so does a clip of its start, in MPEG-2 and in H.264 (whose parser, after the pause before the
// seek, already holds the stream's headers and hands those pictures on): each picture of the clip is one the
// source shows, never one decoded without its reference (grey where the reference was). The clip's last pictures,
// which x264's lookahead gives the fewest bits as nothing refers to them, come within 4.3 of the MPEG-2 source's.
TEST_F(VideoClip, ARecordingCutInsideAGroupOfPicturesShowsOnlyWholePictures) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
  };
  const Case cases[] = {
      {"MPEG-2", orva_test::recorded_transport_stream("mid-gop")},
      {"H.264", orva_test::recorded_transport_stream("mid-gop h264")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_test::FfmpegPictures source(c.bytes);
    for (const auto& [start, end] : {std::pair{0.0, 2.0}, std::pair{0.1, 1.1}}) {
      SCOPED_TRACE(start);
      const Attachment out = clip(GstVideoClipProcessor::create(windows({{start, end}})),
                                  video_attachment(c.bytes, "rec.ts", "video/mp2t"));
      const auto shown = source.shown_in(out.data.span());
      ASSERT_FALSE(shown.empty());
      for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(shown[i].closest.difference, 5.0);
      }
    }
  }
}

// Recordings in the shapes phones, OBS, HandBrake and YouTube write, each clipped as ffmpeg decodes the source from
// its start: every picture of a clip is the one the source shows at its time, the first from the window's start,
// the last to its end, with the window's sound.
// - HEVC in Matroska with sound (x265 writes its settings in an SEI beside the parameter sets; the sound starts
//   before the pictures, so the first Cue comes after the file's start and a window from there is read from the
//   file's start, as is one that ends near the file's end): the parser once put the parameter sets inside the
//   first picture, and the decoder read its NAL lengths from the SEI's text (grey smears, or no picture at all);
//   the same with pictures at 0, 1 and 9 s under 3 s of sound, and written to a pipe (no Cues); its neighbours
//   H.264 in Matroska and HEVC in QuickTime.
// - HEVC at 2 pictures a second in QuickTime and MP4, a key picture every 5 s in an open group: the pictures shown
//   just before the key picture are decoded after it and from the group before, and a window from there was once
//   decoded from the key picture alone (its first pictures lost, the key picture shown in their place: 3 pictures
//   for 5 across the sound's end at 5 s, 1 for 5 over 3-5.5 s at x265's default preset).
// - HEVC slides (pictures at 0, 1 and 2 s, then from 14 s; a picture every 5 s), whose only key picture is the
//   first: every window is seeked to it, the first picture the parser meets after the seek's flush. The parser
//   then put the parameter sets before it at the place of the SEI it had read in the caps, inside the picture's
//   slice, and the decoder gave grey smears or nothing; in Matroska and in MP4.
// - MPEG-2 slides in Matroska whose sound's first packet comes before the first picture's time (MP3, Opus), read
//   from the file's start: the demuxer starts its segment anew at that packet, and the picture parser then handed
//   on the first picture before it knew its type, as a delta picture; the window held back nothing to decode from
//   (its one key picture is its first) and failed. The same new segment once ended the window's only picture at
//   its own length (1.3 s of a 3 s window).
// - VP9 and AV1 in MP4, whose decoders give their pictures no length: each picture decoded within a second
//   before the window was once kept in the clip (44 pictures for 15 over a half-second window); VP9 in WebM.
struct RecordingClip {
  const char* name;
  const media_fixtures::Bytes& (*bytes)();
  const char* suffix;
  double sound_seconds;
  std::vector<std::pair<double, double>> windows;
};
void PrintTo(const RecordingClip& c, std::ostream* out) {
  *out << c.name;
}
class CommonRecordings : public VideoClip, public ::testing::WithParamInterface<RecordingClip> {};

// 160x120 testsrc2 with a 440 Hz tone, both `seconds` long, at `rate` pictures a second, written by ffmpeg with
// `codecs` as `suffix` (a key of made_once as well).
const media_fixtures::Bytes& recording(const std::string& key, int seconds, int rate,
                                       const std::vector<std::string>& codecs, std::string_view suffix) {
  return orva_test::made_once("common recording " + key, [&] {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", fmt::format("testsrc2=s=160x120:r={}:d={}", rate, seconds),
                                       "-f", "lavfi", "-i", fmt::format("sine=f=440:r=48000:d={}", seconds)};
    arguments.insert(arguments.end(), codecs.begin(), codecs.end());
    return orva_test::ffmpeg_output(arguments, suffix);
  });
}
const std::vector<std::string> kX265{"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"};
// Slides with sound, as `suffix`: testsrc2's pictures of `pictures` ("r=1:d=20") that `select` keeps ("" for all),
// in `codec` ("hevc": x265's fastest preset, as a screen recorder writes it; "mpeg2"), under as long a tone in `sound`.
const media_fixtures::Bytes& slides(const std::string& pictures, const std::string& select, const std::string& codec,
                                    const char* sound, std::string_view suffix) {
  return orva_test::made_once(
      fmt::format("common recording slides {} {} {} {} {}", pictures, select, codec, sound, suffix), [&] {
        const std::string seconds = pictures.substr(pictures.find("d=") + 2);
        std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:" + pictures,
                                           "-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + seconds};
        if (!select.empty()) arguments.insert(arguments.end(), {"-vf", "select='" + select + "'", "-fps_mode", "vfr"});
        if (codec == "hevc") {
          arguments.insert(arguments.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                             "log-level=error:pools=2:keyint=10", "-pix_fmt", "yuv420p"});
        } else {
          arguments.insert(arguments.end(), {"-c:v", "mpeg2video", "-threads", "2", "-g", "10", "-q:v", "4"});
        }
        arguments.insert(arguments.end(), {"-c:a", sound});
        return orva_test::ffmpeg_output(arguments, suffix);
      });
}
std::vector<std::string> with(std::vector<std::string> head, std::initializer_list<std::string> tail) {
  head.insert(head.end(), tail);
  return head;
}

TEST_P(CommonRecordings, EveryPictureIsTheOneTheSourceShowsAtItsTime) {
  const RecordingClip& c = GetParam();
  const media_fixtures::Bytes& bytes = c.bytes();
  const orva_test::FfmpegPictures source(bytes);
  // Where the file's timeline starts, from which a window counts.
  const double origin = orva_test::decoded_stream(bytes, "v:0").format_start;
  const double pictures_end = orva_test::video_span(bytes).end - origin;
  for (const auto& [start, end] : c.windows) {
    SCOPED_TRACE(fmt::format("{}-{} s", start, end));
    const Attachment out = clip(GstVideoClipProcessor::create(windows({{start, end}})),
                                video_attachment(bytes, std::string("recording.") + c.suffix));
    // The pictures last the window, to the last picture's end where that comes first.
    EXPECT_NEAR(orva_test::video_span(out.data.to_vector()).seconds(), std::min(end, pictures_end) - start, 0.05);
    const auto shown = source.shown_in(out.data.span());
    // The pictures on screen through the window, as ffmpeg decodes the source.
    std::size_t on_screen = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source.start(i) < origin + end && (i + 1 == source.size() || source.start(i + 1) > origin + start)) {
        ++on_screen;
      }
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_NEAR(static_cast<double>(shown.size()), static_cast<double>(on_screen), 1.0);
    EXPECT_NEAR(shown.front().start, std::max(0.0, source.start(0) - origin - start), 0.03);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(fmt::format("picture {} at {:.3f} s", i, shown[i].start));
      EXPECT_LT(shown[i].closest.difference, 4.0);
      // On screen at its time, within the millisecond times of Matroska and a WebM whose Opus starts 7 ms early.
      const double at = origin + start + shown[i].start;
      const std::size_t index = shown[i].closest.index;
      EXPECT_LE(source.start(index), at + 0.01);
      if (index + 1 < source.size()) EXPECT_GT(source.start(index + 1), at - 0.01);
    }
    if (c.sound_seconds > start) {
      EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds, std::min(c.sound_seconds, end) - start,
                  0.05);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommonRecordings,
    ::testing::Values(
        RecordingClip{"HevcAacMatroska",
                      []() -> const media_fixtures::Bytes& {
                        return recording("hevc aac mkv", 10, 25, with(kX265, {"-c:a", "aac"}), "mkv");
                      },
                      "mkv",
                      10.0,
                      {{0.0, 3.0}, {4.3, 6.0}, {8.5, 10.0}}},
        RecordingClip{"HevcOpusMatroska",
                      []() -> const media_fixtures::Bytes& {
                        return recording("hevc opus mkv", 10, 25, with(kX265, {"-c:a", "libopus"}), "mkv");
                      },
                      "mkv",
                      10.0,
                      {{0.0, 3.0}}},
        RecordingClip{"HevcAacMatroskaWrittenToAPipe",
                      []() -> const media_fixtures::Bytes& {
                        return orva_test::made_once("common recording hevc aac piped mkv", [] {
                          return orva_test::ffmpeg_output(
                              {"-i", "{in}", "-c", "copy", "-f", "matroska", "-live", "1"}, "mkv",
                              recording("hevc aac keyint mkv", 10, 25,
                                        with({"-c:v", "libx265", "-x265-params", "log-level=error:keyint=25",
                                              "-pix_fmt", "yuv420p"},
                                             {"-c:a", "aac"}),
                                        "mkv"));
                        });
                      },
                      "mkv",
                      10.0,
                      {{0.0, 3.0}, {4.3, 6.0}}},
        RecordingClip{"HevcAacMatroskaHeldPictures",
                      []() -> const media_fixtures::Bytes& { return orva_test::muted_screen_video("hevc.mkv", 3); },
                      "mkv",
                      3.0,
                      {{0.0, 0.9}, {8.5, 10.0}}},
        RecordingClip{"HevcAacMatroskaSlideHeld12s",
                      []() -> const media_fixtures::Bytes& {
                        return slides("r=1:d=20", "lt(n,3)+gte(n,14)", "hevc", "aac", "mkv");
                      },
                      "mkv",
                      20.0,
                      {{0.0, 2.0}, {13.0, 15.0}, {16.0, 19.0}}},
        RecordingClip{"HevcMp2MatroskaEveryFiveSeconds",
                      []() -> const media_fixtures::Bytes& { return slides("r=0.2:d=20", "", "hevc", "mp2", "mkv"); },
                      "mkv",
                      20.0,
                      {{0.0, 3.0}, {9.0, 11.0}, {16.0, 19.0}}},
        RecordingClip{"HevcAacMp4SlideHeld12s",
                      []() -> const media_fixtures::Bytes& {
                        return slides("r=1:d=20", "lt(n,3)+gte(n,14)", "hevc", "aac", "mp4");
                      },
                      "mp4",
                      20.0,
                      {{13.0, 15.0}, {16.0, 19.0}}},
        RecordingClip{"Mpeg2Mp3MatroskaHeldPictures",
                      []() -> const media_fixtures::Bytes& {
                        return slides("r=1:d=10", "eq(n,0)+eq(n,1)+eq(n,9)", "mpeg2", "libmp3lame", "mkv");
                      },
                      "mkv",
                      10.0,
                      {{0.0, 0.9}, {2.5, 4.5}, {8.5, 10.0}}},
        RecordingClip{
            "Mpeg2OpusMatroskaEveryFiveSeconds",
            []() -> const media_fixtures::Bytes& { return slides("r=0.2:d=20", "", "mpeg2", "libopus", "mkv"); },
            "mkv",
            20.0,
            {{0.0, 3.0}, {9.0, 11.0}}},
        RecordingClip{"H264AacMatroska",
                      []() -> const media_fixtures::Bytes& {
                        return recording("h264 aac mkv", 10, 25,
                                         {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, "mkv");
                      },
                      "mkv",
                      10.0,
                      {{0.0, 3.0}, {8.5, 10.0}}},
        RecordingClip{"HevcAacQuickTime",
                      []() -> const media_fixtures::Bytes& {
                        return recording("hevc aac mov", 10, 25, with(kX265, {"-c:a", "aac"}), "mov");
                      },
                      "mov",
                      10.0,
                      {{0.0, 3.0}}},
        RecordingClip{"HevcAc3QuickTimeTwoPicturesASecondSoundToFive",
                      []() -> const media_fixtures::Bytes& {
                        return orva_test::made_once("common recording hevc ac3 mov 2 fps sound to 5 s", [] {
                          return orva_test::ffmpeg_output(
                              {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=2:d=10", "-f", "lavfi", "-i",
                               "sine=f=440:r=48000:d=5", "-c:v", "libx265", "-x265-params",
                               "log-level=error:pools=2:keyint=10", "-pix_fmt", "yuv420p", "-c:a", "ac3"},
                              "mov");
                        });
                      },
                      "mov",
                      5.0,
                      {{4.0, 6.5}, {3.0, 5.5}, {4.7, 6.0}}},
        RecordingClip{"HevcMp4TwoPicturesASecond",
                      []() -> const media_fixtures::Bytes& {
                        return recording("hevc aac mp4 2 fps", 10, 2,
                                         {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                          "log-level=error:keyint=10", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                         "mp4");
                      },
                      "mp4",
                      10.0,
                      {{4.5, 5.5}}},
        RecordingClip{"Vp9AacMp4",
                      []() -> const media_fixtures::Bytes& {
                        return recording(
                            "vp9 aac mp4", 6, 30,
                            {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "aac"}, "mp4");
                      },
                      "mp4",
                      6.0,
                      {{2.0, 2.5}, {1.0, 3.0}, {4.5, 6.0}}},
        RecordingClip{"Av1AacMp4",
                      []() -> const media_fixtures::Bytes& {
                        return recording("av1 aac mp4", 6, 30,
                                         {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-c:a", "aac"},
                                         "mp4");
                      },
                      "mp4",
                      6.0,
                      {{2.0, 2.5}, {1.0, 3.0}}},
        RecordingClip{"Vp9OpusWebm",
                      []() -> const media_fixtures::Bytes& {
                        return recording(
                            "vp9 opus webm", 6, 30,
                            {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"},
                            "webm");
                      },
                      "webm",
                      6.0,
                      {{2.0, 2.5}}}),
    [](const ::testing::TestParamInfo<RecordingClip>& info) { return std::string(info.param.name); });

// H.264 as low-latency encoders and phones write it, clipped as ffmpeg clips it (`-i f -ss A -to B`, its pictures
// kept as they come): the same number of pictures, each one the source shows (never grey), the first the one on
// screen at the window's start. An intra-refresh stream's windows start within a refresh (recovery points about
// 2 s apart), whose pictures are whole only once decoded from an earlier recovery point: in MP4, in a transport
// stream and in Matroska written to a pipe, whose clip reads it from its start. A phone's 90 kHz track timescale:
// every picture kept, pictures dropped, pictures dropped with jitter and B-frames. One video of the table below
// per test, each within its own time limit (a 10 s stream's three windows take long under the sanitizers).
struct LowLatencyClip {
  const char* name;
  const media_fixtures::Bytes& (*bytes)();
  const char* suffix;
  std::vector<std::pair<double, double>> windows;
};
void PrintTo(const LowLatencyClip& c, std::ostream* out) {
  *out << c.name;
}
class LowLatencyAndPhoneH264 : public VideoClip, public ::testing::WithParamInterface<LowLatencyClip> {};

TEST_P(LowLatencyAndPhoneH264, ClipsAsFfmpegClipsIt) {
  const LowLatencyClip& c = GetParam();
  const media_fixtures::Bytes& bytes = c.bytes();
  const orva_test::FfmpegPictures source(bytes);
  // Where the file's timeline starts, from which ffmpeg counts a window (1.4 s into a transport stream).
  const double origin = orva_test::decoded_stream(bytes, "a:0").format_start;
  for (const auto& [start, end] : c.windows) {
    SCOPED_TRACE(start);
    const Attachment out = clip(GstVideoClipProcessor::create(windows({{start, end}})),
                                video_attachment(bytes, std::string("phone.") + c.suffix));
    const auto theirs = orva_test::ffmpeg_result(
        bytes, c.suffix,
        {"-ss", std::to_string(start), "-to", std::to_string(end), "-fps_mode", "passthrough", "-c:a", "aac"}, "mp4");
    const auto shown = source.shown_in(out.data.span());
    // The picture on screen at the window's start comes first, which ffmpeg's clip leaves out when it starts
    // before the window.
    EXPECT_NEAR(static_cast<int>(shown.size()), theirs.pictures, 1);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().closest.index, source.shown_at(origin + start));
    EXPECT_NEAR(shown.front().start, 0.0, 0.01);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LT(shown[i].closest.difference, 4.0);
    }
  }
}

const std::vector<std::pair<double, double>> kRefreshWindows{{2.1, 3.0}, {4.5, 6.0}, {3.3, 6.6}};

INSTANTIATE_TEST_SUITE_P(
    Rows, LowLatencyAndPhoneH264,
    ::testing::Values(
        LowLatencyClip{"IntraRefreshMp4", &orva_test::intra_refresh_mp4, "mp4", kRefreshWindows},
        // Without an index: a transport stream is seeked, Matroska without Cues read from its start.
        LowLatencyClip{"IntraRefreshTransportStream",
                       []() -> const media_fixtures::Bytes& { return orva_test::intra_refresh_without_index("ts"); },
                       "ts", kRefreshWindows},
        LowLatencyClip{"IntraRefreshMatroskaWithoutCues",
                       []() -> const media_fixtures::Bytes& { return orva_test::intra_refresh_without_index("mkv"); },
                       "mkv", kRefreshWindows},
        LowLatencyClip{"Phone90kHzEveryPicture",
                       []() -> const media_fixtures::Bytes& { return orva_test::phone_timescale_mp4("every picture"); },
                       "mp4",
                       {{2.0, 2.5}}},
        LowLatencyClip{"Phone90kHzDrops",
                       []() -> const media_fixtures::Bytes& { return orva_test::phone_timescale_mp4("drops"); },
                       "mp4",
                       {{2.0, 2.5}, {1.0, 3.0}}},
        LowLatencyClip{
            "Phone90kHzDropsAndJitter",
            []() -> const media_fixtures::Bytes& { return orva_test::phone_timescale_mp4("drops and jitter"); },
            "mp4",
            {{2.0, 2.5}}}),
    [](const ::testing::TestParamInfo<LowLatencyClip>& info) { return std::string(info.param.name); });

// H.264 with intra refresh in the shapes its writers leave it: x264's fastest preset (constrained baseline, as
// WebRTC, IP cameras and low-latency encoders write it) at refresh periods from 2 to 10 s, in every container, and
// a browser's recording (veryfast baseline, Opus, Matroska without Cues, jittered millisecond times). Every window
// holds the source's pictures from its start, as ffmpeg decodes the source from its start, on any machine: the
// decoder is the same whatever the load, and it decodes from a recovery point. Windows start past the first and
// the third recovery point (from which a seek's two leads back stop short of the IDR picture), and between two.
struct RefreshClip {
  const char* name;
  const media_fixtures::Bytes& (*bytes)();
  const char* suffix;
  const char* mime;
  std::vector<std::pair<double, double>> windows;
};
void PrintTo(const RefreshClip& c, std::ostream* out) {
  *out << c.name;
}
class IntraRefreshH264 : public VideoClip, public ::testing::WithParamInterface<RefreshClip> {};

TEST_P(IntraRefreshH264, EveryWindowHoldsTheSourcesPicturesFromItsStart) {
  const RefreshClip& c = GetParam();
  const media_fixtures::Bytes& bytes = c.bytes();
  const orva_test::FfmpegPictures source(bytes);
  // Where the file's timeline starts, from which a window counts (1.4 s into a transport stream).
  const double origin = orva_test::decoded_stream(bytes, "a:0").format_start;
  for (const auto& [start, end] : c.windows) {
    SCOPED_TRACE(fmt::format("{}-{} s", start, end));
    const Attachment out = clip(GstVideoClipProcessor::create(windows({{start, end}})),
                                video_attachment(bytes, std::string("stream.") + c.suffix, c.mime));
    const std::size_t first = source.shown_at(origin + start);
    const std::size_t last = source.shown_at(origin + end - 1e-3);
    const orva_test::FfmpegPictures clipped(out.data.span());
    ASSERT_EQ(clipped.size(), last - first + 1);
    EXPECT_NEAR(clipped.start(0), 0.0, 0.01);
    // The first pictures, where a refresh not yet swept shows, one in the middle and the last: each the source's
    // picture of its place (every picture against a 640x480 source's is minutes in a sanitized build).
    for (const std::size_t i :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, clipped.size() / 2, clipped.size() - 1}) {
      SCOPED_TRACE(i);
      const auto closest = source.closest(clipped, i);
      EXPECT_EQ(closest.index, first + i);
      EXPECT_LT(closest.difference, 4.0);
    }
    EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds, end - start, 0.05);
  }
}

const media_fixtures::Bytes& ultrafast_mp4_every_2s() {
  return orva_test::ultrafast_intra_refresh("mp4", 2);
}
const media_fixtures::Bytes& ultrafast_mp4_every_10s() {
  return orva_test::ultrafast_intra_refresh("mp4", 10);
}
const media_fixtures::Bytes& ultrafast_mov_every_5s() {
  return orva_test::ultrafast_intra_refresh("mov", 5);
}
const media_fixtures::Bytes& ultrafast_mkv_every_2s() {
  return orva_test::ultrafast_intra_refresh("mkv", 2);
}
const media_fixtures::Bytes& ultrafast_mkv_every_10s() {
  return orva_test::ultrafast_intra_refresh("mkv", 10);
}
const media_fixtures::Bytes& ultrafast_ts_every_5s() {
  return orva_test::ultrafast_intra_refresh("ts", 5);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IntraRefreshH264,
    ::testing::Values(
        RefreshClip{
            "UltrafastMp4Every2s", &ultrafast_mp4_every_2s, "mp4", "video/mp4", {{2.3, 3.3}, {3.1, 4.1}, {6.3, 7.5}}},
        RefreshClip{"UltrafastMp4Every10s", &ultrafast_mp4_every_10s, "mp4", "video/mp4", {{10.3, 11.3}, {30.3, 31.5}}},
        RefreshClip{
            "UltrafastMovEvery5s", &ultrafast_mov_every_5s, "mov", "video/quicktime", {{5.3, 6.3}, {15.3, 16.5}}},
        RefreshClip{"UltrafastMatroskaWithoutCuesEvery2s",
                    &ultrafast_mkv_every_2s,
                    "mkv",
                    "video/x-matroska",
                    {{2.3, 3.3}, {6.3, 7.5}}},
        RefreshClip{"UltrafastMatroskaWithoutCuesEvery10s",
                    &ultrafast_mkv_every_10s,
                    "mkv",
                    "video/x-matroska",
                    {{10.3, 11.3}, {30.3, 31.5}}},
        RefreshClip{
            "UltrafastTransportStreamEvery5s", &ultrafast_ts_every_5s, "ts", "video/MP2T", {{5.3, 6.3}, {15.3, 16.5}}},
        RefreshClip{
            "BrowserRecording", &orva_test::browser_intra_refresh_mkv, "webm", "video/webm", {{6.5, 9.5}, {2.5, 4.0}}}),
    [](const ::testing::TestParamInfo<RefreshClip>& info) { return std::string(info.param.name); });

// The clip's seek reaches decodebin's streams one after another, and the first picture after it, a recovery point,
// has the seek sent again from just before the refresh. On a machine too busy for the clip's seek to reach the
// sound first, that seek's flush has the sound's pads refuse it (the clip fails), and while the seek sent again
// waits, the demuxer must give nothing more (its streams' ends would let the muxer write a clip that the seek then
// flushes). Here the clip's seek waits at the sound's pad (up to a second) for another seek's flush, which is held
// at the demuxer long enough for a refusal to happen: the clip comes out as on a quiet machine.
struct SeekOrder {
  std::mutex lock;
  std::condition_variable changed;
  guint32 waiting = GST_SEQNUM_INVALID;  // the clip's seek, held at the sound's pad
  bool other_flush = false;              // another seek's flush passed the demuxer's sound meanwhile
  std::chrono::steady_clock::time_point let_go{};
};

GstPadProbeReturn hold_seek_for_other_flush(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& order = **static_cast<std::shared_ptr<SeekOrder>*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return GST_PAD_PROBE_OK;
  std::unique_lock held(order.lock);
  order.waiting = gst_event_get_seqnum(event);
  order.changed.wait_for(held, std::chrono::seconds(1), [&] { return order.other_flush; });
  order.waiting = GST_SEQNUM_INVALID;
  order.let_go = std::chrono::steady_clock::now();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn hold_other_flush(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& order = **static_cast<std::shared_ptr<SeekOrder>*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  std::unique_lock held(order.lock);
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) {
    if (order.waiting == GST_SEQNUM_INVALID || gst_event_get_seqnum(event) == order.waiting) return GST_PAD_PROBE_OK;
    order.other_flush = true;
    order.changed.notify_all();
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP && order.other_flush) {
    // Until the clip's seek has long since met the flushing pads.
    order.changed.wait_for(held, std::chrono::seconds(2), [&] {
      return order.waiting == GST_SEQNUM_INVALID &&
             std::chrono::steady_clock::now() - order.let_go > std::chrono::milliseconds(300);
    });
    order.other_flush = false;
  }
  return GST_PAD_PROBE_OK;
}

void free_seek_order(gpointer data) {
  delete static_cast<std::shared_ptr<SeekOrder>*>(data);
}

gboolean watch_sound_pads(GSignalInvocationHint* /*hint*/, guint /*n*/, const GValue* values, gpointer data) {
  auto* element = GST_ELEMENT(g_value_get_object(&values[0]));
  auto* pad = GST_PAD(g_value_get_object(&values[1]));
  const auto& order = *static_cast<std::shared_ptr<SeekOrder>*>(data);
  GstElementFactory* factory = gst_element_get_factory(element);
  const std::string_view made_by = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
  if (made_by == "decodebin") {
    const orva_core::GstCapsPtr caps(gst_pad_query_caps(pad, nullptr));
    if (!caps || gst_caps_get_size(caps.get()) == 0 ||
        !std::string_view(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0))).starts_with("audio/")) {
      return TRUE;
    }
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, hold_seek_for_other_flush,
                      new std::shared_ptr<SeekOrder>(order), free_seek_order);
  } else if (made_by == "qtdemux" && std::string_view(GST_PAD_NAME(pad)).starts_with("audio_")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, hold_other_flush, new std::shared_ptr<SeekOrder>(order),
                      free_seek_order);
  }
  return TRUE;
}

TEST_F(VideoClip, ASeekSentAgainBeforeARecoveryPointWaitsForTheClipsSeekToReachEveryStream) {
  const media_fixtures::Bytes& bytes = orva_test::intra_refresh_mp4();
  const orva_test::FfmpegPictures source(bytes);
  const guint pad_added = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
  auto* order = new std::shared_ptr<SeekOrder>(std::make_shared<SeekOrder>());
  const gulong hook = g_signal_add_emission_hook(pad_added, 0, watch_sound_pads, order, free_seek_order);
  const std::shared_ptr<void> unhook(nullptr, [&](void*) { g_signal_remove_emission_hook(pad_added, hook); });
  const Attachment out =
      clip(GstVideoClipProcessor::create(windows({{2.1, 3.0}})), video_attachment(bytes, "phone.mp4"));
  const auto shown = source.shown_in(out.data.span());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().closest.index, source.shown_at(2.1));
}

// What a file's headers state of its length, read before a clip's pipeline runs: an MP4's longest track, a
// Matroska file's Duration; nothing where the headers state none (a fragmented MP4's index counts only what comes
// before its fragments, a WebM written as a stream never comes back to its head).
TEST(WindowCutHeaders, TheLengthAFileStatesIsItsLongestTrack) {
  namespace backends = orva_multimodal::media_toolkit::processor::backends;
  const struct {
    const char* suffix;
    std::optional<double> seconds;
  } cases[] = {{"mp4", 16.0}, {"mkv", 16.0}, {"fragmented.mp4", std::nullopt}, {"webm", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const orva_test::TempDir dir;
    const auto path =
        orva_test::write_bytes(dir, std::string("screen.") + c.suffix, orva_test::stopped_screen_video(c.suffix));
    const std::optional<gint64> stated = backends::stated_length_ns(path.string());
    ASSERT_EQ(stated.has_value(), c.seconds.has_value());
    if (c.seconds) EXPECT_NEAR(static_cast<double>(*stated) / GST_SECOND, *c.seconds, 0.03);
  }
}

// The demuxer ends its streams one after another from its own thread, and on a busy machine the picture stream's
// end can reach its decoder before the demuxer has ended the sound: a window after the last picture (14-20 s of a
// recording whose pictures stop at 10 s and whose sound stops at 16 s) still ends with the sound, where the file
// states its length (an MP4's track headers, a Matroska file's Duration) and where it states none (AVI), not at the
// window's own end. Here the sound's end is held at the demuxer for half a second.
GstPadProbeReturn hold_sound_end(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*data*/) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return GST_PAD_PROBE_OK;
}

gboolean delay_sound_ends(GSignalInvocationHint* /*hint*/, guint /*n*/, const GValue* values, gpointer /*data*/) {
  auto* element = GST_ELEMENT(g_value_get_object(&values[0]));
  auto* pad = GST_PAD(g_value_get_object(&values[1]));
  GstElementFactory* factory = gst_element_get_factory(element);
  const std::string_view made_by = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
  if ((made_by == "qtdemux" || made_by == "matroskademux" || made_by == "avidemux") &&
      std::string_view(GST_PAD_NAME(pad)).starts_with("audio_")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, hold_sound_end, nullptr, nullptr);
  }
  return TRUE;
}

TEST_F(VideoClip, AWindowAfterTheLastPictureEndsWithTheSoundWhenThePicturesEndFirst) {
  const guint pad_added = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
  const gulong hook = g_signal_add_emission_hook(pad_added, 0, delay_sound_ends, nullptr, nullptr);
  const std::shared_ptr<void> unhook(nullptr, [&](void*) { g_signal_remove_emission_hook(pad_added, hook); });
  const struct {
    const char* suffix;
    const char* mime;
  } cases[] = {{"mp4", "video/mp4"}, {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const Attachment out =
        clip(GstVideoClipProcessor::create(windows({{14.0, 20.0}})),
             video_attachment(orva_test::stopped_screen_video(c.suffix), std::string("screen.") + c.suffix, c.mime));
    EXPECT_NEAR(orva_test::video_span(out.data.to_vector()).seconds(), 2.0, 0.05);
    EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds, 2.0, 0.05);
  }
}

}  // namespace
