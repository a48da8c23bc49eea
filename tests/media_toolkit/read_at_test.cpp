// The one reader of a file by offset, through reads the kernel cuts short or a signal interrupts (the preloaded shim's
// "pread-short"), and the readers of a caller's file over it: each reads what it reads on a file read whole.
#include "../../src/orva_multimodal/utils/detail/read_at.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/stream_origin.hpp"
#include "../../src/orva_multimodal/media_toolkit/processor/backends/transport_key_seek.hpp"
#include "../../src/orva_multimodal/media_toolkit/processor/backends/window_cut.hpp"
#include "../../src/orva_multimodal/utils/detail/file_head.hpp"
#include "orva_core/handles/fd.hpp"
#include "support/blocked_reads.hpp"
#include "support/child_check.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace read_at_file {

namespace backends = orva_multimodal::media_toolkit::processor::backends;
namespace detail = orva_multimodal::utils::detail;

TEST(ReadAt, GoesOnAfterShortAndInterruptedReadsToTheFilesEnd) {
  const orva_test::TempDir dir;
  std::string text(5000, '\0');
  // The pattern repeats every 23 bytes, so a piece resumed at the wrong offset shows up unless it
  // is off by a multiple of 23: a slip of 1024 bytes shifts the letters by 12.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  const std::string path = dir.write("bytes", text).string();
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t asked;
    std::size_t got;  // the bytes from `offset` on
  };
  // The expected count is what remains of the 5000 bytes, capped by what is asked: from 4500 that
  // is 500 of 1000, and 2999 + 2001 ends exactly at 5000. In the last case offset plus length
  // wraps round to 5, so an end computed by plain addition would seem to lie inside the file.
  const Case cases[] = {
      {"the file whole, in one call", 0, 5000, 5000},
      {"from inside it, past its end", 4500, 1000, 500},
      {"a read that ends at its end", 2999, 2001, 2001},
      {"at its end", 5000, 10, 0},
      {"past its end", 7000, 10, 0},
      {"past what an offset can address", ~std::uint64_t{0} - 4, 10, 0},
  };
  orva_test::in_child_with_short_reads(dir.path(), [&] {
    const orva_core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    orva_test::check_in_child(static_cast<bool>(file), 2, "the file did not open");
    // The reader is made from the bare descriptor number while file keeps ownership, so file has
    // to stay open for as long as reader is used.
    const detail::ReadAt reader = detail::reader_of(file.get());
    for (const Case& c : cases) {
      // Both buffers start as zeros at the full size asked, so comparing them whole further down
      // also covers the bytes after the last one read.
      std::vector<std::uint8_t> into(c.asked);
      std::vector<std::uint8_t> through(c.asked);
      const std::size_t got = detail::read_at(file.get(), c.offset, into);
      const std::size_t read = reader(c.offset, through);
      // substr throws when its start is past the end of the string, as 7000 is here, so cases that
      // expect nothing take an empty string instead.
      const std::string expected = c.got == 0 ? std::string() : text.substr(c.offset, c.got);
      orva_test::check_in_child(got == c.got && std::string(into.begin(), into.begin() + got) == expected, 3,
                                std::string(c.name) + ": read " + std::to_string(got) + " bytes");
      orva_test::check_in_child(read == got && through == into, 4,
                                std::string(c.name) + ": reader_of read " + std::to_string(read) + " bytes");
    }
  });
}

// What the readers of a caller's file make of it; each compared with what they make of it read whole.
struct Readings {
  std::size_t head_bytes = 0;
  bool transport_stream = false;
  // Empty when packet_clock gives no clock, which is a different reading from a clock with zero
  // joins.
  std::optional<std::size_t> joins;
  std::optional<std::int64_t> first_reference;
  std::optional<std::uint64_t> key_offset;
  bool seeks_from_start = false;
  std::optional<gint64> stated_ns;

  // Being defaulted, this compares every member, so a new field is checked as soon as readings_of
  // fills it.
  bool operator==(const Readings&) const = default;
};

// Runs each reader on the same path and start. The clock is worked out once and handed on to
// seeks_without_index, so a clock misread through short reads can change that answer as well as
// the joins.
Readings readings_of(const std::string& path, gint64 start_ns) {
  Readings made;
  made.head_bytes = detail::read_file_head(path, 64U << 10U).size();
  made.transport_stream = backends::is_transport_stream(path);
  const backends::PacketClock clock = backends::packet_clock(path);
  if (clock) {
    made.joins = clock->clock.joins.size();
    made.first_reference = clock->clock.first_reference;
  }
  if (const auto key = backends::TransportKeySeek::find(path, start_ns)) made.key_offset = key->key_offset();
  made.seeks_from_start = backends::seeks_without_index(path, start_ns, clock);
  made.stated_ns = backends::stated_length_ns(path);
  return made;
}

std::string described(const Readings& r) {
  return "head " + std::to_string(r.head_bytes) + ", ts " + std::to_string(r.transport_stream) + ", joins " +
         (r.joins ? std::to_string(*r.joins) : "none") + ", key at " +
         (r.key_offset ? std::to_string(*r.key_offset) : "none") + ", from start " +
         std::to_string(r.seeks_from_start) + ", stated " + (r.stated_ns ? std::to_string(*r.stated_ns) : "none");
}

TEST(ReadAt, TheReadersOfAFileReadThroughShortAndInterruptedReads) {
  struct Case {
    const char* name;
    const char* file;
    const media_fixtures::Bytes& bytes;
    double start;
    bool joined;  // whether the file's clock joins, as its walk must find through every read
  };
  const Case cases[] = {
      {"recordings joined by cat: the clock walk", "joined.ts", orva_test::jumping_transport_stream("joined"), 12.0,
       true},
      {"a long H.264 recording: the key picture's search", "long.ts", orva_test::long_h264_transport_stream(false),
       100.0, false},
      {"a wrapping clock: the times at both ends", "wrapping.ts", orva_test::recorded_transport_stream("wrapping"), 3.0,
       false},
      {"an MP4: its boxes", "front.mp4", orva_test::front_indexed_mp4(), 1.0, false},
      {"Matroska: its Cues", "late.mkv", orva_test::late_video_mkv(), 0.2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_test::TempDir dir;
    const std::string path = orva_test::write_bytes(dir, c.file, c.bytes).string();
    // Seconds become nanoseconds, so 0.2 gives 200000000.
    const auto start_ns = static_cast<gint64>(c.start * GST_SECOND);
    // The baseline is taken here, outside the child with short reads, and the child then repeats
    // the same calls on the same file to be compared with it.
    const Readings whole = readings_of(path, start_ns);
    // Checks the baseline itself first: two equal readings would prove nothing about the clock
    // walk if neither had found the join. A missing clock counts as not joined, and a mismatch
    // ends the whole test, leaving later cases unrun.
    ASSERT_EQ(whole.joins.has_value() && *whole.joins > 0, c.joined) << described(whole);
    orva_test::in_child_with_short_reads(dir.path(), [&] {
      const Readings through = readings_of(path, start_ns);
      orva_test::check_in_child(through == whole, 2,
                                "read whole: " + described(whole) + "; through short reads: " + described(through));
    });
  }
}

}  // namespace read_at_file
}  // namespace
