// A video's profile lasts as long as ffmpeg plays it: an MP4 whose edit lists leave the movie's first seconds
// empty before every track claims the time after them, one whose edit list starts only its pictures late
// claims its sound's length, measured against ffprobe. An MP4 whose movie and track headers state another length
// than its streams hold lasts as long as its streams play, an FLV file from its earliest picture or sound shown, and an
// AVI file as its chunks play.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../src/orva_multimodal/utils/detail/avi_timing.hpp"
#include "../../src/orva_multimodal/utils/detail/iso_media.hpp"
#include "orva_core/json.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/orientation.hpp"
#include "support/media/picture_timing.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_multimodal::utils;

TEST(ProfileMedia, VideoLastsAsLongAsFfmpegPlaysIt) {
  const auto& fixtures = orva_test::timing_fixtures();
  struct Case {
    const orva_test::TimingFixture& video;
    double played;  // seconds, as ffprobe measures the pictures from the file's first timestamp
  };
  for (const Case& c :
       {Case{fixtures.offset_10s, 6.0}, Case{fixtures.late_video, 6.0}, Case{fixtures.slow_0_2fps, 30.0}}) {
    SCOPED_TRACE(c.video.label);
    ASSERT_NEAR(orva_test::video_span(c.video.bytes).end, c.played, 0.05);
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(c.video.bytes, true));
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), c.played, 0.05);
  }
}

// `mp4` (ffmpeg's, its index holding one movie header and a header for each track) with the movie's and every
// track's stated length set to `seconds`, on the movie's clock.
media_fixtures::Bytes with_stated_length(media_fixtures::Bytes mp4, double seconds) {
  const auto find_all = [&](std::string_view type) {
    std::vector<std::size_t> at;
    for (auto it = mp4.begin(); (it = std::search(it, mp4.end(), type.begin(), type.end())) != mp4.end(); ++it) {
      at.push_back(static_cast<std::size_t>(it - mp4.begin()) + 4);  // the body, after the type
    }
    return at;
  };
  const auto read = [&](std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8U) | mp4.at(at + i);
    return v;
  };
  const auto write = [&](std::size_t at, std::size_t width, std::uint64_t v) {
    for (std::size_t i = 0; i < width; ++i) mp4.at(at + width - 1 - i) = static_cast<std::uint8_t>(v >> (8U * i));
  };
  const auto mvhd = find_all("mvhd");
  if (mvhd.size() != 1) throw std::runtime_error("not one movie header");
  // Version and flags, two times, the time scale, the duration (4 bytes each in version 0, the times and duration
  // 8 in version 1).
  const bool long_movie = mp4.at(mvhd[0]) == 1;
  const std::size_t scale_at = mvhd[0] + (long_movie ? 20 : 12);
  const auto ticks = static_cast<std::uint64_t>(seconds * static_cast<double>(read(scale_at, 4)));
  write(scale_at + 4, long_movie ? 8 : 4, ticks);
  // Version and flags, two times, the track's id and a reserved word, then the duration.
  for (const std::size_t tkhd : find_all("tkhd")) {
    const bool long_track = mp4.at(tkhd) == 1;
    write(tkhd + (long_track ? 28 : 20), long_track ? 8 : 4, ticks);
  }
  return mp4;
}

// Where ffprobe's decoding of the first stream `stream` ("v:0", "a:0") of `bytes` ends (0 without one).
double decoded_end(const media_fixtures::Bytes& bytes, const char* stream) {
  double end = 0;
  for (const auto& frame : orva_test::decoded_frames(bytes, stream))
    end = std::max(end, frame.end.value_or(frame.start));
  return end;
}

// The headers' length is a claim the streams decide: the profile, the picture track's length (the direct flow's end
// of the pictures) and the length the clipper ends a window at are where ffmpeg's decoding of the streams ends, with
// the headers stating 30 s or 5 s of 10 s of streams, as ffmpeg writes MP4 (x264's B-pictures, AAC's edit list) and
// MOV, and of sound alone; and as written.
TEST(ProfileMedia, AnMp4WhoseHeadersStateAnotherLengthLastsAsItsStreamsPlay) {
  const auto written = [](const std::string& name, std::vector<std::string> arguments, const std::string& suffix) {
    return orva_test::made_once("stated length " + name, [&] { return orva_test::ffmpeg_output(arguments, suffix); });
  };
  const std::vector<std::string> both{"-f",   "lavfi",   "-i",       "testsrc2=s=160x120:r=25:d=10",
                                      "-f",   "lavfi",   "-i",       "sine=f=440:r=48000:d=10",
                                      "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                      "-c:a", "aac"};
  const auto& mp4 = written("h264 aac mp4", both, "mp4");
  const auto& mov = written("h264 aac mov", both, "mov");
  const auto& m4a = written("aac m4a", {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=10", "-c:a", "aac"}, "m4a");
  const struct {
    const char* name;
    const media_fixtures::Bytes& source;
  } files[] = {{"H.264 and AAC in MP4", mp4}, {"H.264 and AAC in MOV", mov}, {"AAC alone in M4A", m4a}};
  for (const auto& file : files) {
    for (const double stated : {0.0, 30.0, 5.0}) {
      SCOPED_TRACE(std::string(file.name) + " stated " + std::to_string(stated));
      const media_fixtures::Bytes bytes = stated > 0 ? with_stated_length(file.source, stated) : file.source;
      const double pictures = decoded_end(file.source, "v:0");
      const double played = std::max(pictures, decoded_end(file.source, "a:0"));
      const auto profile = profile_media(bytes, true);
      std::optional<double> seconds;
      if (const auto* video = dynamic_cast<const VideoMediaProfile*>(profile.get()))
        seconds = video->duration_seconds();
      if (const auto* audio = dynamic_cast<const AudioMediaProfile*>(profile.get()))
        seconds = audio->duration_seconds();
      ASSERT_TRUE(seconds);
      EXPECT_NEAR(*seconds, played, 0.03);
      const auto length = detail::iso_media_length_seconds(bytes);
      ASSERT_TRUE(length);
      EXPECT_NEAR(*length, played, 0.03);
      if (pictures == 0) continue;
      const auto track = detail::probe_video_track_seconds(bytes);
      ASSERT_TRUE(track);
      EXPECT_NEAR(*track, pictures, 0.03);
    }
  }
}

// An FLV file lasts as long as ffmpeg plays it, from its earliest picture or sound shown: ffmpeg's writer starts its
// tags at the first picture's decoding, so H.264 with B-pictures at a picture a second starts 2 s in on the tags'
// clock (once 12.0 s for 10), and pictures at 0, 1 and 9 s, shown 9 s after their decoding starts, beside 3 s of
// sound (once 13.5 s for 10). The picture track ends where its last picture does, shown as long as its quickest.
TEST(ProfileMedia, AnFlvFileLastsAsFfmpegPlaysIt) {
  const auto flv = [](const std::string& pictures, std::vector<std::string> more) {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:" + pictures};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return orva_test::made_once("profiled flv " + pictures + std::to_string(more.size()),
                                [&] { return orva_test::ffmpeg_output(arguments, "flv"); });
  };
  const std::vector<std::string> h264{"-c:v", "libx264", "-threads", "2", "-g", "10", "-pix_fmt", "yuv420p"};
  const auto with = [](std::vector<std::string> first, const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  const std::vector<std::string> sound_10s{"-f", "lavfi", "-i", "sine=sample_rate=44100:duration=10"};
  const std::vector<std::string> sound_3s{"-f", "lavfi", "-i", "sine=sample_rate=44100:duration=3"};
  const media_fixtures::Bytes steady = flv("r=25:d=6", with(sound_10s, with(h264, {"-c:a", "aac", "-t", "6"})));
  const media_fixtures::Bytes slow = flv("r=1:d=10", with(sound_10s, with(h264, {"-c:a", "libmp3lame"})));
  const media_fixtures::Bytes held =
      flv("r=1:d=10", with(sound_3s, with({"-vf", "select='eq(n,0)+eq(n,1)+eq(n,9)'", "-fps_mode", "vfr"},
                                          with(h264, {"-c:a", "libmp3lame"}))));
  media_fixtures::Bytes cut = steady;
  cut.resize(cut.size() * 6 / 10);
  const struct {
    const char* name;
    const media_fixtures::Bytes& bytes;
  } files[] = {{"25 fps and AAC", steady}, {"1 fps and MP3", slow}, {"held pictures", held}, {"cut at 60 %", cut}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const double start = orva_test::decoded_stream(file.bytes, "v:0").format_start;
    const double pictures = decoded_end(file.bytes, "v:0") - start;
    const double played = std::max(pictures, decoded_end(file.bytes, "a:0") - start);
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(file.bytes, true));
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), played, 0.03);
    const auto track = detail::probe_video_track_seconds(file.bytes);
    ASSERT_TRUE(track);
    EXPECT_NEAR(*track, pictures, 0.03);
  }
}

// Where ffprobe's packets of the first stream `stream` ("v:0", "a:0") of the AVI file `bytes` end, each at its time
// and for its duration (0 without one): an AVI's picture times are its chunks' (ffprobe decodes x264's B-pictures in
// AVI without a time), an empty chunk holding the picture before. A chunk that runs past the file's end (a download
// cut short) is left out: ffmpeg decodes what there is of it, GStreamer's reader nothing.
double stream_packets_end(const media_fixtures::Bytes& bytes, const char* stream) {
  const orva_test::TempDir dir;
  const auto path = orva_test::write_bytes(dir, "media.avi", bytes);
  const auto probed =
      orva_test::run_program({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                              "packet=pts_time,dts_time,duration_time,pos", "-of", "json", path.string()});
  double end = 0;
  for (const auto& packet :
       orva_core::Json::parse(probed.begin(), probed.end()).value("packets", orva_core::Json::array())) {
    const auto number = [&](const char* name) {
      return packet.contains(name) && packet[name].is_string() && packet[name] != "N/A"
                 ? std::stod(packet[name].get<std::string>())
                 : -1.0;
    };
    // The chunk's data, after its id and its stated size.
    const auto pos = static_cast<std::size_t>(number("pos"));
    std::uint64_t stated = 0;
    for (std::size_t i = 0; i < 4; ++i) stated |= std::uint64_t{bytes.at(pos - 4 + i)} << (8U * i);
    if (pos + stated > bytes.size()) continue;
    const double at = std::max(number("pts_time"), number("dts_time"));
    if (at >= 0) end = std::max(end, at + std::max(0.0, number("duration_time")));
  }
  return end;
}

// An AVI file lasts as long as ffmpeg plays its chunks, whatever its stream headers state: ffmpeg's writer fills a
// variable picture rate with empty chunks, each a picture held, and counts a sound stream's empty chunks in the
// length it states (pictures at 0, 1 and 9 s over 3 s of MP3 once profiled as 12 s for 10). Each sound codec the
// writer puts in AVI, counted by its blocks, and a download cut short, which plays to its last whole chunk.
TEST(ProfileMedia, AnAviFileLastsAsItsChunksPlay) {
  const auto avi = [](const std::string& name, const std::string& pictures, const std::string& select,
                      std::vector<std::string> codecs, int sound_seconds) {
    return orva_test::made_once("profiled avi " + name, [&] {
      std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:" + pictures,
                                         "-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + std::to_string(sound_seconds)};
      if (!select.empty()) arguments.insert(arguments.end(), {"-vf", "select='" + select + "'", "-fps_mode", "vfr"});
      arguments.insert(arguments.end(), codecs.begin(), codecs.end());
      return orva_test::ffmpeg_output(arguments, "avi");
    });
  };
  const std::string held = "eq(n,0)+eq(n,1)+eq(n,9)";
  const std::vector<std::string> h264{"-c:v", "libx264", "-threads", "2", "-pix_fmt", "yuv420p"};
  const auto with = [](std::vector<std::string> first, const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  const auto& steady = avi("h264 mp3 25", "r=25:d=6", "", with(h264, {"-c:a", "libmp3lame"}), 6);
  media_fixtures::Bytes cut = steady;
  cut.resize(cut.size() * 6 / 10);
  const struct {
    const char* name;
    const media_fixtures::Bytes& bytes;
  } files[] = {
      {"held pictures over 3 s of MP3", orva_test::muted_screen_video("h264.avi", 3)},
      {"held MPEG-2 pictures over 3 s of AC-3",
       avi("mpeg2 ac3 held", "r=1:d=10", held, {"-c:v", "mpeg2video", "-threads", "2", "-c:a", "ac3"}, 3)},
      {"held pictures over 16 s of MP2", avi("h264 mp2 held", "r=1:d=10", held, with(h264, {"-c:a", "mp2"}), 16)},
      {"25 fps and MP3", steady},
      {"25 fps and AAC", avi("h264 aac 25", "r=25:d=6", "", with(h264, {"-c:a", "aac"}), 6)},
      {"25 fps under 4 s of AC-3", avi("h264 ac3 25", "r=25:d=6", "", with(h264, {"-c:a", "ac3"}), 4)},
      {"cut at 60 %", cut},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const double pictures = stream_packets_end(file.bytes, "v:0");
    const double played = std::max(pictures, stream_packets_end(file.bytes, "a:0"));
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(file.bytes, true));
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), played, 0.005);
    const auto track = detail::probe_video_track_seconds(file.bytes);
    ASSERT_TRUE(track);
    EXPECT_NEAR(*track, pictures, 0.005);
  }
}

// An AVI's chunks are read within bounds whatever their sizes state: lists nested a hundred thousand deep (a file of
// 1.2 MB) are read to a few levels, not down the stack, and a picture stream whose header states no rate has no
// time, so that the file lasts as its sound plays.
TEST(ProfileMedia, AnAvisChunksAreReadWithinBoundsWhateverTheyState) {
  const auto le32 = [](media_fixtures::Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8U * i));
  };
  media_fixtures::Bytes nested = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
  constexpr std::size_t kDepth = 100000;
  for (std::size_t i = 0; i < kDepth; ++i) {
    const std::size_t at = nested.size();
    nested.insert(nested.end(), {'L', 'I', 'S', 'T', 0, 0, 0, 0, 'h', 'd', 'r', 'l'});
    le32(nested, at + 4, static_cast<std::uint32_t>((kDepth - i) * 12 - 8));
  }
  le32(nested, 4, static_cast<std::uint32_t>(nested.size() - 8));
  EXPECT_FALSE(detail::read_avi_timing(nested));

  // The held pictures' file with its picture stream's dwRate (24 bytes into its stream header) set to 0.
  media_fixtures::Bytes unrated = orva_test::muted_screen_video("h264.avi", 3);
  const std::string_view vids = "strh\x38\0\0\0vids";
  const auto header = std::search(unrated.begin(), unrated.end(), vids.begin(), vids.end());
  ASSERT_NE(header, unrated.end());
  le32(unrated, static_cast<std::size_t>(header - unrated.begin()) + 8 + 24, 0);
  const auto timing = detail::read_avi_timing(unrated);
  ASSERT_TRUE(timing);
  EXPECT_FALSE(timing->pictures_end);
  EXPECT_NEAR(timing->seconds, stream_packets_end(unrated, "a:0"), 0.005);
}

}  // namespace
