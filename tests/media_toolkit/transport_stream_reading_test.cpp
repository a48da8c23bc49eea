// How a clip reaches its window in an MPEG transport stream as recorders write them: by a seek, or by reading the
// file from its start. A stream whose 33-bit clock wraps is read from its start whatever the window: tsdemux places
// the times after a seek across the wrap by how far it read before it, so a seek would make the clip depend on
// timing. The wrap is found from the file's last packets as well as its first, read back past a capture's padding
// of null packets to the last one with a time. So is a stream whose clock
// references come a second apart (one picture a second): tsdemux lands a seek by its own count of that clock. So is
// one whose pictures are not H.264 and whose key pictures lie more than 2 s apart: tsdemux takes the first picture
// it meets after a seek for a key picture in every codec but H.264.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/window_cut.hpp"
#include "../../src/orva_multimodal/utils/detail/transport_stream.hpp"
#include "support/media/ffmpeg_media.hpp"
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
    EXPECT_EQ(backends::seeks_without_index(path.string(), static_cast<gint64>(c.start * GST_SECOND), backends::packet_clock(path.string())), c.from_start);
  }
}

// The wrap is told by the last time lying more than half the clock's range below the first, wherever it comes: in
// the file's first packets (the recording's wraps 0.24 s after its first picture), read with the whole file as
// its tail, or with only its last packets.
TEST(TransportStreamReading, AClockWrapsWhereItsLastTimeLiesFarBelowItsFirst) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& bytes;
    bool wraps;
  };
  const Case cases[] = {
      {"a clock that wraps", orva_test::recorded_transport_stream("wrapping"), true},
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

}  // namespace transport_stream_reading
}  // namespace
