// Frame sampling end to end: generated videos in, re-encoded videos out, decoded back with GstDiscoverer
// (frame rate, duration, sound); the family and package registration, the configuration records and the
// target rate of a call, the size threshold, and every failure of the flow with its clean-up.
#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>

#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "support/expect_throw.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/gst_processor_test.hpp"
#include "support/media/orientation.hpp"
#include "support/media/picture_timing.hpp"

namespace {

namespace fs = std::filesystem;
using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor;
using namespace orva_multimodal::exceptions;
using orva_multimodal::MediaBackend;
using orva_multimodal::media_toolkit::processor::backends::FormatRow;
using orva_multimodal::media_toolkit::processor::backends::FormatTable;
using orva_test::expect_throw;
using orva_test::h264_aac_clip;
using orva_test::silent_clip;
using orva_test::video_attachment;

using Options = orva_test::BackendOverrides;

// Opens the protected steps, and names itself in its errors.
class Sampler : public orva_test::OverriddenBackend<GstFrameSamplingProcessor> {
 public:
  using OverriddenBackend::OverriddenBackend;
  static std::shared_ptr<Sampler> make(Json target_fps = nullptr, ConfigArg config = {}, Options options = {}) {
    return MediaToolkit::create<Sampler>(std::move(target_fps), std::move(config), std::move(options));
  }
  [[nodiscard]] std::string_view class_name() const noexcept override { return "Sampler"; }
  using GstFrameSamplingProcessor::_resolve_target_fps;
  using GstFrameSamplingProcessor::_should_skip_processing;

 protected:
  std::string _run_pipeline_sync(const std::string& input, const std::string& output, std::int64_t fps) override {
    return after_run(GstFrameSamplingProcessor::_run_pipeline_sync(input, output, fps));
  }
};

// Over 1 MiB (1.5 MB): one second of noise at a near-lossless quantizer.
const media_fixtures::Bytes& large_video() {
  static const auto bytes = media_fixtures::run_gst_pipeline(
      "videotestsrc pattern=snow num-buffers=8 ! video/x-raw,width=320,height=240,framerate=8/1 ! x264enc "
      "speed-preset=ultrafast pass=quant quantizer=1 ! mp4mux ! filesink location={out}",
      ".mp4");
  return bytes;
}

class FrameSampling : public orva_test::GstProcessorTest {
 protected:
  void SetUp() override {
    GstProcessorTest::SetUp();
    for (const char* name : {"GstFrameSamplingProcessor", "Sampler"}) {
      orva_core::LoggerManager().get_logger(name)->set_level(orva_core::LogLevel::debug);
    }
  }
  Attachment sample(const std::shared_ptr<MediaToolkit>& processor, const Attachment& input, Kwargs options = {}) {
    return run(processor->process(input, std::move(options))).as_attachment();
  }
};

// ---- family, packages and registration ----

TEST_F(FrameSampling, PackagesRegisterTheirFamiliesWhenLoaded) {
  {
    ToolkitRegistry registry;
    processor::audio_extraction_processor::register_audio_extraction_processor_classes(registry);
    EXPECT_NE(
        std::dynamic_pointer_cast<processor::GstAudioExtractionProcessor>(registry.build("AudioExtractionProcessor")),
        nullptr);
    EXPECT_FALSE(registry.contains("FrameSamplingProcessor"));
    (void)expect_throw<ComponentConfigError>([&] { (void)registry.build("FrameSamplingProcessor"); });

    // A family whose backend module has not been loaded has no default.
    registry.declare(FrameSamplingProcessor::descriptor());
    const auto none = expect_throw<ComponentConfigError>([&] { (void)registry.build("FrameSamplingProcessor"); });
    EXPECT_EQ(none.debug_info["parameter"], "backend");

    processor::frame_sampling_processor::register_frame_sampling_processor_classes(registry);
    EXPECT_EQ(registry.available_backends_for("FrameSamplingProcessor"), std::vector<std::string>{"gstreamer"});
    EXPECT_NE(std::dynamic_pointer_cast<processor::GstFrameSamplingProcessor>(
                  registry.build("FrameSamplingProcessor", MediaBackend::GSTREAMER)),
              nullptr);
    for (const char* family : {"FrameSamplingProcessor", "AudioExtractionProcessor"}) {
      const auto e = expect_throw<ComponentConfigError>([&] { (void)registry.build(family, "ffmpeg"); });
      EXPECT_NE(e.message().find("Select one of the registered backends: ['gstreamer']."), std::string::npos);
    }
    // A second class under the family's name is refused.
    auto impostor =
        toolkit_class<FrameSamplingProcessor>("FrameSamplingProcessor", "tests.other", {"BackendSelectableProcessor"});
    EXPECT_THROW(registry.declare(std::move(impostor)), orva_core::TypeError);
  }
  {
    // The processor package alone: every family with its default backend, no segmenter.
    ToolkitRegistry registry;
    processor::register_processor_classes(registry);
    for (const char* name : {"AudioExtractionProcessor", "FrameSamplingProcessor", "VideoClipProcessor",
                             "GstFrameSamplingProcessor", "BaseGstreamerProcessor"}) {
      EXPECT_TRUE(registry.contains(name)) << name;
    }
    EXPECT_FALSE(registry.contains("FixedDurationSegmenter"));
  }
  // The process-wide registry holds it too, built with named options; MIME types are checked first.
  const auto built = MediaToolkit::build("FrameSamplingProcessor", std::nullopt,
                                         Kwargs{{"target_fps", 3}, {"config", {{"min_size_mb", 2}}}});
  const auto sampler = std::dynamic_pointer_cast<GstFrameSamplingProcessor>(built);
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->sampling_config().default_target_fps, 3);
  EXPECT_EQ(sampler->sampling_config().min_size_mb, 2);
  EXPECT_EQ(built->supported_mimetypes(), std::vector<std::string>{"video/*"});
  EXPECT_TRUE(processor::gst_available());
  Attachment image;
  image.data = orva_inference::SharedBytes(media_fixtures::make_image(8, 8));
  image.mime_type = "image/png";
  const auto e = expect_throw<MediaInputUnsupportedError>([&] { (void)sample(built, image); });
  EXPECT_NE(e.message().find("Use one of these media types: video/*."), std::string::npos);
  EXPECT_EQ(e.debug_info["stage"], "validate");
}

// ---- configuration and the rate of a call ----

TEST_F(FrameSampling, ConfigurationAndTheTargetRateOfACall) {
  const auto plain = Sampler::make();
  EXPECT_EQ(plain->sampling_config().min_size_mb, 0);
  EXPECT_EQ(plain->sampling_config().default_target_fps, 1);
  EXPECT_EQ(plain->_resolve_target_fps({}), 1);
  EXPECT_EQ(Sampler::make(nullptr, Json::object())->_resolve_target_fps({}), 1);
  EXPECT_EQ(Sampler::make(nullptr, Json{{"min_size_mb", -5}})->sampling_config().min_size_mb, -5);

  const auto four = Sampler::make(nullptr, Json{{"default_target_fps", 4}});
  struct Case {
    const char* label;
    Kwargs options;
    std::int64_t fps;
  };
  for (const auto& c :
       {Case{"no per-call config", {}, 4}, Case{"null", {{"process_config", nullptr}}, 4},
        Case{"empty mapping: the record's own default", {{"process_config", Json::object()}}, 1},
        Case{"mapping", {{"process_config", {{"target_fps", "6"}}}}, 6},
        Case{"record", orva_test::with_process_config(std::make_shared<const GstFrameSamplingProcessConfig>(3)), 3}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(four->_resolve_target_fps(c.options), c.fps);
  }

  // The older argument wins over the record's value and leaves the caller's record unchanged.
  auto record = std::make_shared<GstFrameSamplingConfig>();
  record->default_target_fps = 5;
  const auto folded = Sampler::make(2, ConfigArg(std::shared_ptr<GstBaseConfig>(record)));
  EXPECT_EQ(folded->sampling_config().default_target_fps, 2);
  EXPECT_EQ(record->default_target_fps, 5);
  const auto kept = Sampler::make(nullptr, ConfigArg(std::shared_ptr<GstBaseConfig>(record)));
  EXPECT_EQ(kept->config(), record);  // the same object: later changes are seen by later calls
  record->min_size_mb = 7;
  EXPECT_EQ(kept->sampling_config().min_size_mb, 7);
  // The per-call record is immutable and checked when made.
  EXPECT_THROW(GstFrameSamplingProcessConfig(0), orva_core::ValidationError);
}

TEST_F(FrameSampling, ConstructorFaultsNameTheClassAndTheField) {
  struct Case {
    const char* label;
    Json target_fps;
    ConfigArg config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"zero default", nullptr, Json{{"default_target_fps", 0}},
       "Sampler needs a valid default_target_fps. Check the GstFrameSamplingConfig options: default_target_fps "
       "must be greater than 0."},
      {"unknown key", nullptr, Json{{"fps", 3}},
       "Sampler needs a valid config. Check the GstFrameSamplingConfig options: fps is not a supported option."},
      {"wrong type", nullptr, Json{{"min_size_mb", "big"}}, "Sampler needs a valid min_size_mb."},
      {"zero argument",
       0,
       {},
       "Sampler needs a valid target_fps. Check the target_fps argument: target_fps must be greater than 0."},
      {"negative argument", -2, Json{{"default_target_fps", 5}}, "target_fps must be greater than 0"},
      // Beyond the largest frame rate the library reads from media a target only repeats frames.
      {"rate beyond any media", 100000, {}, "target_fps must be at most 1000"},
      {"default beyond any media", nullptr, Json{{"default_target_fps", 1001}},
       "default_target_fps must be at most 1000"},
      {"record of another class", nullptr, std::make_shared<GstBaseConfig>(),
       "GStreamer processor needs a valid config."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto e = expect_throw<ComponentConfigError>([&] { (void)Sampler::make(c.target_fps, c.config); });
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    EXPECT_EQ(e.debug_info["operation"], "media_toolkit.build");
    EXPECT_TRUE(e.cause());
  }
  // Without GStreamer a bad mapping is still reported as such, while a bad older argument comes after the
  // engine's own refusal.
  const processor::backends::testing::ScopedGstUnavailable unavailable;
  (void)expect_throw<ComponentConfigError>([] { (void)Sampler::make(nullptr, Json{{"default_target_fps", 0}}); });
  (void)expect_throw<MediaBackendUnavailableError>([] { (void)Sampler::make(0); });
}

TEST_F(FrameSampling, PerCallConfigFaultsFailTheWholeCallFirst) {
  const auto sampler = Sampler::make();
  // Another family's per-call record.
  class OtherProcessConfig final : public processor::backends::ProcessorProcessConfig {};
  struct Case {
    const char* label;
    Kwargs options;
    std::string parameter;
    std::string next_step;
  };
  const std::vector<Case> cases = {
      {"zero",
       {{"process_config", {{"target_fps", 0}}}},
       "target_fps",
       "Check the process_config options: target_fps must be greater than 0."},
      {"unknown key",
       {{"process_config", {{"fps", 2}}}},
       "process_config",
       "Check the process_config options: fps is not a supported option."},
      {"beyond any media",
       {{"process_config", {{"target_fps", 100000}}}},
       "target_fps",
       "Check the process_config options: target_fps must be at most 1000."},
      {"text",
       {{"process_config", "2fps"}},
       "process_config",
       "Pass process_config as a GstFrameSamplingProcessConfig, a dict, or None."},
      {"another record", orva_test::with_process_config(std::make_shared<const OtherProcessConfig>()), "process_config",
       "Pass process_config as a GstFrameSamplingProcessConfig, a dict, or None."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty list fails too, and a list whose every item would be processed never starts.
    for (const MediaValue& input : {MediaValue(std::vector<MediaValue>{}),
                                    MediaValue(std::vector<MediaValue>{video_attachment(h264_aac_clip())})}) {
      const auto e = expect_throw<MediaOperationConfigError>([&] { (void)run(sampler->process(input, c.options)); });
      EXPECT_EQ(e.message(), "Frame sampling requires " + c.parameter + ". " + c.next_step);
      EXPECT_EQ(e.debug_info["stage"], "validate");
      EXPECT_TRUE(e.cause());
    }
  }
}

// ---- end to end ----

TEST_F(FrameSampling, ResampledVideosKeepTheirSound) {
  struct Case {
    const char* label;
    const media_fixtures::Bytes* bytes;
    const char* filename;
    const char* mime;
    Kwargs options;
    bool passthrough;
    int fps;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"H.264/AAC, passed through",
       &h264_aac_clip(),
       "clip.mov",
       "video/quicktime",
       {{"process_config", {{"target_fps", 2}}}},
       true,
       2,
       "2fps_clip.mp4"},
      {"H.264/AAC, re-encoded", &h264_aac_clip(), "clip.mp4", "video/mp4", {}, false, 1, "1fps_clip.mp4"},
      {"VP8/Vorbis",
       &orva_test::vp8_vorbis_clip(),
       "talk.webm",
       "video/webm",
       {{"process_config", {{"target_fps", 5}}}},
       true,
       5,
       "5fps_talk.mp4"},
      {"raw PCM in Matroska",
       &orva_test::pcm_matroska_clip(),
       "pcm.mkv",
       "video/x-matroska",
       {},
       true,
       1,
       "1fps_pcm.mp4"},
      {"no sound", &silent_clip(), "silent.mp4", "video/mp4", {}, true, 1, "1fps_silent.mp4"},
  };
  const orva_core::testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto sampler = Sampler::make(nullptr, Json{{"audio_passthrough", c.passthrough}});
    auto source = video_attachment(*c.bytes, c.filename, c.mime);
    source.metadata = Json{{"fps", 10}, {"lang", "id"}};
    const Attachment out = sample(sampler, source, c.options);
    EXPECT_EQ(out.filename, c.name);
    EXPECT_EQ(out.mime_type, "video/mp4");
    EXPECT_EQ(out.metadata, (Json{{"fps", c.fps}, {"lang", "id"}, {"status", "downsampled"}}));
    EXPECT_EQ(source.metadata["fps"], 10);
    const auto in = media_fixtures::discover(*c.bytes);
    const auto found = media_fixtures::discover(out.data);
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.video_streams, 1);
    EXPECT_DOUBLE_EQ(found.fps, c.fps);
    EXPECT_LE(std::abs(found.seconds - in.seconds), 1.0 / c.fps) << found.seconds << " vs " << in.seconds;
    EXPECT_EQ(found.audio_streams, in.audio_streams);
  }
  EXPECT_TRUE(logs.contains("Resampled video to 2 FPS. Size: 0."));
  EXPECT_TRUE(logs.contains("Pipeline completed successfully (EOS received)."));
}

// A sampler told to leave the sound out gives the pictures alone, the same pictures ffmpeg's `-vf fps=1 -an`
// gives, whatever sound the source had (the sound is never decoded, so none that no decoder reads fails it).
TEST_F(FrameSampling, WithoutItsSoundASampleHoldsThePicturesAlone) {
  struct Case {
    const char* label;
    const media_fixtures::Bytes* bytes;
    const char* filename;
    const char* suffix;
  };
  const std::vector<Case> cases = {
      {"H.264/AAC", &h264_aac_clip(), "clip.mp4", "mp4"},
      {"VP8/Vorbis", &orva_test::vp8_vorbis_clip(), "talk.webm", "webm"},
      {"raw PCM in Matroska", &orva_test::pcm_matroska_clip(), "pcm.mkv", "mkv"},
      {"no sound", &silent_clip(), "silent.mp4", "mp4"},
  };
  const auto sampler = Sampler::make(nullptr, Json{{"keep_audio", false}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Attachment out = sample(sampler, video_attachment(*c.bytes, c.filename));
    const auto ours = orva_test::measure(out.data.span(), "mp4");
    const auto theirs = orva_test::ffmpeg_result(*c.bytes, c.suffix, {"-vf", "fps=1", "-an"}, "mp4");
    EXPECT_EQ(ours.audio_codec, "");
    EXPECT_EQ(ours.pictures, theirs.pictures);
    EXPECT_EQ(ours.width, theirs.width);
  }
  EXPECT_EQ(leftovers(), 0U);
}

// Sound the MP4 muxer takes only once parsed, as it comes from an MP4 written by ffmpeg: MP3 without its
// layer, AAC at 96 kHz without its rate. Each is sampled with its sound passed through as ffmpeg's
// `-vf fps=1 -c:a copy` passes it: the same pictures, codec, rate, channels and length of sound.
TEST_F(FrameSampling, SoundTakenOnlyOnceParsedIsPassedThrough) {
  for (const char* name : {"mp3.mp4", "aac96k.mp4"}) {
    SCOPED_TRACE(name);
    const auto& source = orva_test::ffmpeg_tone_video(name);
    const Attachment out = sample(Sampler::make(1), video_attachment(source, name));
    const auto ours = orva_test::measure(out.data.span(), "mp4");
    const auto theirs = orva_test::measure(
        orva_test::ffmpeg_output({"-i", "{in}", "-vf", "fps=1", "-c:a", "copy"}, "mp4", source), "mp4");
    EXPECT_EQ(ours.pictures, theirs.pictures);
    EXPECT_EQ(ours.audio_codec, theirs.audio_codec);
    EXPECT_EQ(ours.sample_rate, theirs.sample_rate);
    EXPECT_EQ(ours.channels, theirs.channels);
    EXPECT_NEAR(ours.decoded_sound_seconds, theirs.decoded_sound_seconds, 0.03);  // within a frame of sound
  }
}

// A sample keeps the sound at its place and whole as ffmpeg plays it: Opus from a browser's recorder with its
// pre-skip (once written so that players dropped the first 0.3 s; its first packet's pre-skip undeclared, 6.5 ms
// late), Opus from an MP4, AAC and MP3 with their encoder delay, and sound encoded anew (MP3, whose encoder's
// priming the muxer left undeclared: 23 ms late).
TEST_F(FrameSampling, TheSoundKeepsItsPlaceAndLength) {
  for (const orva_test::BeepCase& c : orva_test::kBeepCases) {
    SCOPED_TRACE(fmt::format("{}, sound {}", c.name, c.passthrough ? "passed through" : "re-encoded"));
    const auto& source = orva_test::beep_video(c.name);
    const orva_test::BeepTiming original = orva_test::beep_timing(source);
    const auto sampler = Sampler::make(1, Json{{"audio_passthrough", c.passthrough}});
    const orva_test::BeepTiming ours =
        orva_test::beep_timing(sample(sampler, video_attachment(source, c.name, c.mime)).data.span());
    EXPECT_NEAR(ours.start + ours.onset, original.start + original.onset, c.place);
    EXPECT_NEAR(ours.start + ours.seconds, original.start + original.seconds, c.length);
  }
}

// MPEG audio that starts 3 s after the pictures (MP2 in MP4 and Matroska, MP3 in QuickTime), passed through or
// encoded anew, is sampled with its beep where ffmpeg plays it. Its demuxer announces it with gaps, from which
// its parser once made up caps before its first frame (MPEG audio of layer 1), and the video could not be
// processed.
TEST_F(FrameSampling, MpegAudioThatStartsLateIsSampledAtItsPlace) {
  struct Case {
    const char* container;
    const char* codec;
    const char* mime;
  };
  for (const Case& c : {Case{"mp4", "mp2", "video/mp4"}, Case{"mov", "libmp3lame", "video/quicktime"},
                        Case{"mkv", "mp2", "video/x-matroska"}}) {
    const auto& source = orva_test::late_sound_video(c.container, c.codec, 3);
    const orva_test::BeepTiming original = orva_test::beep_timing(source);
    for (const bool passthrough : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}, sound {}", c.container, c.codec, passthrough ? "passed through" : "re-encoded"));
      const auto sampler = Sampler::make(1, Json{{"audio_passthrough", passthrough}});
      const orva_test::BeepTiming ours = orva_test::beep_timing(
          sample(sampler, video_attachment(source, std::string("late.") + c.container, c.mime)).data.span());
      EXPECT_NEAR(ours.start + ours.onset, original.start + original.onset, 0.03);
    }
  }
}

// A cut kept without re-encoding starts its tracks late in their media (an edit list): sampled, it keeps the
// pictures and the sound ffmpeg's sampling of it keeps, whether the sound is passed through or re-encoded.
TEST_F(FrameSampling, AnEditListIsHonouredForPicturesAndSound) {
  const auto theirs = orva_test::ffmpeg_result(orva_test::edit_list_mp4(), "mp4", {"-vf", "fps=10"}, "mp4");
  for (const bool passthrough : {true, false}) {
    SCOPED_TRACE(passthrough ? "sound passed through" : "sound re-encoded");
    const auto sampler = Sampler::make(nullptr, Json{{"audio_passthrough", passthrough}});
    const Attachment out = sample(sampler, video_attachment(orva_test::edit_list_mp4(), "cut.mp4", "video/mp4"),
                                  {{"process_config", {{"target_fps", 10}}}});
    const auto ours = orva_test::measure(out.data.span(), "mp4");
    EXPECT_NEAR(ours.pictures, theirs.pictures, 1);
    EXPECT_NEAR(ours.sound_seconds, theirs.sound_seconds, 0.05);
  }
}

// A video whose header asks for its pictures to be turned or mirrored (a phone held upright, a mirrored
// camera) is sampled into a video that shows them as the source does: laid once, neither left as coded nor
// laid twice.
TEST_F(FrameSampling, SampledVideoShowsItsPicturesAsTheSourceDoes) {
  const auto sampler = Sampler::make(5);
  std::vector<orva_inference::SharedBytes> samples;
  for (const auto& oriented : orva_test::oriented_videos()) {
    samples.push_back(sample(sampler, video_attachment(oriented.video, "phone.mp4")).data);
  }
  // Each of the eight ways, as ffmpeg shows each sample and its source.
  EXPECT_EQ(orva_test::shown_pictures({samples.begin(), samples.end()}),
            orva_test::shown_of(orva_test::oriented_videos()));
}

// A screen recorder writes a picture only when the screen changes (pictures at 0, 2.15, 10.15, 13, 16 and 19.9 s
// under 24 s of sound; an OBS-like variable-rate Matroska whose pictures come 1-8 s apart, some a few milliseconds
// after a whole second). Each sampled picture is the one on screen at its time, the last one that started by
// then: 8 s after the change at 2.15 s the next picture is nearer, but not yet shown, and one that starts 4 ms
// after a second is not shown at that second. A transport stream whose pictures start 0.62 s after its sound is
// counted from its streams' earliest first time, as ffmpeg counts it. Intra-refresh H.264 gives its pictures as
// ffmpeg decodes them from the start.
TEST_F(FrameSampling, EachSampledPictureIsTheOneOnScreenAtItsTime) {
  const auto sampler = Sampler::make(1);
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    const char* filename;
    const char* mime;
  };
  const Case cases[] = {
      {"change-only MP4", orva_test::change_only_recording("mp4"), "screen.mp4", "video/mp4"},
      {"change-only Matroska", orva_test::change_only_recording("mkv"), "screen.mkv", "video/x-matroska"},
      {"sparse variable-rate Matroska", orva_test::sparse_vfr_mkv(), "obs.mkv", "video/x-matroska"},
      {"transport stream, pictures after the sound", orva_test::recorded_transport_stream("video after sound"),
       "rec.ts", "video/mp2t"},
      // Constrained baseline as x264's fastest preset writes it, refreshed a stripe at a time from a recovery
      // point every 2 s: the same pictures on any machine.
      {"intra refresh, MP4", orva_test::ultrafast_intra_refresh("mp4", 2), "camera.mp4", "video/mp4"},
      {"intra refresh, Matroska without Cues", orva_test::ultrafast_intra_refresh("mkv", 2), "camera.mkv",
       "video/x-matroska"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_test::TempDir dir;
    const double origin = orva_test::format_start_time(orva_test::write_bytes(dir, c.filename, c.bytes).string());
    const Attachment out = sample(sampler, video_attachment(c.bytes, c.filename, c.mime));
    const orva_test::FfmpegPictures source(c.bytes);
    const auto shown = source.shown_in(out.data.span());
    ASSERT_GE(shown.size(), 5U);
    for (const auto& picture : shown) {
      SCOPED_TRACE(picture.start);
      EXPECT_EQ(picture.closest.index, source.shown_at(origin + picture.start));
      EXPECT_LT(picture.closest.difference, 8.0);
    }
  }
}

// A sampled video ends where its source ends, whatever container the source came in: the last picture the
// new rate keeps is shown only until the source's last picture ends (a 2.02 s video at 1 fps gives pictures at
// 0, 1 and 2 s, the last one for 0.02 s), not for a whole second after it.
TEST_F(FrameSampling, SampledVideoLastsAsLongAsItsSource) {
  // 101 pictures at 50 fps: 2.02 s.
  const std::string pictures = "videotestsrc num-buffers=101 ! video/x-raw,width=64,height=48,framerate=50/1 ! ";
  struct Case {
    const char* container;
    const char* mime;
    std::string encode;
  };
  const Case cases[] = {
      {"mkv", "video/x-matroska", "x264enc speed-preset=ultrafast ! matroskamux"},
      {"webm", "video/webm", "vp8enc deadline=1 ! webmmux"},
      {"mp4", "video/mp4", "x264enc speed-preset=ultrafast ! h264parse ! mp4mux"},
      {"mov", "video/quicktime", "x264enc speed-preset=ultrafast ! h264parse ! qtmux"},
      {"avi", "video/x-msvideo", "jpegenc ! avimux"},
  };
  const auto sampler = Sampler::make(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    const auto source = media_fixtures::run_gst_pipeline(pictures + c.encode + " ! filesink location={out}",
                                                         std::string(".") + c.container);
    const double seconds = media_fixtures::discover(source).seconds;
    ASSERT_NEAR(seconds, 2.02, 0.001);
    const Attachment out = sample(sampler, video_attachment(source, std::string("clip.") + c.container, c.mime));
    const auto found = media_fixtures::discover(out.data);
    EXPECT_EQ(found.fps, 1.0);
    EXPECT_NEAR(found.seconds, seconds, 0.02);  // within one source picture
  }
}

// A last picture shown for a few milliseconds (pictures that end 4 ms after a whole second, sampled at 1 fps)
// keeps its duration: the sample's track counts units fine enough for it, not the muxer's own 10 ms
// at 1 fps, which wrote it without one.
TEST_F(FrameSampling, ALastPictureShownForMillisecondsKeepsItsDuration) {
  // 501 pictures at 250 fps: 2.004 s.
  const auto source = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=501 ! video/x-raw,width=64,height=48,framerate=250/1 ! x264enc "
      "speed-preset=ultrafast ! h264parse ! mp4mux ! filesink location={out}",
      ".mp4");
  const Attachment out = sample(Sampler::make(1), video_attachment(source, "short.mp4", "video/mp4"));
  const auto frames = orva_test::decoded_frames(out.data.span(), "v:0");
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_NEAR(frames.back().start, 2.0, 0.0001);
  ASSERT_TRUE(frames.back().end.has_value());
  EXPECT_NEAR(*frames.back().end, 2.004, 0.0001);
}

// Pictures that do not fill their file: a slow rate (slides at one picture per 5 s), subtitles that run on past
// the pictures, GStreamer's WebM and AVI, files cut short. Sampled at 1 fps, each lasts as long as its pictures
// are shown, as ffmpeg's sample does: the last picture for every frame up to where it ends (not one frame only),
// none past it (not to the length the container names); at most one picture more than ffmpeg's, a last one
// shown only for what is left of the source's last second.
TEST_F(FrameSampling, SampledVideoLastsAsLongAsItsPicturesAreShown) {
  const auto sampler = Sampler::make(1);
  for (const auto* fixture : orva_test::timing_fixtures().pictures_end_early()) {
    SCOPED_TRACE(fixture->label);
    const Attachment out = sample(sampler, video_attachment(fixture->bytes, fixture->filename, fixture->mime));
    const auto ours = orva_test::video_span(out.data.to_vector());
    const auto source = orva_test::video_span(fixture->bytes);
    const auto ffmpeg = orva_test::ffmpeg_sample_span(fixture->bytes, 1);
    SCOPED_TRACE("ours " + std::to_string(ours.pictures) + " pictures to " + std::to_string(ours.end) + " s, ffmpeg " +
                 std::to_string(ffmpeg.pictures) + " to " + std::to_string(ffmpeg.end) + " s, source pictures to " +
                 std::to_string(source.end) + " s");
    EXPECT_NEAR(ours.start, ffmpeg.start, 0.01);  // from the file's start, a late first picture too
    EXPECT_LE(ours.end, source.end + 0.001);
    EXPECT_GT(ours.end, source.end - 1.0);  // a decoder may read a cut file's last pictures otherwise
    EXPECT_EQ(ours.pictures, static_cast<int>(std::ceil(ours.end - 0.001)));  // one per second begun
    EXPECT_GE(ours.pictures, ffmpeg.pictures);
    EXPECT_LE(ours.pictures, ffmpeg.pictures + 1);
  }
}

// Pictures that start 2 s into their file's sound (an MP4 edit list, a Matroska file's first video block) are
// shown from the file's start by the first of them, as ffmpeg's sample shows them: 6 pictures over the 6 s, each
// at its own time, not 4 from 2 s on. The Matroska pictures end 0.02 s after 6 s: one picture more for the
// second begun there.
TEST_F(FrameSampling, LatePicturesAreShownFromTheStartOfTheirFile) {
  const auto& late = orva_test::timing_fixtures().late_video;
  const std::vector<orva_test::TimingFixture> cases = {
      late,
      {"Matroska video from 2.02 s under 6 s of sound", "late.mkv", "video/x-matroska", orva_test::late_video_mkv()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    const auto source = orva_test::video_span(c.bytes);
    ASSERT_NEAR(source.start, 2.0, 0.03);
    const Attachment out = sample(Sampler::make(1), video_attachment(c.bytes, c.filename, c.mime));
    const auto ours = orva_test::video_span(out.data.to_vector());
    const auto ffmpeg = orva_test::ffmpeg_sample_span(c.bytes, 1);
    EXPECT_NEAR(ours.start, ffmpeg.start, 0.001);
    EXPECT_NEAR(ours.end, source.end, 0.01);
    EXPECT_EQ(ours.pictures, static_cast<int>(std::ceil(ours.end - 0.001)));  // one per second begun
    EXPECT_EQ(ours.pictures, ffmpeg.pictures + (source.end > ffmpeg.end + 0.01 ? 1 : 0));
  }
}

// Pictures that last less than their file's sound are sampled as ffmpeg samples them, with the sound on:
// slides under a longer narration as libx264 writes them (an edit list skips two pictures' time), slides that
// stop well before it, one still picture under sound. GStreamer's MP4 reader takes a track under a fifth of its
// movie for a preview image.
TEST_F(FrameSampling, PicturesShorterThanTheirSoundAreSampledAsFfmpegSamplesThem) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
  };
  const Case cases[] = {
      {"6 slides at 0.2 fps under 145 s of narration", orva_test::slides_mp4("0.2", 30, 145)},
      {"6 s at 1 fps under 29 s of sound", orva_test::slides_mp4("1", 6, 29)},
      {"3 s at 1 fps under 20 s of sound", orva_test::slides_mp4("1", 3, 20)},
      {"one picture of 1 s, then 3 s of sound", orva_test::timing_fixtures().still_under_4s.bytes},
      {"one picture of 1 s, then 5 s of sound", orva_test::timing_fixtures().still_under_6s.bytes},
  };
  const auto sampler = Sampler::make(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment out = sample(sampler, video_attachment(c.bytes, "talk.mp4", "video/mp4"));
    const auto ours = orva_test::video_span(out.data.to_vector());
    const auto ffmpeg = orva_test::ffmpeg_sample_span(c.bytes, 1);
    EXPECT_GT(ffmpeg.pictures, 0);
    EXPECT_EQ(ours.pictures, ffmpeg.pictures);
    EXPECT_NEAR(ours.end, ffmpeg.end, 0.01);
    EXPECT_EQ(media_fixtures::discover(out.data.to_vector()).audio_streams, 1);
  }
}

// A sample `out` of `source` at `fps` holds the pictures ffmpeg's `fps` filter gives, from its start and to its end
// (within `start_within` and `end_within` seconds).
void expect_sampled_as_ffmpeg(const Attachment& out, const media_fixtures::Bytes& source, int fps, double start_within,
                              double end_within) {
  const auto ours = orva_test::video_span(out.data.to_vector());
  const auto ffmpeg = orva_test::ffmpeg_sample_span(source, fps);
  SCOPED_TRACE("ours " + std::to_string(ours.pictures) + " pictures from " + std::to_string(ours.start) + " to " +
               std::to_string(ours.end) + " s, ffmpeg " + std::to_string(ffmpeg.pictures) + " from " +
               std::to_string(ffmpeg.start) + " to " + std::to_string(ffmpeg.end) + " s");
  EXPECT_EQ(ours.pictures, ffmpeg.pictures);
  EXPECT_NEAR(ours.start, ffmpeg.start, start_within);
  EXPECT_NEAR(ours.end, ffmpeg.end, end_within);
}

// VP9 and AV1 in MP4 hold no frame rate of their own (their MP4 entry gives none and their parsers read none from
// the pictures), so a track of pictures held for seconds reaches the sampler at a variable rate: pictures at 0, 1
// and 9 s (the 9 s picture shown to 10 s), and slides at 0-3 and 14-20 s. Sampled at 1 fps as ffmpeg samples
// them, and as their Matroska twins are: a picture for each second, no more.
TEST_F(FrameSampling, HeldPicturesWithoutAFrameRateAreSampledAsFfmpegSamplesThem) {
  const struct {
    const char* name;
    const char* pictures;  // testsrc2's rate and length
    const char* select;
    std::vector<std::string> codec;
  } cases[] = {
      {"VP9, pictures at 0, 1 and 9 s",
       "r=1:d=10",
       "eq(n,0)+eq(n,1)+eq(n,9)",
       {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-threads", "2"}},
      {"VP9, slides at 0-3 and 14-20 s",
       "r=1:d=20",
       "lt(n,3)+gte(n,14)",
       {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-threads", "2"}},
      {"AV1, pictures at 0, 1 and 9 s",
       "r=1:d=10",
       "eq(n,0)+eq(n,1)+eq(n,9)",
       {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-threads", "2", "-enc_time_base:v", "1/1000"}},
      {"AV1, slides at 0-3 and 14-20 s",
       "r=1:d=20",
       "lt(n,3)+gte(n,14)",
       {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-threads", "2", "-enc_time_base:v", "1/1000"}},
  };
  const auto sampler = Sampler::make(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& file = orva_test::made_once(std::string("held pictures in MP4, ") + c.name, [&] {
      std::vector<std::string> arguments{"-f",        "lavfi",
                                         "-i",        std::string("testsrc2=s=160x120:") + c.pictures,
                                         "-vf",       std::string("select='") + c.select + "'",
                                         "-fps_mode", "vfr"};
      arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
      arguments.insert(arguments.end(), {"-g", "10", "-pix_fmt", "yuv420p"});
      return orva_test::ffmpeg_output(arguments, "mp4");
    });
    const Attachment out = sample(sampler, video_attachment(file, "held.mp4", "video/mp4"));
    expect_sampled_as_ffmpeg(out, file, 1, 0.001, 0.001);
    const orva_test::FfmpegPictures source(file);
    for (const auto& picture : source.shown_in(out.data.span())) {
      SCOPED_TRACE(picture.start);
      EXPECT_EQ(picture.closest.index, source.shown_at(picture.start));
      EXPECT_LT(picture.closest.difference, 8.0);
    }
  }
}

// Flash video as ffmpeg writes it: its times move by the sound encoder's priming (AAC's 1024 samples, LAME's
// delay), so a live stream's pictures (H.264 without B-frames, AAC at 44.1 kHz) run from 0.023 to 6.023 s while
// its sound starts at 0, and Sorenson's with MP3 from 0.025 to 6.025 s (once sampled into 7 pictures and 7 s).
// Matroska as ffmpeg writes it with AC-3 or MP2: its pictures run from 5 or 10 ms to 6.005 or 6.010 s (the same).
// Sampled at 1 fps as ffmpeg samples it: 6 pictures from the file's start, to where the source's pictures end.
TEST_F(FrameSampling, FilesWhosePicturesTheSoundsPrimingMovesAreSampledAsFfmpegSamplesThem) {
  const struct {
    const char* name;
    const char* pictures;  // testsrc2's size and rate
    std::vector<std::string> codecs;
    const char* suffix;
    const char* mime;
  } cases[] = {
      {"a live stream's H.264 and AAC",
       "s=160x120:r=25",
       {"-c:v", "libx264", "-tune", "zerolatency", "-c:a", "aac"},
       "flv",
       "video/x-flv"},
      {"Sorenson H.263 and MP3",
       "s=320x240:r=30",
       {"-c:v", "flv", "-q:v", "5", "-c:a", "libmp3lame"},
       "flv",
       "video/x-flv"},
      {"ultrafast H.264 and AAC",
       "s=320x240:r=30",
       {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"},
       "flv",
       "video/x-flv"},
      {"H.264 and AC-3 in Matroska", "s=160x120:r=25", {"-c:v", "libx264", "-c:a", "ac3"}, "mkv", "video/x-matroska"},
      {"VP9 and MP2 in Matroska",
       "s=160x120:r=25",
       {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "mp2"},
       "mkv",
       "video/x-matroska"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(c.suffix) == "flv" ? std::string("flash video, ") + c.name : c.name;
    const auto& file = orva_test::made_once(key, [&] {
      std::vector<std::string> arguments{"-f", "lavfi", "-i", std::string("testsrc2=") + c.pictures + ":d=6",
                                         "-f", "lavfi", "-i", "sine=d=6"};
      arguments.insert(arguments.end(), c.codecs.begin(), c.codecs.end());
      return orva_test::ffmpeg_output(arguments, c.suffix);
    });
    const Attachment out = sample(Sampler::make(1), video_attachment(file, std::string("stream.") + c.suffix, c.mime));
    expect_sampled_as_ffmpeg(out, file, 1, 0.001, 0.001);
  }
}

// FLV whose pictures are shown seconds after their decoding starts (x264's B-pictures at a picture every 5 s; pictures
// at 0, 1 and 9 s, written with -fps_mode vfr, shown 9 s after it, beside 3 s of MP3 after them in the file):
// flvdemux once moved every picture after the first on by seconds (0.2 fps gave 26 pictures for 20, the picture of
// 0 s until 11 s) and dropped the sound it had not met within 6 s of the pictures' presentation times. Sampled at
// 1 fps, each second shows the picture ffmpeg shows then, counted from the file's earliest time, and the sound stays.
TEST_F(FrameSampling, FlashVideoShownLongAfterItsDecodingKeepsItsTimesAndItsSound) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    double sound_seconds;  // 0: none
  } cases[] = {
      {"a picture every 5 s", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=0.2:d=20"}, 0},
      {"pictures at 0, 1 and 9 s",
       {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=1:d=10", "-f", "lavfi", "-i", "sine=sample_rate=44100:d=3", "-vf",
        "select='eq(n,0)+eq(n,1)+eq(n,9)'", "-fps_mode", "vfr", "-c:a", "libmp3lame"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& flv = orva_test::made_once(std::string("flash video shown late, ") + c.name, [&] {
      std::vector<std::string> arguments = c.arguments;
      arguments.insert(arguments.end(), {"-c:v", "libx264", "-threads", "2", "-g", "10", "-pix_fmt", "yuv420p"});
      return orva_test::ffmpeg_output(arguments, "flv");
    });
    const orva_test::FfmpegPictures source(flv);
    const double origin = orva_test::decoded_stream(flv, "v:0").format_start;
    const Attachment out = sample(Sampler::make(1), video_attachment(flv, "stream.flv", "video/x-flv"));
    const auto shown = source.shown_in(out.data.span());
    ASSERT_FALSE(shown.empty());
    for (const auto& picture : shown) {
      const double at = picture.start - shown.front().start;
      SCOPED_TRACE(fmt::format("at {:.2f} s", at));
      EXPECT_LT(picture.closest.difference, 10);
      // The one on screen then, or one that comes within 0.04 s of it (the sampler takes the nearest, as ffmpeg's
      // fps filter does).
      const std::size_t before = source.shown_at(origin + at - 0.04);
      const std::size_t after = source.shown_at(origin + at + 0.04);
      EXPECT_TRUE(picture.closest.index == before || picture.closest.index == after)
          << "the picture of " << source.start(picture.closest.index) - origin << " s";
    }
    if (c.sound_seconds > 0) EXPECT_NEAR(orva_test::beep_timing(out.data.span()).seconds, c.sound_seconds, 0.05);
  }
}

// A DVB or camera recording in an MPEG transport stream, whose times start well after 0 (1.4 s as ffmpeg writes
// it, an hour in), whose 33-bit clock wraps, which a recorder cut inside a group of pictures (its first
// pictures cannot be decoded; the first that can is shown from the file's start, as ffmpeg shows it), or which
// holds one picture and one clock reference a second (a dashcam's): sampled as ffmpeg samples it, with its sound.
TEST_F(FrameSampling, TransportStreamsAreSampledAsFfmpegSamplesThem) {
  const auto sampler = Sampler::make(2);
  auto cases = orva_test::transport_streams();
  cases.push_back(
      {"an H.264 recording cut inside a group of pictures", orva_test::recorded_transport_stream("mid-gop h264")});
  cases.push_back(
      {"one picture a second from GStreamer's muxer", orva_test::picture_a_second_transport_stream("mpegtsmux")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& ts = c.bytes;
    const Attachment out = sample(sampler, video_attachment(ts, "dvb.ts", "video/mp2t"));
    expect_sampled_as_ffmpeg(out, ts, 2, 0.01, 0.05);
    EXPECT_EQ(media_fixtures::discover(out.data.to_vector()).audio_streams, 1);
    // The sound from its first sample, re-encoded: the two AAC encoders pad their last frame apart by up to
    // two frames of 21 ms.
    const auto sound = orva_test::measure(out.data.span(), "mp4");
    const auto ffmpeg_sound = orva_test::ffmpeg_result(ts, "ts", {"-vf", "fps=2"}, "mp4");
    EXPECT_NEAR(sound.decoded_sound_seconds, ffmpeg_sound.decoded_sound_seconds, 0.05);
  }
}

// A transport stream whose clock jumps is sampled on the one timeline ffmpeg plays it on, in H.264, HEVC and MPEG-2
// (recordings joined by `cat`, the first cut inside a packet or not):
// as many pictures as ffmpeg's sample, each the source's picture at its time, within the limit (a
// signal loss past the first 4 MiB once ran out the 300 s), and sound that lasts as long as the pictures where
// the source's does, its holes silent (MP2, which a sample otherwise copies as it is, encoded anew with the hole
// filled; the MP3 of two recordings 3 s apart once lost its last 3 s). Recordings whose sound runs past their pictures
// are not sampled here: ffmpeg's own sample of them has no hole after the first's pictures, where its copy onto its
// timeline (which the clip and the profile follow) has one.
TEST_F(FrameSampling, ATransportStreamWhoseClockJumpsIsSampledOnTheTimelineFfmpegPlays) {
  struct Case {
    const char* kind;
    bool sound_with_pictures;
  };
  const Case cases[] = {
      {"outage", true},        {"outage hevc", true},        {"outage mpeg2", true},
      {"joined", true},        {"joined hevc", true},        {"joined mpeg2", true},
      {"joined 1 fps", false}, {"joined 1 fps sound", true}, {"joined sound short", false},
      {"apart", true},
      {"joined after cut", true},
  };
  const auto sampler = Sampler::make(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto& ts = orva_test::jumping_transport_stream(c.kind);
    const Attachment out = sample(sampler, video_attachment(ts, "rec.ts", "video/mp2t"));
    expect_sampled_as_ffmpeg(out, ts, 1, 0.01, 0.05);
    // Each sample is the source's picture on screen at its time, or the next one when that starts within a picture's
    // time after it (the sampler takes the picture nearest its time).
    const auto& timeline = orva_test::ffmpeg_timeline(ts);
    const orva_test::FfmpegPictures source(timeline);
    const double origin = orva_test::decoded_stream(timeline, "v:0").format_start;
    const orva_test::FfmpegPictures ours(out.data.span());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(i);
      const double at = origin + ours.start(i);
      const std::size_t shown = source.shown_at(at);
      const std::size_t sampled = source.closest(ours, i).index;
      if (sampled != shown) {
        ASSERT_LT(shown + 1, source.size());
        EXPECT_EQ(sampled, shown + 1);
        EXPECT_LT(source.start(shown + 1) - at, 0.05);
      }
    }
    if (c.sound_with_pictures) {
      EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").sound_seconds,
                  orva_test::video_span(out.data.to_vector()).end, 0.1);
    }
  }
}

// A time-lapse camera's or a slide show's transport stream, one picture every two seconds with its clock reference:
// tsdemux gives no time to what comes before the first reference it can place (a first reference just before the
// clock wraps, as ffmpeg writes one behind 20 s of sound) and drops the time of a picture shown more than a few
// seconds after it is decoded (x264's B-pyramid). Sampled at 1 fps, each picture is the one on screen at its time
// as ffmpeg decodes the source from its start, a picture for every second of its pictures (24 s), with all of its
// sound (ending before, with or after the pictures), in H.264, HEVC and MPEG-2.
TEST_F(FrameSampling, ASlideShowTransportStreamIsSampledPictureForPicture) {
  const auto sampler = Sampler::make(1);
  for (const char* kind :
       {"h264", "h264 aac", "h264 aac shorter", "h264 aac longer", "h264 ac3", "hevc", "hevc aac", "mpeg2 mp2"}) {
    SCOPED_TRACE(kind);
    const auto& ts = orva_test::slide_show_transport_stream(kind);
    const Attachment out = sample(sampler, video_attachment(ts, "slides.ts", "video/mp2t"));
    const orva_test::FfmpegPictures source(ts);
    const orva_test::DecodedStream decoded = orva_test::decoded_stream(ts, "v:0");
    const double origin = decoded.format_start;
    const auto shown = source.shown_in(out.data.span());
    // A picture a second up to where the last one ends (MPEG-2's, one frame of 23.976 a second, at 21.4 s).
    ASSERT_FALSE(decoded.frames.empty());
    ASSERT_TRUE(decoded.frames.back().end.has_value());
    EXPECT_NEAR(static_cast<double>(shown.size()), *decoded.frames.back().end - origin, 1.0);
    for (const auto& picture : shown) {
      SCOPED_TRACE(picture.start);
      EXPECT_EQ(picture.closest.index, source.shown_at(origin + picture.start));
      EXPECT_LT(picture.closest.difference, 8.0);
    }
    EXPECT_NEAR(orva_test::measure(out.data.span(), "mp4").decoded_sound_seconds,
                orva_test::measure(ts, "ts").decoded_sound_seconds, 0.05);
  }
}

// Every sample is 8-bit 4:2:0 at an even size, the H.264 every player plays, whatever the source holds: a
// browser tab's 853x480 capture loses its last column (x264enc refuses an odd width), and 10-bit, 4:2:2 and
// 4:4:4 sources give the profile an 8-bit 4:2:0 source gives.
TEST_F(FrameSampling, EverySampleIsEightBitFourTwoZeroAtAnEvenSize) {
  const auto sampler = Sampler::make(5);
  const auto plain = orva_test::measure(sample(sampler, video_attachment(h264_aac_clip())).data.span(), "mp4");
  ASSERT_EQ(plain.pixel_format, "yuv420p");
  for (const auto& source : orva_test::player_unfriendly_sources()) {
    orva_test::expect_every_player_plays(
        orva_test::measure(sample(sampler, video_attachment(source.bytes, source.name, source.mime)).data.span(),
                           "mp4"),
        plain, source);
  }
}

TEST_F(FrameSampling, ListsPassSmallVideosThroughAndNameEveryResult) {
  const auto sampler = Sampler::make(nullptr, Json{{"min_size_mb", 1}});
  Attachment unnamed = video_attachment(large_video(), std::nullopt);
  unnamed.metadata = nullptr;  // absent metadata counts as an empty mapping
  const Attachment small = video_attachment(h264_aac_clip());
  const orva_core::testing::LogCapture logs;
  const MediaValue out = run(
      sampler->process(MediaValue(std::vector<MediaValue>{video_attachment(large_video(), "noise"), small, unnamed})));
  const auto& list = out.as_list();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[1].as_attachment(), small);  // the same input, untouched
  EXPECT_EQ(list[0].as_attachment().filename, "1fps_noise.mp4");
  EXPECT_EQ(list[2].as_attachment().filename, "1fps_video.mp4");
  EXPECT_EQ(list[2].as_attachment().metadata, (Json{{"fps", 1}, {"status", "downsampled"}}));
  EXPECT_TRUE(logs.contains("Video is under 1 MB, skipping processing."));

  // The threshold in bytes, and the MIME test that comes before it.
  struct Case {
    std::int64_t min_size_mb;
    std::size_t size;
    bool skipped;
  };
  for (const auto& c : {Case{1, 1048576, false}, Case{1, 1048575, true}, Case{0, 0, false}, Case{-5, 0, false},
                        Case{9223372036854775807LL, 1048576, true}}) {
    SCOPED_TRACE(std::to_string(c.min_size_mb) + " MB, " + std::to_string(c.size) + " bytes");
    sampler->sampling_config().min_size_mb = c.min_size_mb;
    Attachment a;
    a.data = orva_inference::SharedBytes(media_fixtures::Bytes(c.size));
    a.mime_type = "video/mp4";
    EXPECT_EQ(sampler->_should_skip_processing(a), c.skipped);
  }
  // An empty MIME type passes the toolkit's check (an absent one does not) and is refused here.
  const auto e = expect_throw<MediaInputInvalidError>(
      [&] { (void)sample(sampler, video_attachment(h264_aac_clip(), "a.mp4", "")); });
  EXPECT_EQ(e.message(),
            "No media could be loaded from the supplied input. Provide a video attachment with a video MIME type "
            "such as video/mp4.");
  EXPECT_EQ(e.debug_info["stage"], "validate");
}

// ---- failures ----

std::string task_of(const MultimodalError& e) {
  return e.message().substr(0, e.message().find(" operation"));
}

TEST_F(FrameSampling, UndecodableInputBecomesOneFrameSamplingFailure) {
  const auto sampler = Sampler::make();
  const media_fixtures::Bytes truncated(h264_aac_clip().begin(),
                                        h264_aac_clip().begin() + static_cast<long>(h264_aac_clip().size() / 3));
  media_fixtures::Bytes random(20000);
  std::uint32_t x = 12345;
  for (auto& b : random) b = static_cast<std::uint8_t>((x = x * 1664525U + 1013904223U) >> 24U);
  const media_fixtures::Bytes empty;
  for (const auto* bytes : std::initializer_list<const media_fixtures::Bytes*>{&truncated, &random, &empty}) {
    const auto e = expect_throw<MediaOperationFailedError>([&] { (void)sample(sampler, video_attachment(*bytes)); });
    EXPECT_EQ(e.message(),
              "The frame sampling operation failed: the video could not be processed. Check the media input and "
              "processing options, then try again.");
    EXPECT_EQ(e.debug_info["stage"], "process");
    EXPECT_EQ(e.debug_info["error_type"], "runtime_error");
    ASSERT_TRUE(e.cause());
    EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
  }
}

// A failure from outside the error taxonomy keeps the generic reason and names its cause, GStreamer's message or
// a pipeline that made no progress before it prerolled (an encoder that swallows every picture), in a warning
// and in the error's diagnostics. Only the pipeline that holds its pictures has the short stall limit: under
// the default one, a busy machine cannot pass for a stall before the failing element fails.
TEST_F(FrameSampling, FailuresFromOutsideTheTaxonomyNameTheirCause) {
  struct Case {
    const char* encoder;
    std::string cause;
    bool quick_stall_limit;
  };
  for (const Case& c :
       {Case{"orvaerror", "GStreamer pipeline failed: test element failure", false},
        Case{"orvahold", "GStreamer pipeline did not preroll: it made no progress for 0.5 seconds.", true}}) {
    SCOPED_TRACE(c.encoder);
    std::optional<orva_core::testing::ScopedStallLimit> quick;
    if (c.quick_stall_limit) quick.emplace(GST_SECOND / 2);
    const std::vector<FormatRow> rows{{c.encoder, "mp4mux", "mp4", "video/mp4"}};
    const auto sampler = Sampler::make(nullptr, Json{{"video_encoder", c.encoder}}, {.video_rows = rows});
    const orva_core::testing::LogCapture logs;
    const auto e =
        expect_throw<MediaOperationFailedError>([&] { (void)sample(sampler, video_attachment(silent_clip())); });
    EXPECT_EQ(e.message(),
              "The frame sampling operation failed: the video could not be processed. Check the media input and "
              "processing options, then try again.");
    const std::string recorded = e.debug_info.value("original_message", "");
    EXPECT_TRUE(recorded.starts_with(c.cause)) << recorded;
    bool warned = false;
    for (const auto& record : logs.records()) {
      warned = warned || (record.level == orva_core::LogLevel::warning &&
                          record.message.starts_with("The frame sampling operation failed (runtime_error: " + c.cause));
    }
    EXPECT_TRUE(warned) << logs.text();
  }
}

TEST_F(FrameSampling, InputsRefusedBeforeAnyPipeline) {
  const auto sampler = Sampler::make();
  const orva_core::testing::LogCapture logs;
  // Frames too large to decode, declared by the container's headers.
  const auto avi = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48,framerate=5/1 ! jpegenc ! avimux ! "
      "filesink location={out}",
      ".avi");
  const auto bomb = expect_throw<MediaInputInvalidError>([&] {
    (void)sample(sampler,
                 video_attachment(media_fixtures::with_declared_frame_size(avi, 16000), "bomb.avi", "video/x-msvideo"));
  });
  EXPECT_NE(bomb.message().find("Provide a video whose frames hold at most 89478485 pixels."), std::string::npos);
  EXPECT_FALSE(logs.contains("Processing pad with caps"));
  // Metadata that is no mapping cannot be merged: refused before any file is written.
  auto listed = video_attachment(h264_aac_clip());
  listed.metadata = Json::array({1});
  const auto e = expect_throw<MediaInputInvalidError>([&] { (void)sample(sampler, listed); });
  EXPECT_EQ(e.debug_info["stage"], "validate");
}

TEST_F(FrameSampling, PipelineErrorAndMissingOutputAreTypedAndCleanedUp) {
  // A test encoder that posts an ERROR when its first buffer arrives.
  const std::vector<FormatRow> rows{{"orvaerror", "mp4mux", "mp4", "video/mp4"}};
  const auto failing = Sampler::make(nullptr, Json{{"video_encoder", "orvaerror"}}, {.video_rows = rows});
  const auto e =
      expect_throw<MediaOperationFailedError>([&] { (void)sample(failing, video_attachment(silent_clip())); });
  EXPECT_EQ(task_of(e), "The frame sampling");
  EXPECT_EQ(e.debug_info["error_type"], "runtime_error");
  try {
    std::rethrow_exception(e.cause());
  } catch (const std::runtime_error& cause) {
    EXPECT_EQ(std::string(cause.what()).rfind("GStreamer pipeline failed: ", 0), 0U) << cause.what();
  }

  const auto losing = Sampler::make(nullptr, {}, {.lose_output = true});
  const auto missing =
      expect_throw<MediaResultOperationError>([&] { (void)sample(losing, video_attachment(silent_clip())); });
  EXPECT_EQ(missing.message(),
            "The frame sampling result is missing or has an unexpected format. Check that the selected video "
            "encoder is available and can write the video, or pin a different video_encoder in the processor "
            "config.");
  EXPECT_EQ(missing.debug_info["stage"], "result");
}

// A 720p camera sampled at 1 fps: below 25 pictures a second the ceiling stays that of 25 (2 Mbit/s at 720p), so
// each picture, most of it new, is as close to the source's as in ffmpeg's sample at x264's constant quality (a
// 25th of the ceiling smeared them, 20 to 30 times as far). Sampled at 25 fps, a grainy one stays under the ceiling
// (and the encoder's buffer of a second of it, with a hundredth for the boxes), where its constant quality alone
// costs 20 to 30 Mbit/s.
TEST_F(FrameSampling, ASampleKeepsItsPicturesQualityUnderTheCeilingOfItsPictureSize) {
  const auto& clean = orva_test::camera_720p_mp4(false);
  const Attachment sampled = sample(Sampler::make(1), video_attachment(clean));
  const orva_test::FfmpegPictures source(clean);
  const orva_test::FfmpegPictures ours(sampled.data.span());
  const orva_test::FfmpegPictures theirs(orva_test::ffmpeg_output(
      {"-i", "{in}", "-vf", "fps=1", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "23"},
      "mp4", clean));
  ASSERT_EQ(ours.size(), 3U);
  ASSERT_EQ(theirs.size(), 3U);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    const auto closest = source.closest(ours, i);
    EXPECT_EQ(closest.index, source.shown_at(static_cast<double>(i)));
    EXPECT_LE(closest.difference, source.closest(theirs, i).difference * 1.1);
  }

  const Attachment grainy = sample(Sampler::make(25), video_attachment(orva_test::camera_720p_mp4(true)));
  EXPECT_EQ(orva_test::measure(grainy.data.span(), "mp4").pictures, 75);
  EXPECT_LE(grainy.data.size(), 2'000'000 / 8 * (3 + 1) * 101 / 100);
}

// Slides sampled at 1 fps: one key picture opens the 30 s sample and every later picture refers back, as in x264's
// and ffmpeg's own samples, whose key pictures come up to 250 pictures apart. Ten seconds apart, at 1 fps every tenth
// picture, each slide was coded whole again every ten seconds, which doubled the pictures' share of an hour's sample.
TEST_F(FrameSampling, ASlowSampleSpacesItsKeyPicturesAsX264Does) {
  const Attachment sampled = sample(Sampler::make(1), video_attachment(orva_test::low_rate_mp4("1")));
  EXPECT_EQ(orva_test::measure(sampled.data.span(), "mp4").pictures, 30);
  EXPECT_EQ(orva_test::key_packet_count(sampled.data.span(), "v:0"), 1);
}

// A second of pictures, then one more after a gap of 48,000 s (a night of a paused recorder): sampled whole at
// 1 fps the video lasts past the 47,722 s an MP4 track's 32-bit length states at 90 kHz, so the track gets coarser
// units and the sample plays to its end, its last picture from where the source shows it.
TEST_F(FrameSampling, ASampleLongerThanThirteenHoursPlaysToItsEnd) {
  const Attachment out =
      sample(Sampler::make(1), video_attachment(orva_test::long_gap_mkv("pictures"), "gap.mkv", "video/x-matroska"));
  const auto measured = orva_test::measure(out.data.span(), "mp4");
  EXPECT_EQ(measured.pictures, 48001);
  EXPECT_NEAR(measured.video_seconds, 48001, 0.01);
}

TEST_F(FrameSampling, RunPastItsLimitTimesOutAndCleansUp) {
  // Half an hour at one frame per second, asked for at 60: far more frames to encode than a second allows.
  const auto long_video = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=1800 ! video/x-raw,width=64,height=48,framerate=1/1 ! x264enc "
      "speed-preset=ultrafast ! mp4mux ! filesink location={out}",
      ".mp4");
  const auto sampler = Sampler::make(60, Json{{"timeout", 1}});
  const auto e = expect_throw<MediaOperationTimeoutError>([&] { (void)sample(sampler, video_attachment(long_video)); });
  EXPECT_EQ(e.message(),
            "The frame sampling operation failed due to timeout: the video was not processed within the 1-second "
            "limit. Use a shorter video or increase timeout in the processor config.");
  EXPECT_EQ(e.debug_info["stage"], "process");
}

}  // namespace
