#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "../../../utils/detail/byte_patch.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_mp3_info_frame.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using utils::detail::write_be;

using Bytes = std::vector<std::uint8_t>;

// Layer III bit rates in kbit/s by index: MPEG-1, then MPEG-2 and 2.5.
constexpr std::array<std::array<int, 16>, 2> kBitrates{{
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
}};
// Sample rates by version field (0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1) and index.
constexpr std::array<std::array<int, 3>, 4> kRates{{
    {11025, 12000, 8000},
    {0, 0, 0},
    {22050, 24000, 16000},
    {44100, 48000, 32000},
}};

// The Xing data: its tag, flags, frame count, byte count and the 100 seek points; with a LAME tag also a
// quality field, which puts the LAME tag where readers look for it.
constexpr std::size_t kXingBytes = 4 + 4 + 4 + 4 + 100;
constexpr std::size_t kQualityBytes = 4;
constexpr std::uint32_t kFramesFlag = 0x1;
constexpr std::uint32_t kBytesFlag = 0x2;
constexpr std::uint32_t kTocFlag = 0x4;
constexpr std::uint32_t kQualityFlag = 0x8;

// The LAME tag: version string (9), revision and method, low-pass, replay gain (8), flags, bit rate,
// delay and padding (12 + 12 bits), misc, mp3 gain, preset (2), music length (4), music CRC (2), tag CRC (2).
constexpr std::size_t kLameBytes = 36;
constexpr std::size_t kLameDelayAt = 21;
constexpr std::size_t kLameMusicLengthAt = 28;
constexpr std::size_t kLameMusicCrcAt = 32;
constexpr std::size_t kLameCrcAt = 34;
// The samples LAME puts before the sound (its fixed encoder delay); the padding is what the last frame
// holds beyond the sound. Both fields have 12 bits.
constexpr std::uint64_t kLameEncoderDelay = 576;
constexpr std::uint64_t kMaxPadding = 0xFFF;

struct Header {
  int version = 0;  // the version field: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int rate_index = 0;
  bool mono = false;
  std::size_t length = 0;
};

std::size_t frame_length(int version, int bitrate_index, int rate_index, int padding) {
  const int kbps = kBitrates[version == 3 ? 0 : 1][static_cast<std::size_t>(bitrate_index)];
  const int rate = kRates[static_cast<std::size_t>(version)][static_cast<std::size_t>(rate_index)];
  return static_cast<std::size_t>((version == 3 ? 144000 : 72000) * kbps / rate + padding);
}

// The Layer III frame header at `p` (four bytes), or nullopt; free-format frames are not counted.
std::optional<Header> parse(const std::uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (p[1] >> 3) & 3;
  const int layer = (p[1] >> 1) & 3;
  const int bitrate_index = p[2] >> 4;
  const int rate_index = (p[2] >> 2) & 3;
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
  return Header{.version = version,
                .rate_index = rate_index,
                .mono = (p[3] >> 6) == 3,
                .length = frame_length(version, bitrate_index, rate_index, (p[2] >> 1) & 1)};
}

// Where the side information ends and a Xing tag begins, counted from the frame's start.
std::size_t tag_offset(const Header& h) {
  const std::size_t side = h.version == 3 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
  return 4 + side;
}

// CRC-16 with the polynomial 0x8005, bits reflected, starting at 0: the LAME tag's two checksums.
constexpr std::array<std::uint16_t, 256> kCrc16Table = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}();

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (const std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ b) & 0xFF]);
  return crc;
}

// Samples per frame: 1152 in MPEG-1, 576 in MPEG-2 and 2.5.
std::uint64_t frame_samples(const Header& h) {
  return h.version == 3 ? 1152 : 576;
}

// Where the audio begins: after an ID3v2 tag (its size is synch-safe; a footer adds ten bytes).
std::size_t audio_start(std::span<const std::uint8_t> b) {
  if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3' || ((b[6] | b[7] | b[8] | b[9]) & 0x80) != 0) {
    return 0;
  }
  const std::size_t size = (std::size_t{b[6]} << 21) | (std::size_t{b[7]} << 14) | (std::size_t{b[8]} << 7) | b[9];
  return 10 + size + ((b[5] & 0x10) != 0 ? 10 : 0);
}

}  // namespace

bool add_xing_frame(Bytes& mp3, std::optional<std::uint64_t> encoded_samples) {
  const std::size_t start = audio_start(mp3);
  if (start + 4 > mp3.size()) return false;
  const std::optional<Header> first = parse(mp3.data() + start);
  if (!first) return false;
  const std::size_t tag = tag_offset(*first);
  if (start + tag + 4 <= mp3.size()) {
    const auto* at = reinterpret_cast<const char*>(mp3.data() + start + tag);
    if (std::memcmp(at, "Xing", 4) == 0 || std::memcmp(at, "Info", 4) == 0) return false;
  }
  // The frames that follow one another from the first; whatever follows them (an ID3v1 tag) is kept.
  std::vector<std::size_t> offsets;
  std::size_t at = start;
  for (std::optional<Header> h; at + 4 <= mp3.size() && (h = parse(mp3.data() + at)) && at + h->length <= mp3.size();
       at += h->length) {
    offsets.push_back(at - start);
  }
  if (offsets.empty()) return false;

  // The padding: what the frames hold beyond LAME's delay and the sound. None is written when the frames
  // hold less than that or more than the field takes (they are then not the encoder's whole output).
  std::optional<std::uint64_t> padding;
  if (encoded_samples) {
    const std::uint64_t held = offsets.size() * frame_samples(*first);
    if (held >= kLameEncoderDelay + *encoded_samples && held - kLameEncoderDelay - *encoded_samples <= kMaxPadding) {
      padding = held - kLameEncoderDelay - *encoded_samples;
    }
  }
  const std::size_t data_bytes = padding ? kXingBytes + kQualityBytes + kLameBytes : kXingBytes;

  // The Xing frame: the first frame's version, rate and channels, without CRC or padding, at the lowest
  // bit rate whose frame holds the data.
  int bitrate_index = 1;
  while (bitrate_index < 14 && frame_length(first->version, bitrate_index, first->rate_index, 0) < tag + data_bytes) {
    ++bitrate_index;
  }
  const std::size_t length = frame_length(first->version, bitrate_index, first->rate_index, 0);
  if (length < tag + data_bytes) return false;
  const std::size_t audio_bytes = at - start;
  const std::size_t total = length + audio_bytes;
  Bytes frame(length, 0);
  frame[0] = 0xFF;
  frame[1] = static_cast<std::uint8_t>(mp3[start + 1] | 0x01);  // no CRC
  frame[2] = static_cast<std::uint8_t>((bitrate_index << 4) | (first->rate_index << 2));
  frame[3] = mp3[start + 3];
  const std::span<std::uint8_t> data = std::span<std::uint8_t>(frame).subspan(tag);
  std::memcpy(data.data(), "Xing", 4);
  write_be(data, 4, 4, kFramesFlag | kBytesFlag | kTocFlag | (padding ? kQualityFlag : 0));
  write_be(data, 8, 4, offsets.size());
  write_be(data, 12, 4, total);
  // Seek point i: where the frame at i percent of the frames begins, in 256ths of the stream's bytes.
  for (std::size_t i = 0; i < 100; ++i) {
    const std::size_t position = length + offsets[i * offsets.size() / 100];
    data[16 + i] = static_cast<std::uint8_t>(std::min<std::size_t>(255, position * 256 / total));
  }
  if (padding) {
    // The quality field stays 0; the version names LAME without claiming a release of it.
    const std::span<std::uint8_t> lame = data.subspan(kXingBytes + kQualityBytes, kLameBytes);
    std::memcpy(lame.data(), "LAME", 4);
    // The delay and the padding: two 12-bit fields in three bytes.
    write_be(lame, kLameDelayAt, 3, (kLameEncoderDelay << 12U) | *padding);
    write_be(lame, kLameMusicLengthAt, 4, total);
    write_be(lame, kLameMusicCrcAt, 2, crc16(std::span<const std::uint8_t>(mp3).subspan(start, audio_bytes)));
    write_be(lame, kLameCrcAt, 2,
             crc16(std::span<const std::uint8_t>(frame).first(tag + kXingBytes + kQualityBytes + kLameCrcAt)));
  }
  // In place: within the vector's capacity the audio moves up by one frame, no second copy of it is made.
  mp3.insert(mp3.begin() + static_cast<std::ptrdiff_t>(start), frame.begin(), frame.end());
  return true;
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
