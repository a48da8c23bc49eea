// The picture rate of an MPEG-2 stream, as its sequence header and extension state it and as mpegvideoparse reads it;
// whether a picture of MPEG-1 or MPEG-2 is an I picture.
#include "mpeg_video_rate.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

constexpr std::uint8_t kSequenceHeader = 0xB3;
constexpr std::uint8_t kExtension = 0xB5;
constexpr std::uint8_t kSequenceExtensionId = 1;
constexpr std::uint8_t kPictureHeader = 0x00;
constexpr unsigned kIntraCoded = 1;  // picture_coding_type of an I picture

// The rates of frame_rate_code 1-8.
constexpr std::array<PictureRate, 8> kCodedRates = {{
    {24000, 1001},
    {24, 1},
    {25, 1},
    {30000, 1001},
    {30, 1},
    {50, 1},
    {60000, 1001},
    {60, 1},
}};

// Where the payload of the start code `code` first begins in `bytes` at or after `from`; none when it does not.
std::optional<std::size_t> after_start_code(std::span<const std::uint8_t> bytes, std::uint8_t code, std::size_t from) {
  for (std::size_t i = from; i + 4 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == code) return i + 4;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Mpeg2Rate> mpeg2_rate_of(std::span<const std::uint8_t> config) noexcept {
  const auto header = after_start_code(config, kSequenceHeader, 0);
  // Width and height (24 bits), then the aspect ratio and the rate code (4 bits each).
  if (!header || *header + 4 > config.size()) return std::nullopt;
  const unsigned code = config[*header + 3] & 0x0FU;
  if (code < 1 || code > kCodedRates.size()) return std::nullopt;
  const PictureRate coded = kCodedRates.at(code - 1);
  for (auto at = after_start_code(config, kExtension, *header); at; at = after_start_code(config, kExtension, *at)) {
    if (*at + 6 > config.size() || (config[*at] >> 4U) != kSequenceExtensionId) continue;
    // The sixth byte: low_delay (1 bit), frame_rate_extension_n (2) and frame_rate_extension_d (5).
    const std::uint8_t rate = config[*at + 5];
    const std::int64_t n = ((rate >> 5U) & 0x3U) + 1;
    const std::int64_t d = (rate & 0x1FU) + 1;
    const std::int64_t misread_d = ((rate >> 3U) & 0x3U) + 1;
    return Mpeg2Rate{.stated = {coded.n * n, coded.d * d}, .misread = {coded.n * n, coded.d * misread_d}};
  }
  return std::nullopt;
}

bool intra_picture(std::span<const std::uint8_t> picture) noexcept {
  const auto header =
      after_start_code(picture.first(std::min(picture.size(), kPictureHeaderSearchBytes)), kPictureHeader, 0);
  // temporal_reference (10 bits), then picture_coding_type (3 bits).
  if (!header || *header + 2 > picture.size()) return false;
  return ((picture[*header + 1] >> 3U) & 0x7U) == kIntraCoded;
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
