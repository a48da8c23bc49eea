// MPEG transport streams as recorders and ffmpeg write them: a profile gives ffprobe's length and picture rate,
// whichever table comes first, whatever the times (an hour in, a clock that wraps, a cut in the middle of a group
// of pictures).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../src/orva_multimodal/utils/detail/transport_stream.hpp"
#include "orva_core/json.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_multimodal::utils;

struct Probed {
  double seconds = 0;
  double frame_rate = 0;
};

// ffprobe's length of the file and the picture rate of its video.
Probed ffprobe(const media_fixtures::Bytes& ts) {
  const orva_test::TempDir dir;
  const auto path = orva_test::write_bytes(dir, "in.ts", ts);
  const auto out = orva_test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "format=duration:stream=r_frame_rate", "-of", "json", path.string()});
  const auto json = orva_core::Json::parse(out.begin(), out.end());
  const std::string rate = json["streams"][0]["r_frame_rate"].get<std::string>();
  const auto slash = rate.find('/');
  return {std::stod(json["format"]["duration"].get<std::string>()),
          std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1))};
}

// A multiplex of programs whose clocks differ lasts as long as its longest program.
TEST(ProfileMedia, TransportStreamsHaveFfprobesLengthAndPictureRate) {
  auto streams = orva_test::transport_streams();
  streams.push_back({"two programs, the second's clock 3 s later", orva_test::two_program_transport_stream()});
  for (const auto& c : streams) {
    SCOPED_TRACE(c.name);
    const Probed expected = ffprobe(c.bytes);
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(c.bytes, true));
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->mime_type(), "video/mp2t");
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), expected.seconds, 0.005);
    ASSERT_TRUE(video->fps());
    EXPECT_NEAR(*video->fps(), expected.frame_rate, 0.001);
  }
}

// A Blu-ray's or camcorder's M2TS carries AC-3 under the extended stream id (0xfd), not the private one: a file whose
// sound runs on past its pictures lasts as long as its sound, as ffprobe reads it, under MPEG-2 slides (0.2 fps,
// which MPEG-2 writes as 0.749 fps at the slides' times) and under H.264.
TEST(ProfileMedia, AnM2tsWhoseSoundRunsPastItsPicturesLastsAsLongAsItsSound) {
  const struct {
    const char* name;
    std::vector<std::string> pictures;
    const char* seconds;
    double sound_seconds;
  } cases[] = {
      {"MPEG-2 slides", {"-c:v", "mpeg2video", "-g", "10", "-q:v", "4"}, "r=0.2:d=20", 20},
      {"H.264", {"-c:v", "libx264", "-threads", "2"}, "r=25:d=6", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"-f", "lavfi", "-i", std::string("testsrc2=s=160x120:") + c.seconds,
                                       "-f", "lavfi", "-i", "sine=f=1000:r=48000:d=" + std::to_string(c.sound_seconds)};
    arguments.insert(arguments.end(), c.pictures.begin(), c.pictures.end());
    arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p", "-c:a", "ac3"});
    const auto m2ts = orva_test::ffmpeg_output(arguments, "m2ts");
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(m2ts, true));
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), ffprobe(m2ts).seconds, 0.05);
    // To its last sound packet's start, as ffmpeg counts it: the sound's length but for that packet's frames.
    EXPECT_NEAR(*video->duration_seconds(), c.sound_seconds, 0.1);
  }
}

// A clock that jumps: a profile lasts as long as ffmpeg plays the file, on its one timeline: a capture's signal loss
// past the first 4 MiB is kept, recordings joined by `cat` last as long as both (not the 1,010 s between their
// clocks; ffprobe's own reading of such a file is no length, so ffmpeg's copy of it onto its timeline is read), a
// hole between them is kept, and a clock that wraps runs on. A first recording cut inside a packet leaves the
// second's packets off its steps: they are found again where their sync bytes run on, and the file lasts as long. The
// second recording follows the first where the stream met first after the join ends; where the first's sound runs on
// past its pictures, all after that sound's end, its last packet's frames counted. At one picture a second ffmpeg hands
// the first recording's last picture on after the second's first sound, which places the second's pictures after the
// first's last picture, one sound frame (23 ms) earlier than the file's order places them. Copies of joined recordings
// joined again by `cat` (a dashcam's day) last as long as all of them: past the size the probe reads of other files,
// and past the joins the clock keeps (the first half and the latest).
TEST(ProfileMedia, TransportStreamsWhoseClockJumpsLastAsLongAsFfmpegPlaysThem) {
  enum class Copies { one, past_probe_cap, past_joins_kept };
  struct Case {
    const char* kind;
    bool joined;
    double within;
    Copies copies = Copies::one;
  };
  const Case cases[] = {{"outage", false, 0.01},
                        {"joined", true, 0.01},
                        {"joined hevc", true, 0.01},
                        {"joined mpeg2", true, 0.01},
                        {"joined after cut", true, 0.01},
                        {"joined sound short", true, 0.01},
                        {"joined sound long", true, 0.01},
                        {"joined 1 fps", true, 0.01},
                        {"joined 1 fps sound", true, 0.025},
                        {"apart", false, 0.01},
                        {"wrapping 1 fps", false, 0.01},
                        {"joined wrapping", true, 0.01},
                        {"joined", true, 0.01, Copies::past_probe_cap},
                        {"joined fifth of a second", true, 0.01, Copies::past_joins_kept}};
  for (const Case& c : cases) {
    const auto& one = orva_test::jumping_transport_stream(c.kind);
    // Each copy's two recordings jump twice: back at their join, and on to the next copy's.
    const std::size_t count = c.copies == Copies::past_probe_cap    ? MAX_PROBE_INPUT_BYTES / one.size() + 1
                              : c.copies == Copies::past_joins_kept ? detail::kMostClockJoins / 2 + 64
                                                                    : 1;
    SCOPED_TRACE(std::string(c.kind) + ", " + std::to_string(count) + " copies");
    media_fixtures::Bytes copies;
    copies.reserve(count > 1 ? count * one.size() : 0);
    for (std::size_t i = 0; count > 1 && i < count; ++i) copies.insert(copies.end(), one.begin(), one.end());
    const auto& ts = count > 1 ? copies : one;
    const Probed expected = ffprobe(c.joined ? orva_test::ffmpeg_timeline(ts) : ts);
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(ts, true));
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), expected.seconds, c.within);
  }
}

}  // namespace

namespace {

// Where the streams of `ts` end on their presentation times as ffprobe reads their packets, counted from the file's
// first time: a picture lasts `picture_seconds` (ffprobe gives a transport stream's pictures no length).
double packets_end(const media_fixtures::Bytes& ts, double picture_seconds) {
  const orva_test::TempDir dir;
  const auto path = orva_test::write_bytes(dir, "in.ts", ts);
  const auto out = orva_test::run_program({"ffprobe", "-v", "error", "-show_entries",
                                           "format=start_time:stream=index,codec_type:packet=stream_index,pts_time,"
                                           "duration_time",
                                           "-of", "json", path.string()});
  const auto json = orva_core::Json::parse(out.begin(), out.end());
  std::vector<bool> video;
  for (const auto& stream : json["streams"]) video.push_back(stream["codec_type"].get<std::string>() == "video");
  double end = 0;
  for (const auto& packet : json["packets"]) {
    const bool picture = video.at(packet["stream_index"].get<std::size_t>());
    const double length = picture || !packet.contains("duration_time")
                              ? picture_seconds
                              : std::stod(packet["duration_time"].get<std::string>());
    end = std::max(end, std::stod(packet["pts_time"].get<std::string>()) + length);
  }
  return end - std::stod(json["format"]["start_time"].get<std::string>());
}

}  // namespace

// One damaged time, or a slide held longer than the clock's cap, is no jump of the clock: a sound PES whose time a
// reception error moved by -3, +5 or +0.3 s (ffprobe's 20.023 s for every one), flagged in error or not, and a
// damaged time in error among the file's last packets, leave the file as long as it was; a slide held 10.5, 12 or
// 30 s after pictures at 0, 1 and 2 s, with sound or without, and x264's defaults one picture every 12 s, last as
// long as their streams' presentation times run. None of them has a join of its clock.
TEST(ProfileMedia, OneDamagedTimeOrAHeldSlideIsNoJumpOfATransportStreamsClock) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    double seconds;
  };
  const double undamaged = ffprobe(orva_test::damaged_transport_stream("")).seconds;
  const auto slide = [](const char* kind, double picture_seconds) {
    const auto& ts = orva_test::held_slide_transport_stream(kind);
    return Case{kind, ts, packets_end(ts, picture_seconds)};
  };
  const Case cases[] = {
      {"a sound time 3 s early", orva_test::damaged_transport_stream("-3 s"), undamaged},
      {"a sound time 3 s early, in error", orva_test::damaged_transport_stream("-3 s in error"), undamaged},
      {"a sound time 5 s late", orva_test::damaged_transport_stream("+5 s"), undamaged},
      {"a sound time 5 s late, in error", orva_test::damaged_transport_stream("+5 s in error"), undamaged},
      {"a sound time 0.3 s late", orva_test::damaged_transport_stream("+0.3 s"), undamaged},
      {"a sound time 0.3 s late, in error", orva_test::damaged_transport_stream("+0.3 s in error"), undamaged},
      {"the last sound time 30 s late, in error", orva_test::damaged_transport_stream("+30 s at its end in error"),
       undamaged},
      slide("10.5 s", 1.0),
      slide("12 s", 1.0),
      slide("30 s", 1.0),
      slide("10.5 s aac", 1.0),
      slide("12 s aac", 1.0),
      slide("30 s aac", 1.0),
      slide("every 12 s", 12.0),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = detail::read_transport_stream_clock(c.bytes);
    ASSERT_TRUE(clock.has_value());
    EXPECT_TRUE(clock->joins.empty());
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(c.bytes, true));
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), c.seconds, 0.03);
  }
}
