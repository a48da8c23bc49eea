// Files whose headers the container parser misreads are profiled as ffmpeg reads them: a compressed WAVE's
// length from the samples its "fact" chunk counts (not from a byte rate ffmpeg writes twice too high for IMA
// ADPCM), an AMR file's from its frames, and the picture rate of HEVC in Matroska (ffprobe's) from the codec's
// timing where the parser takes the B-frames' block times for a variable rate, and of H.264 there (which states
// none of its own) from the duration the track states, where the pictures keep to it: a variable rate stays unknown.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../src/orva_multimodal/utils/detail/matroska.hpp"
#include "../../src/orva_multimodal/utils/detail/matroska_tail.hpp"
#include "orva_core/json.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_multimodal::utils;

// ffprobe's length of a file, and the picture rate of its video when it has one (0 otherwise).
struct FormatFacts {
  double seconds = 0;
  double frame_rate = 0;
};
FormatFacts ffprobe_format_facts(const media_fixtures::Bytes& bytes, const std::string& suffix) {
  const orva_test::TempDir dir;
  const auto path = orva_test::write_bytes(dir, "in." + suffix, bytes);
  const auto out =
      orva_test::run_program({"ffprobe", "-v", "error", "-show_entries",
                              "format=duration:stream=codec_type,r_frame_rate", "-of", "json", path.string()});
  const auto json = orva_core::Json::parse(out.begin(), out.end());
  FormatFacts facts{std::stod(json["format"]["duration"].get<std::string>()), 0};
  for (const auto& stream : json["streams"]) {
    if (stream["codec_type"] != "video") continue;
    const std::string rate = stream["r_frame_rate"].get<std::string>();
    const auto slash = rate.find('/');
    facts.frame_rate = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
    break;
  }
  return facts;
}

// Where a player's decoding of a file ends: the end of the last frame ffprobe decodes of its first picture and sound
// streams, whichever is later (0 for a file of neither).
double decoded_end(const media_fixtures::Bytes& bytes) {
  double end = 0;
  for (const char* stream : {"v:0", "a:0"}) {
    for (const auto& frame : orva_test::decoded_frames(bytes, stream)) end = std::max(end, frame.end.value_or(frame.start));
  }
  return end;
}

// AMR as GStreamer's encoders write it (ffmpeg here has no AMR encoder): 6.12 s of a tone, mono.
media_fixtures::Bytes amr(const std::string& encoder, int rate) {
  return media_fixtures::run_gst_pipeline("audiotestsrc num-buffers=306 samplesperbuffer=" + std::to_string(rate / 50) +
                                              " ! audio/x-raw,rate=" + std::to_string(rate) + ",channels=1 ! " +
                                              encoder + " ! avmux_amr ! filesink location={out}",
                                          ".amr");
}

// `mkv` with its video track's DefaultDuration made a Void element of the same length, as a writer that
// states no picture duration leaves the track.
media_fixtures::Bytes without_stated_picture_duration(media_fixtures::Bytes mkv) {
  constexpr std::array<std::uint8_t, 3> kDefaultDuration{0x23, 0xE3, 0x83};
  const auto head = std::span(mkv).first(std::min<std::size_t>(mkv.size(), 4096));
  const auto at = std::search(head.begin(), head.end(), kDefaultDuration.begin(), kDefaultDuration.end());
  if (at == head.end() || at + 4 >= head.end()) throw std::runtime_error("no DefaultDuration in the file's head");
  const auto offset = static_cast<std::size_t>(at - head.begin());
  const std::size_t length = 4 + (mkv[offset + 3] & 0x7FU);           // ID, a one-byte size, the value
  mkv[offset] = 0xEC;                                                 // Void
  mkv[offset + 1] = static_cast<std::uint8_t>(0x80U | (length - 2));  // its size, one byte
  std::fill(mkv.begin() + static_cast<std::ptrdiff_t>(offset + 2),
            mkv.begin() + static_cast<std::ptrdiff_t>(offset + length), 0);
  return mkv;
}

TEST(ProfileMedia, LengthsAndRatesAreFfprobes) {
  const auto tone = [](const std::string& codec) {
    return orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:r=16000:d=6.12", "-ac", "1", "-c:a", codec},
                                    "wav");
  };
  struct Case {
    const char* name;
    media_fixtures::Bytes bytes;
    const char* suffix;
    const char* kind;
    bool rate = true;  // false: the profile names no picture rate (ffprobe names the one the file states)
  };
  // H.264 with B-frames as ffmpeg writes it in Matroska, `rate` pictures a second, alone or beside Opus: the
  // container parser takes the block times (in milliseconds) of 120 a second, or of 60 a second beside Opus, for a
  // variable rate and names none.
  const auto b_frames = [](int rate, bool with_opus) {
    std::vector<std::string> arguments{"-f", "lavfi", "-i",
                                       "testsrc2=size=320x240:rate=" + std::to_string(rate) + ":duration=3"};
    if (with_opus) {
      arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=3", "-c:a", "libopus"});
    }
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-bf", "2"});
    return orva_test::ffmpeg_output(arguments, "mkv");
  };
  const Case cases[] = {
      {"IMA ADPCM in WAVE, 16 kHz mono", tone("adpcm_ima_wav"), "wav", "AudioMediaProfile"},
      {"MS ADPCM in WAVE, 16 kHz mono", tone("adpcm_ms"), "wav", "AudioMediaProfile"},
      {"16-bit PCM in WAVE, 16 kHz mono", tone("pcm_s16le"), "wav", "AudioMediaProfile"},
      {"AMR-WB (.awb)", amr("voamrwbenc", 16000), "awb", "AudioMediaProfile"},
      {"AMR-NB (.amr)", amr("amrnbenc", 8000), "amr", "AudioMediaProfile"},
      {"HEVC and Opus in Matroska",
       orva_test::ffmpeg_output(
           {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-c:v",
            "libx265", "-x265-params", "log-level=error", "-c:a", "libopus"},
           "mkv"),
       "mkv", "VideoMediaProfile"},
      {"H.264 with B-frames at 120 pictures a second in Matroska", b_frames(120, false), "mkv", "VideoMediaProfile"},
      {"H.264 with B-frames at 60 pictures a second and Opus in Matroska", b_frames(60, true), "mkv",
       "VideoMediaProfile"},
      {"VP9 in WebM",
       orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-c:v", "libvpx-vp9",
                                 "-deadline", "realtime", "-cpu-used", "8"},
                                "webm"),
       "webm", "VideoMediaProfile"},
      {"H.264 with B-frames in GStreamer's Matroska",
       media_fixtures::run_gst_pipeline("videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,framerate=25/1 "
                                        "! x264enc bframes=2 ! h264parse ! matroskamux ! filesink location={out}",
                                        ".mkv"),
       "mkv", "VideoMediaProfile"},
      // ffmpeg states 60 pictures a second (and ffprobe reads it) for three of every five pictures of a 60-a-second
      // source: the pictures do not keep to it.
      {"H.264 at a variable rate in Matroska",
       orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=60:duration=3", "-vf",
                                 "select='lt(mod(n\\,5)\\,3)'", "-fps_mode", "vfr", "-c:v", "libx264", "-bf", "2"},
                                "mkv"),
       "mkv", "VideoMediaProfile", /*rate=*/false},
      {"H.264 with B-frames in Matroska whose track states no picture duration",
       without_stated_picture_duration(b_frames(60, true)), "mkv", "VideoMediaProfile", /*rate=*/false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's assertions end that row only.
    [&] {
      const FormatFacts expected = ffprobe_format_facts(c.bytes, c.suffix);
      const auto profile = profile_media(c.bytes, true);
      ASSERT_EQ(profile->class_name(), c.kind);
      if (const auto audio = std::dynamic_pointer_cast<const AudioMediaProfile>(profile)) {
        const auto measured = orva_test::measure(c.bytes, c.suffix);
        ASSERT_TRUE(audio->duration_seconds());
        // As long as ffmpeg plays it (its samples added up): ffprobe's length of an AMR file is a guess from the
        // bit rate of its first frames (6.32 s for these 6.12 s of AMR-NB).
        EXPECT_NEAR(*audio->duration_seconds(), measured.decoded_sound_seconds, 0.01);
        EXPECT_EQ(audio->sample_rate_hz(), measured.sample_rate);
        EXPECT_EQ(audio->channels(), measured.channels);
      } else {
        const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile);
        ASSERT_TRUE(video->duration_seconds());
        EXPECT_NEAR(*video->duration_seconds(), expected.seconds, 0.01);
        if (!c.rate) {
          EXPECT_FALSE(video->fps()) << *video->fps();
          return;
        }
        ASSERT_TRUE(video->fps());
        EXPECT_NEAR(*video->fps(), expected.frame_rate, 0.001);
      }
    }();
  }
}

// A Matroska file whose head states less than its streams hold (a recorder that writes its planned length) is as
// long as its streams run, as the clipper cuts it and a player plays it: 10 s of pictures under 16 s of sound
// stated as 5 s, and 10 s of both stated as 5.02 s; its picture track lasts as long as its pictures.
TEST(ProfileMedia, AMatroskaDurationShorterThanItsStreamsGivesWayToThem) {
  const struct {
    int pictures;
    int sound;
    double stated;
    double seconds;
  } cases[] = {{10, 16, 5.0, 16.0}, {10, 10, 5.02, 10.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stated);
    const auto& bytes = orva_test::misstated_mkv(c.pictures, c.sound, c.stated);
    const auto profile = profile_media(bytes, true);
    const auto* video = dynamic_cast<const VideoMediaProfile*>(profile.get());
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), c.seconds, 0.05);
    // The picture track's own length (the direct flow's end of the pictures) is where its pictures end.
    const auto pictures = orva_multimodal::utils::detail::probe_video_track_seconds(bytes);
    ASSERT_TRUE(pictures);
    EXPECT_NEAR(*pictures, c.pictures, 0.05);
  }
}

// A Matroska file whose head states more than its streams hold (a recorder that wrote its planned length) is as long
// as its streams run, as the clipper refuses a window past them and a player plays them: to its last block's start and
// that block's length, where ffmpeg's decoding of its last picture or sound frame ends. A Duration its streams bear
// out stands: as written, and one within a last picture that lasts 5 s.
TEST(ProfileMedia, AMatroskaDurationLongerThanItsStreamsGivesWayToThem) {
  const auto written = [](const std::string& name, std::vector<std::string> arguments, const std::string& suffix) {
    return orva_test::made_once("stated duration " + name, [&] { return orva_test::ffmpeg_output(arguments, suffix); });
  };
  const auto& h264_aac = written("h264 aac",
                                 {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=10", "-f", "lavfi", "-i",
                                  "sine=f=440:r=48000:d=10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                 "mkv");
  const auto& vp9_opus = written("vp9 opus",
                                 {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=10", "-f", "lavfi", "-i",
                                  "sine=f=440:r=48000:d=10", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a",
                                  "libopus"},
                                 "webm");
  // Pictures at 0, 5, ... 25 s, each shown for 5 s (the track's DefaultDuration).
  const auto& slides = written(
      "slides", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=0.2:d=30", "-c:v", "libx264", "-pix_fmt", "yuv420p"}, "mkv");
  const auto& pictures_only = written(
      "pictures only", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=10", "-c:v", "libx264", "-pix_fmt", "yuv420p"},
      "mkv");
  // The same, its track stating no picture duration: its last picture lasts as long as the step to it.
  const media_fixtures::Bytes pictures_unstated = without_stated_picture_duration(pictures_only);
  struct Case {
    const char* name;
    const media_fixtures::Bytes& source;
    const char* suffix;
    std::optional<double> stated;  // none: as ffmpeg wrote it
    double seconds;                // 0: where ffmpeg's decoding ends
  };
  const Case cases[] = {
      {"H.264 and AAC stated 30.02 s", h264_aac, "mkv", 30.02, 0},
      {"VP9 and Opus stated 30.02 s", vp9_opus, "webm", 30.02, 0},
      {"a slide every 5 s stated 60 s", slides, "mkv", 60.0, 0},
      {"pictures alone stated 30 s", pictures_only, "mkv", 30.0, 0},
      {"pictures alone, no picture duration stated, stated 30 s", pictures_unstated, "mkv", 30.0, 0},
      {"H.264 and AAC as written", h264_aac, "mkv", std::nullopt, 0},
      {"VP9 and Opus as written", vp9_opus, "webm", std::nullopt, 0},
      {"a slide every 5 s as written", slides, "mkv", std::nullopt, 0},
      {"pictures alone as written", pictures_only, "mkv", std::nullopt, 0},
      {"a slide every 5 s stated within its last slide", slides, "mkv", 27.0, 27.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const media_fixtures::Bytes bytes = c.stated ? orva_test::with_stated_duration(c.source, *c.stated) : c.source;
    const auto profile = profile_media(bytes, true);
    const auto* video = dynamic_cast<const VideoMediaProfile*>(profile.get());
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    if (!c.stated) {
      EXPECT_DOUBLE_EQ(*video->duration_seconds(), ffprobe_format_facts(c.source, c.suffix).seconds);
      continue;
    }
    // Block times are whole milliseconds.
    EXPECT_NEAR(*video->duration_seconds(), c.seconds > 0 ? c.seconds : decoded_end(c.source), 0.0015);
    // The picture track's own length (the direct flow's end of the pictures) ends within the streams' end.
    if (c.seconds > 0) continue;
    const auto pictures = orva_multimodal::utils::detail::probe_video_track_seconds(bytes);
    ASSERT_TRUE(pictures);
    EXPECT_LE(*pictures, *video->duration_seconds() + 0.0015);
  }
}

// The end of a Matroska file is read from its last clusters, each taken only where it parses as one: the bytes of a
// cluster's ID within a block's data (compressed data holds them by chance) are no cluster, however its next bytes
// read, and lengthen nothing. Here they are written into the data of the last block of ffmpeg's file, before its
// index: followed by a time, a block and bytes that are no element; with a size past the file's end; and as a whole
// cluster of a time and a block followed by more of the block's data. A cluster ffmpeg writes (its CRC-32 first),
// one with a Void before its time, and GStreamer's recorder's clusters of unknown size are read.
TEST(ProfileMedia, AClusterIdWithinABlocksDataIsNoCluster) {
  namespace detail = orva_multimodal::utils::detail;
  const auto& written = orva_test::misstated_mkv(10, 10, 10.021);
  const auto tail_of = [](const media_fixtures::Bytes& bytes) {
    return detail::matroska_tail(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 64U << 10U)),
                                 detail::read_from(bytes), bytes.size());
  };
  const auto last_of = [](const media_fixtures::Bytes& bytes, std::array<std::uint8_t, 4> id) {
    const auto found = std::find_end(bytes.begin(), bytes.end(), id.begin(), id.end());
    if (found == bytes.end()) throw std::runtime_error("no such element");
    return static_cast<std::size_t>(found - bytes.begin());
  };
  constexpr std::array<std::uint8_t, 4> kClusterId{0x1F, 0x43, 0xB6, 0x75};
  const std::size_t last_cluster = last_of(written, kClusterId);
  const std::size_t index = last_of(written, {0x1C, 0x53, 0xBB, 0x6B});
  // 30 s in milliseconds (0x7530), and a block of track 1 at its time.
  const std::vector<std::uint8_t> time_and_block{0xE7, 0x82, 0x75, 0x30, 0xA3, 0x84, 0x81, 0x00, 0x00, 0x80};
  const auto within_last_block = [&](std::vector<std::uint8_t> size, bool no_element_after) {
    std::vector<std::uint8_t> fake(kClusterId.begin(), kClusterId.end());
    fake.insert(fake.end(), size.begin(), size.end());
    fake.insert(fake.end(), time_and_block.begin(), time_and_block.end());
    if (no_element_after) fake.push_back(0x00);
    media_fixtures::Bytes bytes = written;
    const std::size_t at = index - 2 - fake.size();
    if (at < last_cluster + 64) throw std::runtime_error("the last block is too short");
    std::copy(fake.begin(), fake.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
  };
  const auto as_written = tail_of(written);
  ASSERT_TRUE(as_written && as_written->streams_end_ns);
  EXPECT_NEAR(static_cast<double>(*as_written->streams_end_ns) / 1e9, decoded_end(written), 0.0015);
  const auto profiled = [](const media_fixtures::Bytes& bytes) {
    const auto profile = profile_media(bytes, true);
    const auto* video = dynamic_cast<const VideoMediaProfile*>(profile.get());
    return video != nullptr ? video->duration_seconds() : std::nullopt;
  };
  const std::optional<double> seconds = profiled(written);
  ASSERT_TRUE(seconds);

  const struct {
    const char* name;
    media_fixtures::Bytes bytes;
  } fakes[] = {
      {"an unknown size, a time, a block, no element", within_last_block({0xFF}, true)},
      {"a size past the file's end, a time, a block, no element", within_last_block({0x10, 0x0F, 0xFF, 0xFF}, true)},
      {"a whole cluster of a time and a block, then the block's data",
       within_last_block({static_cast<std::uint8_t>(0x80 | time_and_block.size())}, true)},
  };
  for (const auto& c : fakes) {
    SCOPED_TRACE(c.name);
    const auto tail = tail_of(c.bytes);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->last_block_ns, as_written->last_block_ns);
    EXPECT_EQ(tail->streams_end_ns, as_written->streams_end_ns);
    EXPECT_EQ(profiled(c.bytes), seconds);
  }

  // The last cluster's CRC-32 made a Void of its length.
  media_fixtures::Bytes voided = written;
  const std::size_t crc = last_cluster + 4 + static_cast<std::size_t>(std::countl_zero(voided[last_cluster + 4])) + 1;
  ASSERT_EQ(voided[crc], 0xBF);
  voided[crc] = 0xEC;
  const media_fixtures::Bytes recorder = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=100 ! video/x-raw,width=160,height=120,framerate=25/1 ! vp8enc deadline=1 ! "
      "webmmux streamable=true name=m ! filesink location={out} audiotestsrc num-buffers=200 ! opusenc ! m.",
      ".webm");
  const struct {
    const char* name;
    const media_fixtures::Bytes& bytes;
  } read[] = {{"a Void before the cluster's time", voided}, {"clusters of unknown size", recorder}};
  for (const auto& c : read) {
    SCOPED_TRACE(c.name);
    const auto tail = tail_of(c.bytes);
    ASSERT_TRUE(tail && tail->streams_end_ns);
    EXPECT_NEAR(static_cast<double>(*tail->streams_end_ns) / 1e9, decoded_end(c.bytes), 0.0015);
  }
}

// A Matroska file cut short (a download that stopped) keeps its Duration in its head, its last cluster's size past
// the cut: it is as long as its streams play up to the cut, where ffmpeg's decoding of them ends, as ffmpeg and
// GStreamer write it (clusters of a stated size), cut within its first, a middle and its last cluster. So it is at a
// camera's bit rate, whose clusters (one a group of pictures) are larger than the file's last MiB, whole with a
// Duration that states 30 s and cut, cut within the key picture of a cluster that starts in its last MiB (its pictures
// then end in the cluster before), and as a live recorder writes it (clusters of unknown size, no Duration); its
// picture track ends where its pictures' decoding ends.
TEST(ProfileMedia, AMatroskaFileCutShortIsAsLongAsItPlays) {
  const auto& ffmpeg_file = orva_test::made_once("20 s h264 aac mkv", [] {
    return orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=20", "-f", "lavfi", "-i",
                                     "sine=f=440:r=48000:d=20", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                    "mkv");
  });
  const auto& gstreamer_file = orva_test::made_once("20 s h264 opus gstreamer mkv", [] {
    return media_fixtures::run_gst_pipeline(
        "videotestsrc num-buffers=500 ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc ! h264parse ! "
        "matroskamux name=m ! filesink location={out} audiotestsrc num-buffers=1000 samplesperbuffer=960 ! "
        "audio/x-raw,rate=48000 ! opusenc ! m.",
        ".mkv");
  });
  // 6 s of 720p30 at 20 Mbit/s, a key picture every 2 s: clusters of about 4.5 MB.
  const auto& camera_file = orva_test::made_once("6 s 720p 20 Mbit/s h264 aac mkv", [] {
    return orva_test::ffmpeg_output({"-f",       "lavfi",   "-i",      "testsrc2=s=1280x720:r=30:d=6",
                                     "-f",       "lavfi",   "-i",      "sine=f=440:r=48000:d=6",
                                     "-c:v",     "libx264", "-preset", "ultrafast",
                                     "-b:v",     "20M",     "-g",      "60",
                                     "-pix_fmt", "yuv420p", "-c:a",    "aac"},
                                    "mkv");
  });
  // 10 s of VP8 at 4 Mbit/s and Opus as a live recorder writes it: clusters of about 2 MiB, of unknown size.
  const auto& recorder_file = orva_test::made_once("10 s vp8 4 Mbit/s opus live webm", [] {
    return media_fixtures::run_gst_pipeline(
        "videotestsrc num-buffers=300 pattern=snow ! video/x-raw,width=320,height=240,framerate=30/1 ! "
        "vp8enc deadline=1 target-bitrate=4000000 ! webmmux streamable=true name=m ! filesink location={out} "
        "audiotestsrc num-buffers=500 ! opusenc ! m.",
        ".webm");
  });
  const media_fixtures::Bytes camera_stated = orva_test::with_stated_duration(camera_file, 30.0);
  // Cut 30 kB into its third cluster: the cluster's sound blocks and the start of its key picture are in the file's
  // last MiB, its pictures before in the cluster before.
  const media_fixtures::Bytes cut_in_key_picture = [&] {
    constexpr std::array<std::uint8_t, 4> kClusterId{0x1F, 0x43, 0xB6, 0x75};
    auto at = camera_file.begin();
    for (int i = 0; i < 3; ++i) at = std::search(at + 1, camera_file.end(), kClusterId.begin(), kClusterId.end());
    if (at == camera_file.end()) throw std::runtime_error("no third cluster");
    return media_fixtures::Bytes(camera_file.begin(), at + 30000);
  }();
  const struct {
    const char* name;
    const media_fixtures::Bytes& source;
    std::initializer_list<double> kept;
  } writers[] = {{"ffmpeg's", ffmpeg_file, {0.1, 0.5, 0.9}},
                 {"GStreamer's", gstreamer_file, {0.1, 0.5, 0.9}},
                 {"a camera's", camera_file, {0.5, 0.9}},
                 {"a camera's stated 30 s", camera_stated, {0.6, 1.0}},
                 {"a live recorder's", recorder_file, {0.3, 0.7, 1.0}},
                 {"a camera's cut within the key picture that starts its last cluster", cut_in_key_picture, {1.0}}};
  for (const auto& writer : writers) {
    for (const double kept : writer.kept) {
      SCOPED_TRACE(std::string(writer.name) + " cut to " + std::to_string(kept));
      const auto kept_bytes = static_cast<std::ptrdiff_t>(static_cast<double>(writer.source.size()) * kept);
      const media_fixtures::Bytes cut(writer.source.begin(), writer.source.begin() + kept_bytes);
      const auto profile = profile_media(cut, true);
      const auto* video = dynamic_cast<const VideoMediaProfile*>(profile.get());
      ASSERT_NE(video, nullptr);
      ASSERT_TRUE(video->duration_seconds());
      EXPECT_NEAR(*video->duration_seconds(), decoded_end(cut), 0.0015);
      const auto pictures = orva_multimodal::utils::detail::probe_video_track_seconds(cut);
      if (!pictures) continue;  // a file that states no length states none of its pictures
      double pictures_end = 0;
      for (const auto& frame : orva_test::decoded_frames(cut, "v:0")) {
        pictures_end = std::max(pictures_end, frame.end.value_or(frame.start));
      }
      EXPECT_LE(*pictures, pictures_end + 0.0015);
    }
  }
}

// Where the body of the last element of `mkv`'s last cluster with one of `ids` (one-byte IDs) starts, block groups
// entered, in the layout ffmpeg's and GStreamer's files share (clusters of a stated size).
std::size_t last_in_last_cluster(const media_fixtures::Bytes& mkv, std::initializer_list<std::uint8_t> ids) {
  constexpr std::array<std::uint8_t, 4> kClusterId{0x1F, 0x43, 0xB6, 0x75};
  const auto found = std::find_end(mkv.begin(), mkv.end(), kClusterId.begin(), kClusterId.end());
  if (found == mkv.end()) throw std::runtime_error("no cluster");
  const auto length = [&](std::size_t at) { return static_cast<std::size_t>(std::countl_zero(mkv.at(at))) + 1; };
  const auto number = [&](std::size_t at) {
    std::uint64_t value = mkv.at(at) & (0xFFU >> length(at));
    for (std::size_t i = 1; i < length(at); ++i) value = (value << 8U) | mkv.at(at + i);
    return static_cast<std::size_t>(value);
  };
  std::size_t at = static_cast<std::size_t>(found - mkv.begin()) + kClusterId.size();
  const std::size_t end = at + length(at) + number(at);
  at += length(at);
  std::optional<std::size_t> last;
  while (at < end) {
    const std::uint8_t id = mkv.at(at);
    const std::size_t body = at + length(at) + length(at + length(at));
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) last = body;
    at = id == 0xA0 ? body : body + number(at + length(at));
  }
  if (!last) throw std::runtime_error("no such element in the last cluster");
  return *last;
}

// Where the data of the last block of `mkv`'s last cluster starts (a one-byte track number).
std::size_t last_block_data(const media_fixtures::Bytes& mkv) {
  return last_in_last_cluster(mkv, {0xA3, 0xA1}) + 4;  // after its track, time and flags
}

// A sound track's end is where its decoding ends: its last packet's start less the track's CodecDelay, and the
// packet's own length less the DiscardPadding its decoder drops (Opus, as ffmpeg writes it without a BlockDuration and
// GStreamer with one that states the length left, a writer may state the whole packet's); a Duration that counts the
// CodecDelay as well, as ffmpeg writes it, stands. Where the track's ContentEncodings change its blocks' bytes (an
// encrypted track, each frame's data led by its signal byte), no length is read from them and the Duration stands.
TEST(ProfileMedia, AMatroskaSoundTrackEndsWhereItsDecodingEnds) {
  const auto& ffmpeg_opus = orva_test::made_once("opus alone", [] {
    return orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=10.01", "-c:a", "libopus"}, "webm");
  });
  // 3 ms of the last packet dropped: 200 packets of 960 samples hold these and the encoder's 312 of delay.
  const auto& gstreamer_opus = orva_test::made_once("gstreamer opus alone", [] {
    return media_fixtures::run_gst_pipeline(
        "audiotestsrc num-buffers=1 samplesperbuffer=191544 ! audio/x-raw,rate=48000,channels=1 ! opusenc ! "
        "matroskamux ! filesink location={out}",
        ".mkv");
  });
  // Its last BlockDuration (one byte) made the whole packet's 20 ms, as a writer may state it.
  media_fixtures::Bytes whole_packet = gstreamer_opus;
  const std::size_t duration = last_in_last_cluster(whole_packet, {0x9B});
  ASSERT_EQ(whole_packet.at(duration - 1), 0x81);
  whole_packet.at(duration) = 20;
  const auto seconds_of = [](const media_fixtures::Bytes& bytes) {
    const auto profile = profile_media(bytes, true);
    const auto* audio = dynamic_cast<const AudioMediaProfile*>(profile.get());
    return audio != nullptr ? audio->duration_seconds() : std::nullopt;
  };
  const struct {
    const char* name;
    const media_fixtures::Bytes& source;
  } stated_longer[] = {{"ffmpeg's Opus", ffmpeg_opus},
                       {"GStreamer's Opus", gstreamer_opus},
                       {"GStreamer's Opus, its last BlockDuration the whole packet's", whole_packet}};
  for (const auto& c : stated_longer) {
    SCOPED_TRACE(c.name);
    const auto seconds = seconds_of(orva_test::with_stated_duration(c.source, 30.02));
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, decoded_end(c.source), 0.0015);
  }
  // As ffmpeg writes it, its Duration counts the encoder's delay (6.5 ms past the decoded end): that stands.
  {
    const auto seconds = seconds_of(ffmpeg_opus);
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, ffprobe_format_facts(ffmpeg_opus, "webm").seconds, 0.0005);
  }

  namespace detail = orva_multimodal::utils::detail;
  // The Opus setup (CodecPrivate, 19 bytes) made ContentEncodings of one encryption (ContentEncodingType 1, its
  // ContentEncryption's algorithm AES) and a Void; the last frame's data led by the signal byte of a clear frame.
  media_fixtures::Bytes encrypted = ffmpeg_opus;
  constexpr std::array<std::uint8_t, 3> kCodecPrivate{0x63, 0xA2, 0x93};
  const auto setup = std::search(encrypted.begin(), encrypted.end(), kCodecPrivate.begin(), kCodecPrivate.end());
  ASSERT_NE(setup, encrypted.end());
  constexpr std::array<std::uint8_t, 22> kEncodings{0x6D, 0x80, 0x8E, 0x62, 0x40, 0x8B, 0x50, 0x33, 0x81, 0x01, 0x50,
                                                    0x35, 0x84, 0x47, 0xE1, 0x81, 0x05, 0xEC, 0x83, 0x00, 0x00, 0x00};
  std::copy(kEncodings.begin(), kEncodings.end(), setup);
  encrypted.at(last_block_data(encrypted)) = 0x00;
  const auto tail = detail::matroska_tail(std::span(encrypted).first(std::min<std::size_t>(encrypted.size(), 64U << 10U)),
                                          detail::read_from(encrypted), encrypted.size());
  ASSERT_TRUE(tail);
  EXPECT_FALSE(tail->streams_end_ns) << *tail->streams_end_ns;
  const auto stated = detail::matroska_duration_ns(encrypted);
  ASSERT_TRUE(stated);
  const auto seconds = seconds_of(encrypted);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, static_cast<double>(*stated) / 1e9, 0.0005);
}

}  // namespace
