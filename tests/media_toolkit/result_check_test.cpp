// What the processors check of what their pipelines wrote: the result's header (an MP4 whose tracks all have
// a time scale and a sample entry, with a track of the wanted kind; other containers through the container
// parser).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/track_spans.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_result_check.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/picture_timing.hpp"

namespace {

using media_fixtures::Bytes;
using orva_multimodal::media_toolkit::processor::backends::result_header_parses;
using orva_multimodal::media_toolkit::processor::backends::ResultTrack;
using orva_multimodal::media_toolkit::processor::backends::video_timescale_for;

// Where the first box of `type` starts its body (after its size and type).
std::size_t body_of(const Bytes& bytes, std::string_view type) {
  const auto at = std::search(bytes.begin(), bytes.end(), type.begin(), type.end());
  EXPECT_NE(at, bytes.end()) << type;
  return static_cast<std::size_t>(at - bytes.begin()) + 4;
}

void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

TEST(ResultCheck, AHeaderMustParseWithTheWantedTrack) {
  const Bytes video = media_fixtures::make_video(1.0, 160, 120, 10);
  const Bytes sound = media_fixtures::run_gst_pipeline(
      "audiotestsrc num-buffers=20 ! voaacenc ! mp4mux ! filesink location={out}", ".m4a");
  const Bytes avi = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48,framerate=5/1 ! jpegenc ! avimux ! "
      "filesink location={out}",
      ".avi");
  const auto changed = [&](std::function<void(Bytes&)> change) {
    Bytes out = video;
    change(out);
    return out;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    ResultTrack wanted;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"mp4 video", video, ResultTrack::video, true},
      {"mp4 video, asked for sound", video, ResultTrack::audio, true},
      {"m4a sound", sound, ResultTrack::audio, true},
      {"m4a sound, asked for video", sound, ResultTrack::video, false},
      {"avi video", avi, ResultTrack::video, true},
      // A track without sample entries, or without a time scale, is what a pad that never got data leaves.
      {"a track without sample entries", changed([](Bytes& b) { put32(b, body_of(b, "stsd") + 4, 0); }),
       ResultTrack::video, false},
      {"a track without a time scale", changed([](Bytes& b) { put32(b, body_of(b, "mdhd") + 12, 0); }),
       ResultTrack::video, false},
      {"a movie box longer than the file", changed([](Bytes& b) { put32(b, body_of(b, "moov") - 8, 0x7fffffff); }),
       ResultTrack::video, false},
      // One broken track is enough for a player to refuse the file, though the wanted one (the first) reads.
      {"the last track past its movie box", changed([](Bytes& b) {
         const std::string_view trak = "trak";
         const auto last = std::find_end(b.begin(), b.end(), trak.begin(), trak.end());
         put32(b, static_cast<std::size_t>(last - b.begin()) - 4, 0x7fffffff);
       }),
       ResultTrack::video, false},
      {"no movie box", changed([](Bytes& b) { std::copy_n("free", 4, b.begin() + body_of(b, "moov") - 4); }),
       ResultTrack::video, false},
      {"cut short", Bytes(video.begin(), video.begin() + video.size() / 2), ResultTrack::video, false},
      {"text", media_fixtures::to_bytes(std::string(4000, 'Z')), ResultTrack::video, false},
      {"nothing", Bytes{}, ResultTrack::audio, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result_header_parses(c.bytes, c.wanted), c.parses);
  }
}

// A picture track shorter than a fifth of its movie is read once it is given the movie's length; the refusal
// that names both lengths is left for a track whose header cannot state that length: a version 0 media header
// of 16384 units a second holds 262143.99 s, so a movie of five times that (1310719.99 s) is its boundary.
TEST(ResultCheck, APictureTrackIsNamedSkippedOnlyWhereItsHeaderCannotHoldTheMovie) {
  using orva_multimodal::media_toolkit::processor::backends::skipped_picture_track;
  const Bytes& still = orva_test::timing_fixtures().still_under_6s.bytes;  // 1 s of pictures, 6 s of sound
  EXPECT_FALSE(skipped_picture_track(still, {}));
  const auto movie_of = [&](std::uint32_t milliseconds) {
    Bytes bytes = still;
    put32(bytes, body_of(bytes, "mvhd") + 16, milliseconds);  // version 0: the duration after scale (1000)
    return bytes;
  };
  EXPECT_FALSE(skipped_picture_track(movie_of(1310719000U), {}));
  const auto skipped = skipped_picture_track(movie_of(1310720000U), {});
  ASSERT_TRUE(skipped);
  EXPECT_NE(std::string(skipped->message()).find("This media's picture track lasts 1.000s of its 6.000s"),
            std::string::npos)
      << skipped->message();
}

// A video track's units: 90 kHz while its 32-bit lengths state the output and a hundredth more, then the finest
// coarser scale that still does (a day of a security camera: 45 kHz), down to 600 Hz, kept past what that states
// (the run's check refuses such a result).
TEST(ResultCheck, AVideoTrackGetsTheFinestUnitsItsHeaderCanStateTheOutputIn) {
  struct Case {
    double seconds;
    unsigned timescale;
  };
  for (const auto& c :
       {Case{0, 90000}, Case{10, 90000}, Case{47249, 90000}, Case{47250, 45000}, Case{86400, 45000}, Case{94498, 45000},
        Case{94499, 30000}, Case{2.0e6, 1800}, Case{7.0e6, 600}, Case{7.2e6, 600}, Case{1e12, 600}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(video_timescale_for(c.seconds), c.timescale);
  }
}

}  // namespace
