// The H.264 reader of h264_key_picture.hpp.
#include "h264_key_picture.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace orva_multimodal::utils::detail {

namespace {

// H.264's unsigned Exp-Golomb number at `bit` of `rbsp`; none past its end.
std::optional<std::uint32_t> read_ue(std::span<const std::uint8_t> rbsp, std::size_t bit) {
  const auto bit_at = [&](std::size_t at) { return (rbsp[at / 8] >> (7U - at % 8)) & 1U; };
  int zeros = 0;
  while (true) {
    // At most 31 leading zeros are accepted, which keeps the value below 2^32 so that the final
    // cast loses nothing.
    if (bit >= rbsp.size() * 8 || zeros > 31) return std::nullopt;
    if (bit_at(bit++) != 0) break;
    ++zeros;
  }
  // The leading one plus as many bits as there were zeros, less one: 00101 has two zeros, reads as
  // binary 101 = 5 and gives 4.
  std::uint64_t value = 1;
  for (int i = 0; i < zeros; ++i) {
    if (bit >= rbsp.size() * 8) return std::nullopt;
    value = (value << 1U) | bit_at(bit++);
  }
  return static_cast<std::uint32_t>(value - 1);
}

// The recovery point's frame count in the SEI unit `nal` (its header byte first); -1 when it holds none.
int recovery_frames_in(std::span<const std::uint8_t> nal) {
  constexpr std::size_t kMostRead = 4096;  // SEI units are small; a recovery point comes first in practice
  constexpr int kRecoveryPoint = 6;
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(std::min(nal.size(), kMostRead));
  for (std::size_t i = 1; i < nal.size() && rbsp.size() < kMostRead; ++i) {
    const std::size_t n = rbsp.size();
    if (nal[i] == 3 && n >= 2 && rbsp[n - 1] == 0 && rbsp[n - 2] == 0) continue;  // emulation prevention
    rbsp.push_back(nal[i]);
  }
  std::size_t at = 0;
  while (at < rbsp.size() && rbsp[at] != 0x80) {  // the trailing bits end the messages
    // Type and size are each a sum of bytes that goes on while a byte is 0xFF: FF 05 is 255 + 5 =
    // 260.
    int type = 0;
    std::size_t size = 0;
    while (at < rbsp.size() && rbsp[at] == 0xFF) type += rbsp[at++];
    if (at >= rbsp.size()) return -1;
    type += rbsp[at++];
    while (at < rbsp.size() && rbsp[at] == 0xFF) size += rbsp[at++];
    if (at >= rbsp.size()) return -1;
    size += rbsp[at++];
    // Compared with what is left, so that `at` never passes the end; a message that runs past the
    // bytes gathered ends the search, whatever its type.
    if (size > rbsp.size() - at) return -1;
    if (type == kRecoveryPoint) {
      const auto frames = read_ue(std::span<const std::uint8_t>(rbsp).subspan(at, size), 0);
      return frames && *frames <= static_cast<std::uint32_t>(std::numeric_limits<int>::max())
                 ? static_cast<int>(*frames)
                 : -1;
    }
    at += size;
  }
  return -1;
}

}  // namespace

KeyPicture key_picture_of(std::span<const std::uint8_t> data, int nal_length) {
  constexpr int kIdrSlice = 5;
  constexpr int kSei = 6;
  KeyPicture key;
  const auto unit = [&](std::span<const std::uint8_t> nal) {
    if (nal.empty()) return;
    const int type = nal[0] & 0x1F;
    if (type == kIdrSlice) key.idr = true;
    // The first SEI unit that yields a count wins: a failed read leaves -1, so the next SEI unit
    // is tried.
    if (type == kSei && key.recovery_frames < 0) key.recovery_frames = recovery_frames_in(nal);
  };
  if (nal_length > 0) {
    const auto width = static_cast<std::size_t>(nal_length);
    std::size_t at = 0;
    // `at` never exceeds the size, so the subtraction cannot wrap; a size field with nothing after
    // it ends the loop.
    while (data.size() - at > width) {
      std::size_t size = 0;
      // The size is big-endian: 00 00 01 2C is 300 bytes.
      for (std::size_t b = 0; b < width; ++b) size = (size << 8U) | data[at + b];
      at += width;
      if (size > data.size() - at) break;
      unit(data.subspan(at, size));
      at += size;
    }
    return key;
  }
  std::optional<std::size_t> begin;
  for (std::size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    // A unit is known to end only where the next start code begins. With a four-byte start code
    // (00 00 00 01) the extra zero stays at the end of the unit before it.
    if (begin) unit(data.subspan(*begin, i - *begin));
    begin = i + 3;
    i += 2;
  }
  // The last unit has no start code after it and runs to the end of the data, so one cut short is
  // still read here, unlike in the sized form above.
  if (begin) unit(data.subspan(*begin));
  return key;
}

}  // namespace orva_multimodal::utils::detail
