// Audio extraction end to end: generated videos in, audio attachments out, decoded back with GstDiscoverer;
// the family's input checks, encoder choice, per-call settings, the track check and every failure of the
// flow with its clean-up.
#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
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
#include "support/media/resized_recording.hpp"

namespace {

namespace fs = std::filesystem;
using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor;
using namespace orva_multimodal::exceptions;

// Opens the protected steps for the tests that call them directly.
class Extractor : public GstAudioExtractionProcessor {
 public:
  explicit Extractor(ConfigArg config) : GstAudioExtractionProcessor(std::move(config)) {}
  static std::shared_ptr<Extractor> make(ConfigArg config = {}) {
    return MediaToolkit::create<Extractor>(std::move(config));
  }
  using GstAudioExtractionProcessor::_build_audio_attachment;
  using GstAudioExtractionProcessor::_has_audio_track;
  using GstAudioExtractionProcessor::_has_audio_track_via_probe;
  using GstAudioExtractionProcessor::_resolve_process_config;
  using GstAudioExtractionProcessor::_should_skip_processing;
};

using orva_test::GstProcessorTest;

class AudioExtraction : public GstProcessorTest {
 protected:
  void SetUp() override {
    GstProcessorTest::SetUp();
    for (const char* name : {"GstAudioExtractionProcessor", "Extractor"}) {
      orva_core::LoggerManager().get_logger(name)->set_level(orva_core::LogLevel::debug);
    }
  }

  Attachment extract(const std::shared_ptr<MediaToolkit>& processor, const Attachment& input, Kwargs options = {}) {
    return run(processor->process(input, std::move(options))).as_attachment();
  }
};

using orva_test::expect_throw;
using orva_test::h264_aac_clip;
using orva_test::silent_clip;
using orva_test::video_attachment;

// The per-call record of another processor family.
class OtherProcessConfig final : public orva_multimodal::media_toolkit::processor::backends::ProcessorProcessConfig {
 public:
  [[nodiscard]] std::string_view class_name() const noexcept override { return "GstFrameSamplingProcessConfig"; }
};

std::string stage_of(const MultimodalError& e) {
  return e.debug_info.value("stage", "");
}

// An extracted MP3 is as long as its sound: GStreamer, as ffmpeg, takes the encoder's delay and padding off
// as the LAME tag states them. A fixture's sound may end a little before its nominal length (AAC written by
// voaacenc loses its short last frame: 0.975 s of 1 s).
void expect_mp3_seconds(const media_fixtures::Discovered& found, double seconds) {
  ASSERT_GT(found.sample_rate, 0);
  EXPECT_NEAR(found.seconds, seconds, 0.03);
}

bool has_xing_header(const Attachment& mp3) {
  static constexpr std::string_view kTag = "Xing";
  const auto* begin = reinterpret_cast<const char*>(mp3.data.data());
  return std::string_view(begin, std::min<std::size_t>(mp3.data.size(), 8192)).find(kTag) != std::string_view::npos;
}

TEST_F(AudioExtraction, EachOutputFormatFromAnH264AacVideo) {
  struct Case {
    const char* format;
    const char* encoder;
    const char* extension;
    const char* mime;
  };
  for (const Case& c : {Case{"mp3", "lamemp3enc", "mp3", "audio/mpeg"}, Case{"wav", "wavenc", "wav", "audio/x-wav"},
                        Case{"m4a", "voaacenc", "m4a", "audio/mp4"}}) {
    SCOPED_TRACE(c.format);
    auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", c.format}});
    ASSERT_EQ(processor->audio_encoder_info()->encoder, c.encoder);
    auto source = video_attachment(h264_aac_clip(), "interview.mp4");
    source.metadata = Json{{"status", "uploaded"}, {"lang", "id"}};
    const Attachment out = extract(processor, source);
    EXPECT_EQ(out.filename, std::string("audio_interview.") + c.extension);
    EXPECT_EQ(out.extension, c.extension);
    // An AAC-only MP4 sniffs as "video/mp4": the result still says it is audio.
    ASSERT_TRUE(out.mime_type);
    EXPECT_EQ(out.mime_type->rfind("audio/", 0), 0U) << *out.mime_type;
    EXPECT_EQ(out.metadata, (Json{{"status", "audio_extracted"},
                                  {"lang", "id"},
                                  {"source_video", "interview.mp4"},
                                  {"audio_encoder", c.encoder}}));
    EXPECT_EQ(source.metadata["status"], "uploaded");
    const auto found = media_fixtures::discover(out.data);
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.audio_streams, 1);
    EXPECT_EQ(found.video_streams, 0);
    EXPECT_EQ(found.sample_rate, 44100);
    if (c.extension == std::string_view("mp3")) {
      // Variable bit rate: only the Xing header's frame count gives the length without reading every frame.
      EXPECT_TRUE(has_xing_header(out));
      expect_mp3_seconds(found, 2.0);
    } else {
      EXPECT_NEAR(found.seconds, 2.0, 0.1);
    }
    EXPECT_EQ(found.channels, 2);
  }
}

// Extracted sound plays from its first sample at its place and as long as the source's, as ffmpeg plays both
// and as GStreamer reads it back (extracted anew as WAV), a transport stream whose pictures start after its
// sound included (its first sound packet before its first clock reference), and FLV, whose demuxer starts its
// streams at the first picture shown, after the sound's priming (AAC and MP3 once 23-25 ms early, their priming
// dropped): MP3's delay and padding are in its LAME tag, M4A's in its edit list (voaacenc's 1600 samples of priming
// once undeclared: 33 ms late). ffmpeg plays the whole last frame of the AAC it is given, as it does the source's.
TEST_F(AudioExtraction, TheSoundKeepsItsPlaceAndLengthInEveryFormat) {
  struct Case {
    const char* format;
    double place;
    double length;
  };
  const auto wav = GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}});
  const std::pair<const char*, const char*> sources[] = {{"opus.webm", "video/webm"},     {"aac.mp4", "video/mp4"},
                                                         {"lead.ts", "video/MP2T"},       {"aac.m2ts", "video/MP2T"},
                                                         {"mp2.m2ts", "video/MP2T"},      {"opus.ts", "video/MP2T"},
                                                         {"opus-slide.ts", "video/MP2T"}, {"opus.m2ts", "video/MP2T"},
                                                         {"aac.flv", "video/x-flv"},      {"mp3.flv", "video/x-flv"}};
  for (const auto& [name, mime] : sources) {
    const auto& source = orva_test::beep_video(name);
    const orva_test::BeepTiming original = orva_test::beep_timing(source);
    for (const Case& c : {Case{"mp3", 0.003, 0.04}, Case{"wav", 0.003, 0.04}, Case{"m4a", 0.003, 0.02}}) {
      SCOPED_TRACE(fmt::format("{} to {}", name, c.format));
      const auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", c.format}});
      const Attachment out = extract(processor, video_attachment(source, name, mime));
      const orva_test::BeepTiming ours = orva_test::beep_timing(out.data.span());
      EXPECT_NEAR(ours.onset, original.start + original.onset, c.place);
      EXPECT_NEAR(ours.seconds, original.start + original.seconds, c.length);
      const media_fixtures::Bytes written(out.data.span().begin(), out.data.span().end());
      const orva_test::BeepTiming read_back = orva_test::beep_timing(
          extract(wav, video_attachment(written, std::string("ours.") + c.format, out.mime_type.value_or("audio/mpeg")))
              .data.span());
      EXPECT_NEAR(read_back.onset, original.start + original.onset, c.place);
      EXPECT_NEAR(read_back.seconds, original.start + original.seconds, c.length);
    }
  }
}

// Files as users have them: an edit list that starts the tracks late in their media (a cut kept without
// re-encoding), video that starts after the sound, seconds of sound between two pictures, a transport stream
// cut inside a group of pictures whose sound starts a third of a second before its first whole picture, one of
// one picture and one clock reference a second, one of a picture every two seconds whose sound is packed 20 s ahead
// of its first picture, and an FLV whose pictures are shown 9 s after their decoding starts, its sound after them in
// the file (flvdemux once gave up on the sound 6 s into the pictures' presentation times: "no readable audio
// track"). The sound extracted lasts as long as ffmpeg's, from the file's start where it starts late (as ffmpeg
// writes it when told to keep the file's clock).
const media_fixtures::Bytes& held_flv() {
  return orva_test::made_once("extraction held flv", [] {
    return orva_test::ffmpeg_output({"-f",        "lavfi",
                                     "-i",        "testsrc2=s=160x120:r=1:d=10",
                                     "-f",        "lavfi",
                                     "-i",        "sine=sample_rate=44100:d=3",
                                     "-vf",       "select='eq(n,0)+eq(n,1)+eq(n,9)'",
                                     "-fps_mode", "vfr",
                                     "-c:v",      "libx264",
                                     "-threads",  "2",
                                     "-g",        "10",
                                     "-pix_fmt",  "yuv420p",
                                     "-c:a",      "libmp3lame"},
                                    "flv");
  });
}

TEST_F(AudioExtraction, SoundOfCutLateAndSlowVideosLastsAsFfmpegs) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    const char* suffix;
    const char* mime;
    bool from_file_start = false;
  };
  const Case cases[] = {
      {"edit list, H.264 in MP4", orva_test::edit_list_mp4(), "mp4", "video/mp4"},
      {"edit list, HEVC in QuickTime", orva_test::edit_list_mov(), "mov", "video/quicktime"},
      {"video 2 s after the sound", orva_test::late_video_mkv(), "mkv", "video/x-matroska"},
      {"sound 2 s after the video", orva_test::late_sound_mkv(), "mkv", "video/x-matroska", true},
      {"1 fps", orva_test::low_rate_mp4("1"), "mp4", "video/mp4"},
      {"0.5 fps", orva_test::low_rate_mp4("0.5"), "mp4", "video/mp4"},
      {"0.2 fps", orva_test::low_rate_mp4("0.2"), "mp4", "video/mp4"},
      {"H.264 transport stream cut inside a group of pictures", orva_test::recorded_transport_stream("mid-gop h264"),
       "ts", "video/mp2t"},
      {"transport stream of one picture a second", orva_test::picture_a_second_transport_stream("ffmpeg aac"), "ts",
       "video/mp2t"},
      {"transport stream of a picture every two seconds", orva_test::slide_show_transport_stream("h264 aac"), "ts",
       "video/mp2t"},
      {"the same, its sound ending first", orva_test::slide_show_transport_stream("h264 aac shorter"), "ts",
       "video/mp2t"},
      {"the same, its sound running on", orva_test::slide_show_transport_stream("h264 aac longer"), "ts", "video/mp2t"},
      {"the same in AC-3", orva_test::slide_show_transport_stream("h264 ac3"), "ts", "video/mp2t"},
      {"the same in HEVC", orva_test::slide_show_transport_stream("hevc aac"), "ts", "video/mp2t"},
      {"the same in MPEG-2 with MP2", orva_test::slide_show_transport_stream("mpeg2 mp2"), "ts", "video/mp2t"},
      {"the same with Opus", orva_test::slide_show_transport_stream("h264 opus"), "ts", "video/mp2t"},
      {"FLV of pictures at 0, 1 and 9 s, shown 9 s after their decoding starts", held_flv(), "flv", "video/x-flv"},
  };
  auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment out = extract(processor, video_attachment(c.bytes, std::string("input.") + c.suffix, c.mime));
    const auto ours = orva_test::measure(out.data.span(), "wav");
    std::vector<std::string> options{"-vn"};
    if (c.from_file_start) options.insert(options.end(), {"-af", "aresample=async=1:first_pts=0"});
    const auto theirs = orva_test::ffmpeg_result(c.bytes, c.suffix, options, "wav");
    EXPECT_NEAR(ours.sound_seconds, theirs.sound_seconds, 0.03);
    EXPECT_EQ(ours.channels, theirs.channels);
  }
}

// Sound that starts 3 s after the pictures (an MP4 or QuickTime edit list's empty edit, a Matroska track's first
// block, a transport stream's first sound packet) keeps the file's clock in every format: silence up to its first
// sample, its beep where ffmpeg plays it from the file's start, so that a transcript's times line up with the
// pictures (it started at the first sample, 3 s early). MPEG audio among them: its parser once made up caps from
// the demuxer's gap before the first frame, which its decoder then refused, and the file could not be read.
TEST_F(AudioExtraction, SoundThatStartsLateKeepsTheFilesClock) {
  struct Case {
    const char* container;
    const char* codec;
    const char* mime;
  };
  const Case cases[] = {
      {"mp4", "aac", "video/mp4"},        {"mp4", "mp2", "video/mp4"},        {"mov", "libmp3lame", "video/quicktime"},
      {"mkv", "mp2", "video/x-matroska"}, {"mkv", "ac3", "video/x-matroska"}, {"webm", "libopus", "video/webm"},
      {"ts", "aac", "video/MP2T"},        {"m2ts", "mp2", "video/MP2T"},
  };
  for (const Case& c : cases) {
    const auto& source = orva_test::late_sound_video(c.container, c.codec, 3);
    const orva_test::BeepTiming theirs = orva_test::beep_timing(source);
    ASSERT_NEAR(theirs.start + theirs.onset, 4.0, 0.05) << c.container << " " << c.codec;
    for (const char* format : {"mp3", "wav", "m4a"}) {
      SCOPED_TRACE(fmt::format("{} {} to {}", c.container, c.codec, format));
      const auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", format}});
      const Attachment out = extract(processor, video_attachment(source, std::string("late.") + c.container, c.mime));
      const orva_test::BeepTiming ours = orva_test::beep_timing(out.data.span());
      EXPECT_NEAR(ours.onset, theirs.start + theirs.onset, 0.01);
      EXPECT_NEAR(ours.seconds, theirs.start + theirs.seconds, 0.05);
    }
  }
}

// Sound that starts more than an hour into its file is extracted from its first sample, with a warning: the lead
// is not written out as an hour and more of silence.
TEST_F(AudioExtraction, SoundThatStartsHoursLateIsExtractedFromItsFirstSample) {
  const auto& source = orva_test::late_sound_video("mkv", "aac", 3700);
  const auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}});
  const orva_core::testing::LogCapture logs;
  const Attachment out = extract(processor, video_attachment(source, "late.mkv", "video/x-matroska"));
  const orva_test::BeepTiming ours = orva_test::beep_timing(out.data.span());
  EXPECT_NEAR(ours.onset, 1.0, 0.03);
  EXPECT_NEAR(ours.seconds, 3.0, 0.05);
  EXPECT_TRUE(
      logs.contains("The sound starts 3700.0 s after the file does, later than the 3600.0 s of silence put "
                    "before it at most; it is extracted from its first sample."));
}

// The sound of a transport stream whose clock jumps keeps the file's one timeline in every format, a hole as
// silence: a capture's signal loss past the first 4 MiB (under H.264, HEVC and MPEG-2), recordings joined by `cat`
// (the first cut inside a packet or not) and two recordings 3 s apart last as long as ffmpeg plays the file (MP3 and WAV once closed the hole, M4A kept
// it, so a transcript of the MP3 ran early against the video after it). Where the first recording's sound runs on
// past its pictures (AAC, MP2, AC-3), or its pictures come one a second, the second's sound follows where the
// first's last packet's frames end, as ffmpeg plays it, without a hole (it came up to 0.28 s late, after silence;
// AC-3 in 192-byte packets, whose extended stream id the clock once did not take for sound, lost 2 s).
TEST_F(AudioExtraction, TheSoundOfATransportStreamWhoseClockJumpsKeepsItsTimeline) {
  struct Case {
    const char* kind;
    bool sound_on;  // its sound lasts as long as its pictures and runs on from one recording to the next
  };
  const Case cases[] = {{"outage", false},
                        {"outage hevc", false},
                        {"outage mpeg2", false},
                        {"joined", false},
                        {"joined after cut", false},
                        {"apart", false},
                        {"joined sound long", true},
                        {"joined sound long mpeg2", true},
                        {"joined sound long ac3", true},
                        {"joined sound long opus", true},
                        {"joined sound long ac3 m2ts", true},
                        {"outage ac3 m2ts", false},
                        {"joined 1 fps sound", true}};
  for (const Case& c : cases) {
    const auto& ts = orva_test::jumping_transport_stream(c.kind);
    const auto timeline = orva_test::measure(orva_test::ffmpeg_timeline(ts), "ts");
    const double seconds = c.sound_on ? timeline.decoded_sound_seconds : timeline.video_seconds;
    for (const char* format : {"mp3", "wav", "m4a"}) {
      SCOPED_TRACE(std::string(c.kind) + " to " + format);
      auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", format}});
      const Attachment out = extract(processor, video_attachment(ts, "rec.ts", "video/mp2t"));
      // Sound that runs on from one recording to the next follows it to the frame (Opus once 80 ms late: the first
      // recording's last PES, of one packet, taken for as long as the five before it).
      EXPECT_NEAR(orva_test::measure(out.data.span(), format).decoded_sound_seconds, seconds, c.sound_on ? 0.02 : 0.1);
    }
  }
}

// 5.1 sound keeps the channels the output can hold, as ffmpeg writes them: WAV and M4A all six (voaacenc
// takes two, so avenc_aac writes them), MP3 a stereo mix, each as long as ffmpeg's; WAV names their layout
// as ffmpeg's does (AAC; AC-3 as GStreamer's decoder lays it). 7.1 keeps its eight in WAV, and is mixed down
// to 5.1 in M4A (avenc_aac takes up to six, where ffmpeg's encoder writes eight). A forced channel count and
// a pinned encoder win.
TEST_F(AudioExtraction, SurroundSoundKeepsTheChannelsTheFormatHolds) {
  struct Case {
    const char* codec;  // "aac", "ac3": 5.1; "aac 7.1"
    Json config;
    Kwargs options;
    int channels;
    bool as_ffmpeg;  // ffmpeg writes the same count, layout and length
  };
  const Json m4a{{"output_format", "m4a"}};
  const Case cases[] = {
      {"aac 7.1", {{"output_format", "wav"}}, {}, 8, true},
      {"aac 7.1", m4a, {}, 6, false},
      {"aac 7.1", {{"output_format", "mp3"}}, {}, 2, true},
      {"aac", {{"output_format", "mp3"}}, {}, 2, true},
      {"aac", {{"output_format", "wav"}}, {}, 6, true},
      {"aac", m4a, {}, 6, true},
      {"ac3", {{"output_format", "mp3"}}, {}, 2, true},
      {"ac3", {{"output_format", "wav"}}, {}, 6, true},
      {"ac3", m4a, {}, 6, true},
      {"ac3", {{"output_format", "wav"}}, {{"process_config", {{"channels", 1}}}}, 1, false},
      {"aac", m4a, {{"process_config", {{"channels", 2}}}}, 2, false},
      {"ac3", m4a, {{"process_config", {{"channels", 6}}}}, 6, false},
      {"aac", {{"output_format", "m4a"}, {"audio_encoder", "voaacenc"}}, {}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.config.dump() + " " + Kwargs(c.options).to_json().dump());
    const std::string format = c.config["output_format"];
    auto processor = GstAudioExtractionProcessor::create(c.config);
    const std::string codec = c.codec;
    const auto& source = codec == "aac 7.1" ? orva_test::surround71_mp4() : orva_test::surround_mp4(codec);
    const Attachment out = extract(processor, video_attachment(source, "surround.mp4"), c.options);
    const auto ours = orva_test::measure(out.data.span(), format);
    EXPECT_EQ(ours.channels, c.channels);
    if (c.channels == 6) EXPECT_EQ(ours.channel_layout.rfind("5.1", 0), 0U) << ours.channel_layout;
    if (!c.as_ffmpeg) continue;
    const auto theirs = orva_test::ffmpeg_result(source, "mp4", {"-vn"}, format);
    EXPECT_EQ(ours.channels, theirs.channels);
    // GStreamer's AC-3 decoder lays 5.1 on rear speakers where ffmpeg's lays it on side ones: the layout
    // is the decoder's.
    if (codec != "ac3") EXPECT_EQ(ours.channel_layout, theirs.channel_layout);
    EXPECT_NEAR(ours.sound_seconds, theirs.sound_seconds, 0.03);
  }
}

// A second of sound whose last part comes after a gap of 90,000 s: extracted to M4A it lasts past the 89,478 s an
// MP4 track's 32-bit length states at 48 kHz. The writer wraps that length, and a player would stop after 523 s;
// the extractor refuses the sound rather than hand that prefix back.
TEST_F(AudioExtraction, SoundLongerThanItsHeaderCanStateIsRefused) {
  const auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", "m4a"}});
  const auto e = expect_throw<MediaOperationFailedError>([&] {
    (void)extract(processor, video_attachment(orva_test::long_gap_mkv("sound"), "gap.mkv", "video/x-matroska"));
  });
  EXPECT_EQ(e.message(),
            "The audio extraction operation failed: the extracted audio would last 90001s, longer than the 89478s "
            "its M4A header can state, so players would show only its first 523s. Cut the media into parts shorter "
            "than 24 hours (long gaps in its sound count too), then retry.");
  EXPECT_EQ(stage_of(e), "result");
}

// Mono AAC at 8 kHz ends with its last frame, as ffmpeg's extraction does.
TEST_F(AudioExtraction, NarrowbandAacKeepsItsLastFrame) {
  const auto& source = orva_test::narrowband_aac_mp4();
  const double theirs = orva_test::ffmpeg_result(source, "mp4", {"-vn"}, "wav").sound_seconds;
  for (const char* format : {"wav", "m4a"}) {
    SCOPED_TRACE(format);
    auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", format}});
    const Attachment out = extract(processor, video_attachment(source, "call.mp4"));
    EXPECT_NEAR(orva_test::measure(out.data.span(), format).sound_seconds, theirs, 0.03);
  }
}

// A meeting recording whose shared screen changes size 4 s in (two sample descriptions in its picture track)
// gives each format the whole of its sound with times that only go forward, as long as ffmpeg's extraction
// within one frame of the output's encoder.
TEST_F(AudioExtraction, RecordingWhosePictureSizeChangesKeepsItsSoundInOrder) {
  struct Case {
    const char* format;
    int frame;  // samples in one frame of the output's encoder
  };
  const auto& source = orva_test::resized_recording();
  for (const Case& c : {Case{"m4a", 1024}, Case{"mp3", 1152}, Case{"wav", 1024}}) {
    SCOPED_TRACE(c.format);
    auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", c.format}});
    const Attachment out = extract(processor, video_attachment(source, "meeting.mp4"));
    const auto times = orva_test::packet_decoding_times(out.data.span(), "a:0");
    ASSERT_FALSE(times.empty());
    const auto back = std::adjacent_find(times.begin(), times.end(), std::greater_equal<>());
    EXPECT_EQ(back, times.end()) << "the time steps back at " << *back << " s";
    const auto ours = orva_test::measure(out.data.span(), c.format);
    const auto theirs = orva_test::ffmpeg_result(source, "mp4", {"-vn"}, c.format);
    ASSERT_GT(ours.sample_rate, 0);
    EXPECT_NEAR(ours.decoded_sound_seconds, theirs.decoded_sound_seconds,
                static_cast<double>(c.frame) / ours.sample_rate)
        << "ffmpeg's extraction plays " << theirs.decoded_sound_seconds << " s";
  }
}

// An MP3 carries LAME's delay and the padding after the sound, so ffmpeg plays it as long as the source, as
// it plays its own MP3 of it: at 8 kHz (MPEG-2.5), 16 kHz (MPEG-2) and 44.1 kHz (MPEG-1), mono and stereo,
// with lengths that are no whole number of frames, and at a rate the caller forces.
TEST_F(AudioExtraction, Mp3PlaysAsLongAsTheSource) {
  struct Case {
    int rate;
    int channels;
    const char* length;
    std::optional<int> forced_rate;
  };
  auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", "mp3"}});
  for (const Case& c : {Case{8000, 1, "6", {}}, Case{16000, 2, "6", {}}, Case{44100, 1, "6", {}},
                        Case{44100, 2, "5.3", {}}, Case{44100, 2, "5.3", 16000}}) {
    const std::string rate = std::to_string(c.rate);
    const std::string seconds = c.length;
    const double length = std::stod(seconds);
    SCOPED_TRACE(rate + " Hz, " + std::to_string(c.channels) + " channels, " + seconds + " s" +
                 (c.forced_rate ? ", forced to " + std::to_string(*c.forced_rate) + " Hz" : ""));
    // A camera's file: H.264 with 16-bit PCM in QuickTime.
    const auto source =
        orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=" + seconds, "-f", "lavfi", "-i",
                                  "sine=f=440:r=" + rate + ":d=" + seconds, "-ac", std::to_string(c.channels), "-c:v",
                                  "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"},
                                 "mov");
    Kwargs options;
    std::vector<std::string> ffmpeg_options{"-vn", "-c:a", "libmp3lame"};
    if (c.forced_rate) {
      options = Kwargs{{"process_config", {{"sample_rate", *c.forced_rate}}}};
      ffmpeg_options.insert(ffmpeg_options.end(), {"-ar", std::to_string(*c.forced_rate)});
    }
    const Attachment out = extract(processor, video_attachment(source, "camera.mov", "video/quicktime"), options);
    const auto ours = orva_test::measure(out.data.span(), "mp3");
    const auto theirs = orva_test::ffmpeg_result(source, "mov", ffmpeg_options, "mp3");
    ASSERT_EQ(ours.sample_rate, c.forced_rate.value_or(c.rate));
    EXPECT_EQ(ours.channels, c.channels);
    const double sample = 1.0 / ours.sample_rate;
    EXPECT_NEAR(ours.decoded_sound_seconds, length, sample);
    EXPECT_LE(std::abs(ours.decoded_sound_seconds - length), std::abs(theirs.decoded_sound_seconds - length) + sample)
        << "ffmpeg's own MP3 plays " << theirs.decoded_sound_seconds << " s";
    EXPECT_EQ(ours.encoder, "LAME");  // ffmpeg names it only when the LAME tag's CRC is right
  }
}

TEST_F(AudioExtraction, DefaultIsMp3AndOutputFormatIsNormalised) {
  const auto processor = GstAudioExtractionProcessor::create();
  EXPECT_EQ(*processor->audio_encoder_info(), (EncoderFormatInfo{"lamemp3enc", "id3mux", "mp3", "audio/mpeg"}));
  EXPECT_EQ(GstAudioExtractionProcessor::create(Json{{"output_format", " ..MP3 "}})->audio_encoder_info()->encoder,
            "lamemp3enc");
  EXPECT_EQ(GstAudioExtractionProcessor::create(Json{{"output_format", ""}})->audio_encoder_info()->encoder,
            "lamemp3enc");
  EXPECT_EQ(GstAudioExtractionProcessor::SUPPORTED_AUDIO_OUTPUT_FORMATS(),
            (std::set<std::string>{"m4a", "mp3", "ogg", "wav"}));

  struct Bad {
    Json config;
    std::string cause;
  };
  for (const auto& bad :
       {Bad{Json{{"output_format", "flac"}},
            "Unsupported output_format='flac'. Supported values: "
            "m4a, mp3, ogg, wav."},
        Bad{Json{{"output_format", "  "}}, "Unsupported output_format='  '."},
        Bad{Json{{"output_format", "wav"}, {"audio_encoder", "lamemp3enc"}}, "Available encoders: ['wavenc']"}}) {
    SCOPED_TRACE(bad.config.dump());
    const auto e = expect_throw<ComponentConfigError>([&] { (void)GstAudioExtractionProcessor::create(bad.config); });
    EXPECT_NE(std::string(e.what()).find("encoder or output format"), std::string::npos);
    try {
      std::rethrow_exception(e.cause());
    } catch (const std::exception& cause) {
      EXPECT_NE(std::string(cause.what()).find(bad.cause), std::string::npos) << cause.what();
    }
  }
  // Opus cannot link into the Ogg muxer here, so the "ogg" row is refused as unavailable at construction.
  const auto ogg = expect_throw<MediaBackendUnavailableError>([&] {
    (void)GstAudioExtractionProcessor::create(Json{{"output_format", "ogg"}});
  });
  EXPECT_NE(std::string(ogg.what()).find("Compatible choices: avenc_opus + oggmux (.ogg)."), std::string::npos);
  // A wrongly typed constructor field is a configuration error.
  (void)expect_throw<ComponentConfigError>([&] {
    (void)GstAudioExtractionProcessor::create(Json{{"sample_rate", "fast"}});
  });
}

// A forced rate or channel count outside what the output's encoder takes (or beyond any media) is refused
// before any pipeline: at construction for the processor's own settings, per call for process_config.
TEST_F(AudioExtraction, ForcedSettingsBeyondTheEncoderAreConfigErrors) {
  struct Case {
    const char* label;
    Json config;
    std::string parameter;
    std::string fragment;
  };
  // The record's own bounds are reported as its faults (the cause names the field); the encoder's limits
  // name the setting.
  const Case cases[] = {
      {"rate beyond any media",
       {{"output_format", "wav"}, {"sample_rate", 999999999}},
       "config",
       "sample_rate must be from 1 to 768000"},
      {"negative rate", {{"sample_rate", -8000}}, "config", "sample_rate must be from 1 to 768000"},
      {"channels beyond any media",
       {{"output_format", "wav"}, {"channels", 65}},
       "config",
       "channels must be from 1 to 64"},
      {"rate MP3 cannot hold", {{"sample_rate", 96000}}, "sample_rate", "'lamemp3enc' does not take sample_rate=96000"},
      {"channels MP3 cannot hold", {{"channels", 6}}, "channels", "'lamemp3enc' does not take channels=6"},
      {"channels no M4A encoder holds",
       {{"output_format", "m4a"}, {"channels", 7}},
       "channels",
       "Audio encoders 'voaacenc' and 'avenc_aac' do not take channels=7."},
      {"channels no M4A encoder holds, beyond 5.1",
       {{"output_format", "m4a"}, {"channels", 8}},
       "channels",
       "Audio encoders 'voaacenc' and 'avenc_aac' do not take channels=8."},
      {"channels the pinned M4A encoder cannot hold",
       {{"output_format", "m4a"}, {"audio_encoder", "voaacenc"}, {"channels", 6}},
       "channels",
       "Audio encoder 'voaacenc' does not take channels=6."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto e = expect_throw<ComponentConfigError>([&] { (void)GstAudioExtractionProcessor::create(c.config); });
    EXPECT_EQ(e.debug_info["parameter"], c.parameter);
    std::string text = e.message();
    try {
      if (e.cause()) std::rethrow_exception(e.cause());
    } catch (const std::exception& cause) {
      text += cause.what();
    }
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
  }
  // What the encoder takes is built; 0 keeps the source's.
  (void)GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}, {"sample_rate", 96000}, {"channels", 6}});
  (void)GstAudioExtractionProcessor::create(Json{{"output_format", "m4a"}, {"channels", 6}});
  (void)GstAudioExtractionProcessor::create(Json{{"sample_rate", 0}, {"channels", 0}});

  // The same values per call: refused before any temporary file or pipeline, for an empty list too.
  const auto mp3 = GstAudioExtractionProcessor::create();
  for (const Json& config : {Json{{"sample_rate", 999999999}}, Json{{"sample_rate", 96000}}, Json{{"channels", 6}}}) {
    SCOPED_TRACE(config.dump());
    for (const MediaValue& input :
         {MediaValue(std::vector<MediaValue>{}), MediaValue(video_attachment(h264_aac_clip()))}) {
      (void)expect_throw<MediaOperationConfigError>([&] {
        (void)run(mp3->process(input, Kwargs{{"process_config", config}}));
      });
    }
  }
  EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
}

TEST_F(AudioExtraction, BuiltByFamilyNameAsTheDefaultBackend) {
  const auto built = MediaToolkit::build("AudioExtractionProcessor", std::nullopt, {{"config", {{"channels", 1}}}});
  ASSERT_NE(std::dynamic_pointer_cast<GstAudioExtractionProcessor>(built), nullptr);
  EXPECT_EQ(MediaToolkit::available_backends_for("AudioExtractionProcessor"), std::vector<std::string>{"gstreamer"});
  EXPECT_EQ(built->supported_mimetypes(), std::vector<std::string>{"video/*"});
}

TEST_F(AudioExtraction, ForcedRateAndChannelsPerCallAndFromTheConstructor) {
  auto processor =
      GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}, {"sample_rate", 16000}, {"channels", 1}});
  // The constructor's values; a per-call mapping replaces both (a missing key forces nothing).
  struct Case {
    Kwargs options;
    int rate;
    int channels;
  };
  for (const auto& c : {Case{{}, 16000, 1}, Case{{{"process_config", {{"sample_rate", 8000}}}}, 8000, 2},
                        Case{{{"process_config", {{"channels", 1}, {"output_format", "mp3"}}}}, 44100, 1}}) {
    SCOPED_TRACE(Kwargs(c.options).to_json().dump());
    const auto out =
        extract(processor, video_attachment(orva_test::vp8_vorbis_clip(), "clip.webm", "video/webm"), c.options);
    EXPECT_EQ(out.extension, "wav");
    const auto found = media_fixtures::discover(out.data);
    EXPECT_EQ(found.sample_rate, c.rate);
    EXPECT_EQ(found.channels, c.channels);
    EXPECT_NEAR(found.seconds, 1.0, 0.05);
  }
}

TEST_F(AudioExtraction, RawPcmInMatroskaAndTheFirstOfTwoAudioTracks) {
  const auto& mkv = orva_test::pcm_matroska_clip();
  const auto two = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120,framerate=10/1 ! x264enc ! mp4mux name=mux "
      "! filesink location={out} audiotestsrc num-buffers=44 samplesperbuffer=1000 ! audio/x-raw,rate=44100,"
      "channels=1 ! voaacenc ! mux. audiotestsrc num-buffers=44 samplesperbuffer=1000 ! audio/x-raw,rate=22050,"
      "channels=2 ! voaacenc ! mux.",
      ".mp4");
  auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", "mp3"}});
  const orva_core::testing::LogCapture logs;
  for (const auto* bytes : {&mkv, &two}) {
    const auto found =
        media_fixtures::discover(extract(processor, video_attachment(*bytes, "clip.mkv", "video/x-matroska")).data);
    EXPECT_EQ(found.audio_streams, 1);
    expect_mp3_seconds(found, 1.0);
  }
  EXPECT_TRUE(logs.contains("Audio branch linked successfully."));
  EXPECT_TRUE(logs.contains("Audio branch already linked, ignoring additional pad."));
  EXPECT_TRUE(logs.contains("Pad linked to fakesink."));
}

TEST_F(AudioExtraction, ListsKeepOrderAndSkippedItemsAndNameResultsAfterTheSource) {
  auto processor = GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}});
  Attachment audio;
  audio.data = orva_inference::SharedBytes(media_fixtures::make_wav(1600));
  audio.mime_type = "audio/x-wav";
  const orva_core::testing::LogCapture logs;
  std::vector<MediaValue> items;
  for (const char* name : {"interview.mp4", "", "clip.final.mov", "clip", "videos/clip.mp4"}) {
    items.emplace_back(video_attachment(h264_aac_clip(), *name != 0 ? std::optional<std::string>(name) : std::nullopt));
  }
  items.insert(items.begin() + 1, MediaValue(audio));
  const MediaValue out = run(processor->process(MediaValue(items)));
  const auto& list = out.as_list();
  ASSERT_EQ(list.size(), 6U);
  EXPECT_EQ(list[1].as_attachment(), audio);  // handed back unchanged
  std::vector<std::string> names;
  for (const auto& item : list) names.push_back(item.as_attachment().filename.value_or("-"));
  // Two sources of one name give two result names.
  EXPECT_EQ(names, (std::vector<std::string>{"audio_interview.wav", "-", "audio_video.wav", "audio_clip.final.wav",
                                             "audio_clip.wav", "audio_clip_2.wav"}));
  EXPECT_TRUE(
      logs.contains("Skipping audio extraction for attachment MIME type 'audio/x-wav'; "
                    "GstAudioExtractionProcessor accepts ['video/*']."));
  EXPECT_TRUE(logs.contains("Extracted audio ("));
  EXPECT_TRUE(run(processor->process(MediaValue(std::vector<MediaValue>{}))).as_list().empty());
}

TEST_F(AudioExtraction, FamilyRefusesBadInputsBeforeAnyWork) {
  auto processor = GstAudioExtractionProcessor::create();
  auto with_mime = [](std::optional<std::string> mime, std::string_view bytes = "x") {
    Attachment a;
    a.data = orva_inference::SharedBytes::copy_of(bytes);
    a.mime_type = std::move(mime);
    return a;
  };
  const std::string needs_mime = "Provide a video Attachment with a declared or detected MIME type.";
  struct Case {
    const char* label;
    MediaValue input;
    std::string message;  // expected fragment; MediaInputUnsupportedError when it names "video/*"
  };
  const std::vector<Case> cases = {
      {"no MIME type", with_mime(std::nullopt), needs_mime},
      {"empty MIME type", with_mime(""), needs_mime},
      {"not type/subtype", with_mime("mp4"), needs_mime},
      {"nested list", MediaValue(std::vector<MediaValue>{MediaValue(std::vector<MediaValue>{})}), needs_mime},
      {"empty bytes", with_mime("video/mp4", ""), "Provide a video Attachment containing non-empty video bytes."},
      {"image in a list",
       MediaValue(
           std::vector<MediaValue>{video_attachment(h264_aac_clip()), with_mime("audio/mpeg"), with_mime("image/png")}),
       "Use one of these media types: video/*."},
      {"capitalised image", with_mime("IMAGE/PNG"), "media type (MIME type image/png)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      (void)run(processor->process(c.input));
      ADD_FAILURE() << "accepted";
    } catch (const MultimodalError& e) {
      const bool unsupported = dynamic_cast<const MediaInputUnsupportedError*>(&e) != nullptr;
      EXPECT_EQ(unsupported, c.message.find("media type") != std::string::npos) << e.class_name();
      EXPECT_NE(std::string(e.message()).find(c.message), std::string::npos) << e.message();
      EXPECT_EQ(e.debug_info.value("source_kind", ""), "attachment");
      EXPECT_EQ(e.debug_info.value("backend", ""), "gstreamer");
    }
  }
  // Letter case follows the toolkit: a capitalised video type is a video, audio passes unchecked.
  EXPECT_EQ(extract(processor, video_attachment(h264_aac_clip(), "a.mp4", "Video/MP4; codecs=avc1")).extension, "mp3");
  const Attachment empty_audio = with_mime("Audio/MPEG", "");
  EXPECT_EQ(extract(processor, empty_audio), empty_audio);
}

TEST_F(AudioExtraction, VideoWithoutSoundIsRefusedBeforeAnyPipeline) {
  auto processor = Extractor::make();
  const orva_core::testing::LogCapture logs;
  const auto e =
      expect_throw<MediaTrackMissingError>([&] { (void)extract(processor, video_attachment(silent_clip())); });
  EXPECT_EQ(stage_of(e), "probe");
  EXPECT_EQ(e.debug_info.value("modality", ""), "audio");
  EXPECT_FALSE(logs.contains("audio_extractor"));
  EXPECT_FALSE(logs.contains("Falling back"));  // the discoverer answered
}

TEST_F(AudioExtraction, TrackCheckFallsBackToTheProbeAndNeverFailsClosed) {
  auto processor = Extractor::make();
  const auto write = [&](const std::string& name, const media_fixtures::Bytes& bytes) {
    const auto path = folder() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  };
  const auto with_audio = write("o'clock.mp4", h264_aac_clip());
  const auto silent = write("silent.mp4", silent_clip());
  const auto garbage = write("garbage.mp4", media_fixtures::to_bytes("not a video at all, only text"));
  EXPECT_TRUE(processor->_has_audio_track(with_audio));
  EXPECT_FALSE(processor->_has_audio_track(silent));
  EXPECT_TRUE(processor->_has_audio_track_via_probe(with_audio));
  EXPECT_FALSE(processor->_has_audio_track_via_probe(silent));
  orva_core::testing::LogCapture logs;
  // Undecodable input: the discoverer fails, the probe's decoder posts an error: the answer is "go on".
  EXPECT_TRUE(processor->_has_audio_track(garbage));
  EXPECT_TRUE(logs.contains("Falling back to pipeline probe Gst.Pipeline 'audio_probe'."));
  EXPECT_TRUE(logs.contains("'garbage.mp4'"));
  EXPECT_FALSE(logs.contains(folder().string()));
  // A missing file: both checks fail, the extraction pipeline reports it in its own terms.
  EXPECT_TRUE(processor->_has_audio_track((folder() / "gone.mp4").string()));
  logs.clear();
  (void)processor->_has_audio_track(with_audio.substr(0, with_audio.size() - 3) + "mp5");
  EXPECT_TRUE(logs.contains("\"o'clock.mp5\""));  // a quote in the name: double quotes
}

// Runs `bytes` through `runs` processors side by side and gives the set of outcomes ("<class> at <stage>").
std::set<std::string> outcomes_side_by_side(const std::function<std::shared_ptr<MediaToolkit>()>& make,
                                            const media_fixtures::Bytes& bytes, int runs) {
  std::vector<std::string> outcomes(static_cast<std::size_t>(runs));
  std::vector<std::thread> threads;
  for (int i = 0; i < runs; ++i) {
    threads.emplace_back([&, i] {
      try {
        (void)orva_core::syncify(make()->process(video_attachment(bytes)));
        outcomes[i] = "accepted";
      } catch (const MultimodalError& e) {
        outcomes[i] = std::string(e.class_name()) + " at " + stage_of(e);
      }
    });
  }
  for (auto& t : threads) t.join();
  return {outcomes.begin(), outcomes.end()};
}

// A cut file whose index is missing and bytes of no format at all: each is refused as invalid input where it
// is decoded, on every run, however many run beside it.
TEST_F(AudioExtraction, DamagedInputsGiveTypedErrorsAndLeaveNothing) {
  media_fixtures::Bytes truncated(h264_aac_clip().begin(), h264_aac_clip().begin() + h264_aac_clip().size() / 3);
  media_fixtures::Bytes random(20000);
  std::uint32_t x = 12345;
  for (auto& b : random) b = static_cast<std::uint8_t>((x = x * 1664525U + 1013904223U) >> 24U);
  struct Case {
    const char* label;
    const media_fixtures::Bytes* bytes;
    std::string outcome;
  };
  for (const auto& c : {Case{"a third of an MP4", &truncated, "MediaInputInvalidError at decode"},
                        Case{"random bytes", &random, "MediaInputInvalidError at decode"}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcomes_side_by_side([] { return GstAudioExtractionProcessor::create(); }, *c.bytes, 8),
              std::set<std::string>{c.outcome});
    EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
  }
}

// decodebin holds back the errors of an element it is still plugging in; a demuxer's own thread can report
// damaged input in that window, and the run then waited for its time limit and ended as another class of
// error, depending on the machine's load. Runs side by side make that race likely: every one must end as
// invalid input.
TEST_F(AudioExtraction, CutInputsGiveOneClassOnEveryRun) {
  const media_fixtures::Bytes head(h264_aac_clip().begin(), h264_aac_clip().begin() + 3000);  // before its index
  struct Case {
    const char* label;
    std::function<std::shared_ptr<MediaToolkit>()> make;
    std::string outcome;  // the frame sampler reports every pipeline error as its own failure
  };
  const Case cases[] = {
      {"audio extraction", [] { return GstAudioExtractionProcessor::create(); }, "MediaInputInvalidError at decode"},
      {"frame sampling", [] { return processor::frame_sampling_processor::GstFrameSamplingProcessor::create(Json(1)); },
       "MediaOperationFailedError at process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcomes_side_by_side(c.make, head, 8), std::set<std::string>{c.outcome});
    EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
  }
}

TEST_F(AudioExtraction, PerCallConfigOfTheWrongKindIsAConfigError) {
  auto processor = Extractor::make();
  struct Case {
    const char* label;
    Kwargs options;
  };
  Kwargs own_record;
  own_record.set_object("process_config", std::make_shared<const GstAudioExtractionProcessConfig>());
  Kwargs other_record;
  other_record.set_object("process_config", std::make_shared<const OtherProcessConfig>());
  for (const auto& c :
       {Case{"text", {{"process_config", "16k"}}}, Case{"bad field", {{"process_config", {{"sample_rate", "fast"}}}}},
        Case{"fraction", {{"process_config", {{"channels", 1.5}}}}}, Case{"another family's record", other_record}}) {
    SCOPED_TRACE(c.label);
    // An empty list fails too: the configuration is resolved before any item is looked at.
    const auto e = expect_throw<MediaOperationConfigError>(
        [&] { (void)run(processor->process(MediaValue(std::vector<MediaValue>{}), c.options)); });
    EXPECT_NE(std::string(e.message()).find("GStreamer audio extraction requires process_config."), std::string::npos);
    EXPECT_TRUE(e.cause());
  }
  // A record of this kind is used as it is; a none inside it forces nothing.
  EXPECT_EQ(processor->_resolve_process_config(own_record)->sample_rate(), std::nullopt);
}

TEST_F(AudioExtraction, UnusableTemporaryFolderIsAWriteFailure) {
  auto processor = GstAudioExtractionProcessor::create();
  const Attachment source = video_attachment(h264_aac_clip());  // made before the folder goes
  const std::string missing = (folder() / "missing").string();
  ::setenv("TMPDIR", missing.c_str(), 1);
  const auto e = expect_throw<MediaOperationFailedError>([&] { (void)extract(processor, source); });
  ::setenv("TMPDIR", folder().c_str(), 1);
  EXPECT_NE(std::string(e.message())
                .find(": the temporary folder (TMPDIR, else /tmp) is unusable: No such file or "
                      "directory. "),
            std::string::npos)
      << e.message();
  EXPECT_EQ(std::string(e.message()).find(folder().string()), std::string::npos);
  EXPECT_TRUE(e.cause());
}

TEST_F(AudioExtraction, LongAudioAgainstAShortTimeLimitTimesOutAndCleansUp) {
  // An hour of 48 kHz stereo silence in FLAC (under a megabyte) takes several seconds to encode as MP3 on a
  // quiet machine of many cores (an hour of 8 kHz mono took less than the second allowed there).
  const auto& hour = orva_test::made_once("an hour of 48 kHz stereo silence in Matroska", [] {
    return orva_test::ffmpeg_output({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "3600", "-c:a", "flac"},
                                    "mkv");
  });
  auto processor = GstAudioExtractionProcessor::create(Json{{"timeout", 1}});
  const auto e = expect_throw<MediaOperationTimeoutError>(
      [&] { (void)extract(processor, video_attachment(hour, "long.mkv", "video/x-matroska")); });
  EXPECT_NE(std::string(e.message()).find("did not finish within 1 seconds"), std::string::npos);
}

TEST_F(AudioExtraction, ResultRecordAndItsFailure) {
  auto processor = Extractor::make(Json{{"output_format", "wav"}});
  Attachment source;
  source.filename = std::nullopt;
  const auto wav = media_fixtures::make_wav(1600);
  const Attachment out = processor->_build_audio_attachment(orva_inference::SharedBytes(media_fixtures::Bytes(wav)),
                                                            source, "audio_video.wav", "wavenc");
  EXPECT_EQ(out.metadata["source_video"], nullptr);
  EXPECT_EQ(out.mime_type, "audio/x-wav");
  // A source name that is not valid UTF-8 (a Latin-1 name) enters the record with U+FFFD for its stray byte,
  // so a host's own JSON writer takes the record.
  source.filename = "caf\xe9.mp4";
  const Attachment latin = processor->_build_audio_attachment(
      orva_inference::SharedBytes(media_fixtures::Bytes(wav)), source, "audio_caf.wav", "wavenc");
  EXPECT_EQ(latin.metadata["source_video"], "caf\xef\xbf\xbd.mp4");
  EXPECT_NO_THROW((void)latin.metadata.dump());
  source.metadata = Json::array({1});
  const auto e = expect_throw<MediaResultOperationError>([&] {
    (void)processor->_build_audio_attachment(orva_inference::SharedBytes(media_fixtures::Bytes(wav)), source, "a.wav",
                                             "lamemp3enc");
  });
  EXPECT_NE(std::string(e.message()).find("Check that encoder 'lamemp3enc' produces a supported audio format"),
            std::string::npos);
  EXPECT_TRUE(e.cause());
}

}  // namespace
