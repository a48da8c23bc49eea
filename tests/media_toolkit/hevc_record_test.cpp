// The HEVC configuration record a decoding plan gives the pictures' parser: x265's, as ffmpeg writes it into an MP4,
// less its SEI array (the parameter sets kept byte for byte), and records that do not read whole (cut anywhere, a
// unit's length past the end) left as they are.
#include "../../src/orva_multimodal/utils/detail/hevc_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../../src/orva_multimodal/utils/detail/byte_patch.hpp"
#include "support/media/ffmpeg_media.hpp"

namespace {
namespace hevc_record {

namespace detail = orva_multimodal::utils::detail;
using Bytes = std::vector<std::uint8_t>;

// The body of the first hvcC box of an MP4 x265 wrote.
Bytes x265_record() {
  const media_fixtures::Bytes& mp4 = orva_test::made_once("hevc record x265 mp4", [] {
    return orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "libx265",
                                     "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"},
                                    "mp4");
  });
  constexpr std::string_view kType = "hvcC";
  const auto found = std::search(mp4.begin(), mp4.end(), kType.begin(), kType.end());
  if (found == mp4.end() || found - mp4.begin() < 4) return {};
  const auto at = static_cast<std::size_t>(found - mp4.begin()) - 4;
  const auto size = static_cast<std::size_t>(detail::read_be(mp4, at, 4));
  if (size < 8 || at + size > mp4.size()) return {};
  return {mp4.begin() + static_cast<std::ptrdiff_t>(at + 8), mp4.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

struct Array {
  int type;
  std::size_t begin;  // its first byte in the record
  std::size_t end;
};

// The record's arrays, as its counts and lengths place them (the record reads whole).
std::vector<Array> arrays_of(const Bytes& record) {
  std::vector<Array> out;
  std::size_t at = 23;
  for (std::size_t a = 0; a < record[22]; ++a) {
    Array array{.type = record[at] & 0x3F, .begin = at, .end = at + 3};
    for (std::uint64_t u = 0, units = detail::read_be(record, at + 1, 2); u < units; ++u) {
      array.end += 2 + detail::read_be(record, array.end, 2);
    }
    out.push_back(array);
    at = array.end;
  }
  return out;
}

TEST(HevcRecord, X265sRecordLosesItsSeiAndKeepsItsParameterSets) {
  const Bytes record = x265_record();
  ASSERT_GT(record.size(), 23U);
  const std::vector<Array> arrays = arrays_of(record);
  std::vector<int> types;
  for (const Array& a : arrays) types.push_back(a.type);
  ASSERT_EQ(types, (std::vector<int>{32, 33, 34, 39}));  // VPS, SPS, PPS and x265's settings

  const std::optional<Bytes> kept = detail::without_sei_arrays(record);
  ASSERT_TRUE(kept.has_value());
  Bytes want(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(arrays[2].end));
  want[22] = 3;
  EXPECT_EQ(*kept, want);
  // A record without SEI is left as it is.
  EXPECT_FALSE(detail::without_sei_arrays(*kept).has_value());
}

TEST(HevcRecord, ARecordThatDoesNotReadWholeIsLeftAsItIs) {
  const Bytes record = x265_record();
  ASSERT_GT(record.size(), 23U);
  for (std::size_t size = 0; size < record.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(detail::without_sei_arrays(std::span(record.data(), size)).has_value());
  }
  // The SEI unit's length one past the record's end.
  const Array sei = arrays_of(record).back();
  Bytes long_unit = record;
  detail::write_be(long_unit, sei.begin + 3, 2, sei.end - sei.begin - 5 + 1);
  EXPECT_FALSE(detail::without_sei_arrays(long_unit).has_value());
  // More arrays counted than the record holds.
  Bytes more = record;
  more[22] = 5;
  EXPECT_FALSE(detail::without_sei_arrays(more).has_value());
}

}  // namespace hevc_record
}  // namespace
