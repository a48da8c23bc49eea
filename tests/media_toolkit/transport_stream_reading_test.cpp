// How a clip reaches its window in an MPEG transport stream as recorders write them: by a seek, or by reading the
// file from its start. A stream whose 33-bit clock wraps is read from its start whatever the window: tsdemux places
// the times after a seek across the wrap by how far it read before it, so a seek would make the clip depend on
// timing. The wrap is found from the file's last packets as well as its first, read back past a capture's padding
// of null packets to the last one with a time. So is a stream whose clock
// references come a second apart (one picture a second): tsdemux lands a seek by its own count of that clock. So is
// one whose pictures are not H.264 and whose key pictures lie more than 2 s apart: tsdemux takes the first picture
// it meets after a seek for a key picture in every codec but H.264. A late window of an H.264 stream is seeked to the
// IDR picture it is decoded from, which is found in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/private_sound.hpp"
#include "../../src/orva_multimodal/media_toolkit/processor/backends/transport_key_seek.hpp"
#include "../../src/orva_multimodal/media_toolkit/processor/backends/window_cut.hpp"
#include "../../src/orva_multimodal/utils/detail/matroska.hpp"  // read_from
#include "../../src/orva_multimodal/utils/detail/transport_stream.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace transport_stream_reading {

namespace backends = orva_multimodal::media_toolkit::processor::backends;
namespace detail = orva_multimodal::utils::detail;

TEST(TransportStreamReading, AStreamWhoseClockWrapsIsReadFromItsStartForEveryWindow) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    double start;
    bool from_start;
  };
  const Case cases[] = {
      {"a clock that wraps, from its start", orva_test::recorded_transport_stream("wrapping"), 0.0, true},
      {"a clock that wraps, a second in", orva_test::recorded_transport_stream("wrapping"), 1.0, true},
      {"a clock that wraps, after the wrap", orva_test::recorded_transport_stream("wrapping"), 4.0, true},
      {"a clock that wraps, its capture padded at its end", orva_test::recorded_transport_stream("wrapping padded"),
       1.0, true},
      {"clock references that wrap before the presentation times, late",
       orva_test::recorded_transport_stream("wrapping late"), 5.0, true},
      {"a broadcast, an hour in", orva_test::recorded_transport_stream("broadcast"), 1.0, false},
      {"ffmpeg's H.264", orva_test::mpeg_transport_stream(true), 1.0, false},
      {"pictures that start after the sound, past the sound's lead",
       orva_test::recorded_transport_stream("video after sound"), 1.0, false},
      {"one picture a second, from its start", orva_test::picture_a_second_transport_stream("ffmpeg"), 0.0, true},
      {"one picture a second, 20 s in", orva_test::picture_a_second_transport_stream("ffmpeg"), 20.0, true},
      {"one picture a second with AAC", orva_test::picture_a_second_transport_stream("ffmpeg aac"), 10.0, true},
      {"one picture a second from GStreamer's muxer", orva_test::picture_a_second_transport_stream("mpegtsmux"), 5.0,
       true},
      {"two pictures a second", orva_test::picture_a_second_transport_stream("ffmpeg aac 2 fps"), 10.0, false},
      {"HEVC at two pictures a second, a key picture every 5 s", orva_test::slide_show_transport_stream("hevc 2 fps"),
       8.0, true},
      {"the same with AAC", orva_test::slide_show_transport_stream("hevc aac 2 fps"), 8.0, true},
      {"MPEG-2 at two pictures a second", orva_test::slide_show_transport_stream("mpeg2 2 fps"), 8.0, true},
      {"ffmpeg's MPEG-2, a key picture every 12", orva_test::mpeg_transport_stream(false), 3.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_test::TempDir dir;
    const auto path = orva_test::write_bytes(dir, "rec.ts", c.bytes);
    EXPECT_EQ(backends::seeks_without_index(path.string(), static_cast<gint64>(c.start * GST_SECOND),
                                            backends::packet_clock(path.string())),
              c.from_start);
  }
}

// The wrap is told by the last time lying more than half the clock's range below the first time or the first clock
// reference, wherever it comes: in the file's first packets (the recording's wraps 0.24 s after its first picture;
// another's first reference lies 0.7 s before the wrap, all its presentation times after it), read with the whole
// file as its tail, or with only its last packets.
TEST(TransportStreamReading, AClockWrapsWhereItsLastTimeLiesFarBelowItsFirst) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    bool wraps;
  };
  const Case cases[] = {
      {"a clock that wraps", orva_test::recorded_transport_stream("wrapping"), true},
      {"clock references that wrap before the presentation times",
       orva_test::recorded_transport_stream("wrapping late"), true},
      {"a broadcast, an hour in", orva_test::recorded_transport_stream("broadcast"), false},
      {"a recording cut inside a group of pictures", orva_test::recorded_transport_stream("mid-gop"), false},
      {"pictures that start after the sound", orva_test::recorded_transport_stream("video after sound"), false},
  };
  constexpr std::size_t kPacket = 188;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t> whole(c.bytes.data(), c.bytes.size());
    const std::size_t tail_bytes = whole.size() - (whole.size() / kPacket / 2) * kPacket;
    EXPECT_EQ(detail::transport_stream_clock_wraps(whole.first(64U << 10U), whole), c.wraps);
    EXPECT_EQ(detail::transport_stream_clock_wraps(whole.first(64U << 10U), whole.last(tail_bytes)), c.wraps);
  }
}

// ffprobe's last key picture of the file at `path` that starts by `start` (counted from the file's first time, as
// ffprobe gives it), on the same timeline.
double last_key_picture_by(const std::string& path, double start) {
  const auto first = orva_test::format_start_time(path);
  std::istringstream packets(media_fixtures::to_string(
      orva_test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "packet=pts_time,flags", "-of", "csv=p=0", path})));
  double last = -1;
  for (std::string line; std::getline(packets, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
    const double at = std::stod(line.substr(0, comma)) - first;
    if (at <= start + 1e-6) last = std::max(last, at);
  }
  return last;
}

// The IDR picture a window is decoded from, found in the file by its times: ffprobe's last key picture by the window's
// start, wherever in the file, with or without sound ahead of the pictures. None where the last key picture is a
// recovery point (a stream refreshed a stripe at a time, whose seek is sent again before it), or the pictures are
// not H.264.
TEST(TransportStreamReading, TheKeyPictureAWindowIsDecodedFromIsFoundInTheFile) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    double start;
    bool found;
  };
  const Case cases[] = {
      {"sound leading, 100 s in", orva_test::long_h264_transport_stream(true), 100.0, true},
      {"sound leading, a frame before a key picture", orva_test::long_h264_transport_stream(true), 110.58, true},
      {"sound leading, on a key picture", orva_test::long_h264_transport_stream(true), 110.6233, true},
      {"sound leading, near its end", orva_test::long_h264_transport_stream(true), 149.0, true},
      {"sound leading, before its second key picture", orva_test::long_h264_transport_stream(true), 5.0, true},
      {"no sound lead, 100 s in", orva_test::long_h264_transport_stream(false), 100.0, true},
      {"intra refresh", orva_test::intra_refresh_without_index("ts"), 8.0, false},
      {"HEVC", orva_test::slide_show_transport_stream("hevc"), 20.5, false},
      {"MPEG-2", orva_test::mpeg_transport_stream(false), 3.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_test::TempDir dir;
    const auto path = orva_test::write_bytes(dir, "rec.ts", c.bytes).string();
    const auto key = backends::TransportKeySeek::find(path, static_cast<gint64>(c.start * GST_SECOND));
    ASSERT_EQ(key.has_value(), c.found);
    if (!key) continue;
    EXPECT_NEAR(static_cast<double>(key->key_ns()) / GST_SECOND, last_key_picture_by(path, c.start), 1e-4);
    EXPECT_LT(key->key_offset(), c.bytes.size());
    EXPECT_EQ(c.bytes[key->key_offset()], 0x47);  // a packet's start
  }
}

// The sound frames of a transport stream's recording, as ffprobe reads them: where the first starts and where the last
// ends (90 kHz ticks, the stream's own clock).
struct SoundSpan {
  std::int64_t first = 0;
  std::int64_t end = 0;
};
SoundSpan sound_span(const media_fixtures::Bytes& ts) {
  const orva_test::TempDir dir;
  const auto path = orva_test::write_bytes(dir, "rec.ts", ts).string();
  std::istringstream packets(media_fixtures::to_string(
      orva_test::run_program({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                              "packet=pts,duration", "-of", "csv=p=0", path})));
  std::optional<SoundSpan> span;
  for (std::string line; std::getline(packets, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::int64_t pts = std::stoll(line.substr(0, comma));
    const std::int64_t ends = pts + std::stoll(line.substr(comma + 1));
    if (!span) span = SoundSpan{.first = pts, .end = ends};
    span->first = std::min(span->first, pts);
    span->end = std::max(span->end, ends);
  }
  EXPECT_TRUE(span.has_value());
  return span.value_or(SoundSpan{});
}

// Two recordings joined with `cat` (the second's clock 1000 s before the first's), whose sound runs 1 s past their
// pictures: the second's sound follows where the first's last sound frame ends, its packets' frames counted from
// their headers, in each sound codec a transport stream carries: AAC in ADTS, MPEG audio layers II and III (MPEG-1
// and the half rates of MPEG-2), AC-3 (at 44.1 kHz its frames padded by one word every other), E-AC-3 and Opus (its
// packets by their control headers and tables of contents; a PES of five, the last recording's last of one).
TEST(TransportStreamReading, AJoinedRecordingsSoundFollowsWhereTheLastSoundFrameEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> sound;
  };
  const Case cases[] = {
      {"AAC at 48 kHz", {"-c:a", "aac", "-ar", "48000"}},
      {"AAC at 44.1 kHz", {"-c:a", "aac", "-ar", "44100"}},
      {"MP2", {"-c:a", "mp2", "-ar", "48000", "-b:a", "128k"}},
      {"MP2 at 24 kHz", {"-c:a", "mp2", "-ar", "24000", "-b:a", "64k"}},
      {"MP3", {"-c:a", "libmp3lame", "-ar", "44100", "-b:a", "128k"}},
      {"MP3 at 22.05 kHz", {"-c:a", "libmp3lame", "-ar", "22050", "-b:a", "32k"}},
      {"AC-3", {"-c:a", "ac3", "-ar", "48000"}},
      {"AC-3 at 44.1 kHz", {"-c:a", "ac3", "-ar", "44100", "-b:a", "96k"}},
      {"E-AC-3", {"-c:a", "eac3", "-ar", "48000"}},
      {"Opus", {"-c:a", "libopus"}},
      {"Opus in stereo, its packets past 255 bytes", {"-c:a", "libopus", "-ac", "2", "-b:a", "160k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recording = [&](const char* tone, const char* offset) {
      std::vector<std::string> arguments{"-f",   "lavfi",   "-i",      "testsrc2=s=64x48:r=25:d=2",
                                         "-f",   "lavfi",   "-i",      std::string("sine=f=") + tone + ":d=3",
                                         "-c:v", "libx264", "-preset", "ultrafast",
                                         "-g",   "25"};
      arguments.insert(arguments.end(), c.sound.begin(), c.sound.end());
      arguments.insert(arguments.end(), {"-output_ts_offset", offset});
      return orva_test::ffmpeg_output_on_two_cores(arguments, "ts");
    };
    const media_fixtures::Bytes first = recording("440", "2000");
    const media_fixtures::Bytes second = recording("880", "1000");
    media_fixtures::Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    const auto clock = detail::read_transport_stream_clock(joined);
    ASSERT_TRUE(clock.has_value());
    ASSERT_FALSE(clock->joins.empty());
    // The shift of the sound at the file's end (ffmpeg writes the sound on PID 0x101).
    const std::int64_t shift = clock->shift_at(joined.size() - 1, 0x101);
    // 27 MHz units; within a tenth of a millisecond (ffprobe rounds each frame's length to a 90 kHz tick).
    EXPECT_NEAR(static_cast<double>(sound_span(second).first * 300 + shift),
                static_cast<double>(sound_span(first).end * 300), 2700.0);
  }
}

// ffmpeg's M2TS carries AAC and MP2 as private streams whose program map entry names no codec (tsdemux gave them
// no pad: the file had no sound). Their first frames name them, and every program map is rewritten alike however
// the pulls that carry it cut the file, those of a recording joined by `cat` after one cut inside a packet (its
// packets off the first's steps: its program maps once kept their old type, and tsdemux stalled on the stream it
// changed) included; a stream whose type names its codec is left as it is.
TEST(TransportStreamReading, APrivateSoundStreamIsNamedByItsFrames) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> type;  // the sound's new stream type; none when nothing is rewritten
    bool joined_after_cut = false;     // the file cut 77 bytes into a packet past 60 % of it, then itself joined
  };
  for (const Case& c : {Case{"aac.m2ts", 0x0F}, Case{"mp2.m2ts", 0x03}, Case{"aac.ts", std::nullopt},
                        Case{"mp2.m2ts", 0x03, true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.joined_after_cut ? " joined after a cut" : ""));
    const media_fixtures::Bytes& recording = orva_test::beep_video(c.name);
    const std::size_t cut = recording.size() * 6 / 10 / 192 * 192 + 77;
    media_fixtures::Bytes joined(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(cut));
    joined.insert(joined.end(), recording.begin(), recording.end());
    const media_fixtures::Bytes& file = c.joined_after_cut ? joined : recording;
    const detail::ReadAt read_at = detail::read_from(file);
    const std::optional<backends::PrivateSoundPlan> plan = backends::plan_private_sound(read_at);
    ASSERT_EQ(plan.has_value(), c.type.has_value());
    if (!plan) continue;
    ASSERT_EQ(plan->stream_types.size(), 1U);
    EXPECT_EQ(plan->stream_types.begin()->second, *c.type);
    media_fixtures::Bytes whole(file.begin(), file.end());
    backends::rewrite_program_maps(whole, 0, *plan, read_at);
    EXPECT_NE(whole, file);
    if (c.joined_after_cut) {
      // The recording joined is rewritten as it is on its own.
      media_fixtures::Bytes alone(recording.begin(), recording.end());
      backends::rewrite_program_maps(alone, 0, *plan, detail::read_from(recording));
      EXPECT_TRUE(std::equal(alone.begin(), alone.end(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
    // Pulls of a tsdemux (100 packets), of its first scan (50 of the largest packets) and of no packet's size.
    for (const std::size_t piece : {std::size_t{19200}, std::size_t{10400}, std::size_t{4096}, std::size_t{187}}) {
      SCOPED_TRACE(piece);
      media_fixtures::Bytes pulled(file.begin(), file.end());
      for (std::size_t at = 0; at < pulled.size(); at += piece) {
        const std::size_t size = std::min(piece, pulled.size() - at);
        backends::rewrite_program_maps(std::span<std::uint8_t>(pulled).subspan(at, size), at, *plan, read_at);
      }
      EXPECT_EQ(pulled, whole);
    }
    // Rewritten once, a program map is left as it is: it names the stream by its codec.
    media_fixtures::Bytes again = whole;
    backends::rewrite_program_maps(again, 0, *plan, detail::read_from(whole));
    EXPECT_EQ(again, whole);
    EXPECT_FALSE(backends::plan_private_sound(detail::read_from(whole)));
  }
}

}  // namespace transport_stream_reading
}  // namespace
