// The one reader of a file's first bytes and the readers over it: only a regular file is read, a FIFO without a
// writer never holds the call, a short file gives what it holds; the EBML signature; an FLV file's first tags.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../src/orva_multimodal/utils/detail/file_head.hpp"
#include "../../src/orva_multimodal/utils/detail/matroska.hpp"
#include "../../src/orva_multimodal/utils/detail/video_frame_size.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace file_head {

namespace detail = orva_multimodal::utils::detail;
using Bytes = std::vector<std::uint8_t>;

std::string as_text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(FileHead, ReadsOnlyARegularFileAndNoFurtherThanAsked) {
  const orva_test::TempDir dir;
  const std::string ten = dir.write("ten", "0123456789").string();
  const std::string empty = dir.write("empty", "").string();
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open that waited would never return
  struct Case {
    const char* name;
    std::string path;
    std::size_t most;
    std::string bytes;
    bool open;
  };
  const Case cases[] = {
      {"a file longer than the head", ten, 4, "0123", true},
      {"a file shorter than the head", ten, 64, "0123456789", true},
      {"an empty file", empty, 4, "", true},
      {"a FIFO without a writer", fifo, 4, "", false},
      {"a folder", dir.path().string(), 4, "", false},
      {"a device", "/dev/zero", 4, "", false},
      {"no file", (dir.path() / "missing").string(), 4, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_text(detail::read_file_head(c.path, c.most)), c.bytes);
    const detail::FileHead head = detail::open_file_head(c.path, c.most);
    EXPECT_EQ(as_text(head.bytes), c.bytes);
    ASSERT_EQ(static_cast<bool>(head.file), c.open);
    if (c.open) {  // the file stays open for reads further in
      char last = 0;
      EXPECT_EQ(::pread(head.file.get(), &last, 1, 0), c.bytes.empty() ? 0 : 1);
    }
  }
}

TEST(FileHead, TheEbmlSignatureStartsAMatroskaFile) {
  struct Case {
    const char* name;
    Bytes head;
    bool ebml;
  };
  const Case cases[] = {
      {"the EBML header's ID and more", {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42}, true},
      {"the ID alone", {0x1A, 0x45, 0xDF, 0xA3}, true},
      {"three bytes of it", {0x1A, 0x45, 0xDF}, false},
      {"an MPEG pack header", {0x00, 0x00, 0x01, 0xBA}, false},
      {"the ID one byte in", {0x00, 0x1A, 0x45, 0xDF, 0xA3}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::starts_with_ebml(c.head), c.ebml);
  }
}

// An FLV file: its header, then each tag (type, 3 bytes of length, 3 bytes of milliseconds and the high byte, 3 of
// stream id, its data) after the 4-byte length of the one before. A picture's composition time is in milliseconds.
struct FlvTag {
  std::uint8_t type;
  std::uint32_t ms;
  std::uint32_t composition = 0;
};
Bytes flv(const std::vector<FlvTag>& tags) {
  Bytes out{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  for (const auto& [type, ms, composition] : tags) {
    // H.264 and AAC media, not their setup.
    const Bytes data = type == 9
                           ? Bytes{0x17, 1, static_cast<std::uint8_t>(composition >> 16U),
                                   static_cast<std::uint8_t>(composition >> 8U), static_cast<std::uint8_t>(composition)}
                           : Bytes{0xAF, 1};
    out.insert(out.end(), {type, 0, 0, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(ms >> 16U),
                           static_cast<std::uint8_t>(ms >> 8U), static_cast<std::uint8_t>(ms),
                           static_cast<std::uint8_t>(ms >> 24U), 0, 0, 0});
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), {0, 0, 0, static_cast<std::uint8_t>(11 + data.size())});
  }
  return out;
}

TEST(FileHead, AnFlvFileIsToldByItsFirstTagsAndNothingElseIsRead) {
  const orva_test::TempDir dir;
  const Bytes later = flv({{8, 0}, {9, 40}, {8, 23}});
  // Its first picture's tag runs on past the 64 KiB read: its head is read all the same.
  Bytes large_first = flv({{8, 0}, {9, 40, 80}});
  large_first.resize(large_first.size() - 4);  // the picture's data and the length after it
  large_first[13 + 17 + 1] = 0x02;             // its data 128 KiB and 5 bytes long
  large_first.resize(large_first.size() + (std::size_t{128} << 10U), 0);
  const std::string fifo = (dir.path() / "stream.flv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    bool flv;
    double lead;
  };
  const Case cases[] = {
      {"pictures 40 ms after the sound", dir.write("later.flv", as_text(later)).string(), true, 0.04},
      {"pictures with the sound", dir.write("same.flv", as_text(flv({{9, 0}, {8, 0}}))).string(), true, 0.0},
      {"pictures shown 9 s after their decoding, the sound 9 s in",
       dir.write("held.flv", as_text(flv({{9, 0, 9000}, {9, 1000, 17000}, {8, 8975}}))).string(), true, 0.0},
      {"a first picture longer than the head read", dir.write("large.flv", as_text(large_first)).string(), true, 0.04},
      {"the header alone", dir.write("header.flv", as_text(flv({}))).string(), true, 0.0},
      {"no FLV", dir.write("other.flv", "FLX and more bytes").string(), false, 0.0},
      {"a FIFO without a writer", fifo, false, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::FlvStart start = detail::read_flv_start(c.path);
    EXPECT_EQ(start.flv, c.flv);
    EXPECT_DOUBLE_EQ(start.lead_seconds, c.lead);
  }
  // The Matroska reader asks the same reader first: a FIFO is no Matroska file, and is never opened to parse.
  EXPECT_EQ(detail::read_matroska_video_lead_seconds(fifo), 0.0);
}

}  // namespace file_head
}  // namespace
