#include "image_damage.hpp"

#include <algorithm>
#include <array>

namespace orva_multimodal::utils::detail {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
         (std::uint32_t{bytes[at + 3]} << 24);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin() + at,
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// Each chunk is length, type, data and CRC; the last is IEND.
std::optional<std::string> png_damage(std::span<const std::uint8_t> bytes) {
  std::size_t at = kPngSignature.size();
  while (at + 8 <= bytes.size()) {
    const std::uint64_t end = at + 12 + std::uint64_t{read_be32(bytes, at)};
    if (end > bytes.size()) break;
    if (starts_with(bytes, at + 4, "IEND")) return std::nullopt;
    at = static_cast<std::size_t>(end);
  }
  return "the PNG file is cut short: its data ends before the image's last chunk (IEND)";
}

// "RIFF", the length of what follows, "WEBP".
std::optional<std::string> webp_damage(std::span<const std::uint8_t> bytes) {
  const std::uint64_t declared = std::uint64_t{read_le32(bytes, 4)} + 8;
  // A writer may pad the file to an even length.
  if (declared == bytes.size() || declared + 1 == bytes.size()) return std::nullopt;
  return "the WebP file's RIFF header gives its length as " + std::to_string(declared) + " bytes, but it holds " +
         std::to_string(bytes.size());
}

// The header segments after SOI, each a marker and a length, up to the start of the scan (SOS).
std::optional<std::string> jpeg_damage(std::span<const std::uint8_t> bytes) {
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF) {
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD9) return std::nullopt;  // EOI before any scan: nothing cut here
    const std::size_t end = at + 2 + ((std::size_t{bytes[at + 2]} << 8) | bytes[at + 3]);
    if (end > bytes.size()) break;
    if (marker == 0xDA) return std::nullopt;  // the scan itself is the decoder's to judge
    at = end;
  }
  if (at < bytes.size() && bytes[at] != 0xFF) return std::nullopt;  // no marker where one belongs: not a cut
  return "the JPEG file is cut short: its data ends inside its header segments, before the image data";
}

}  // namespace

std::optional<std::string> describe_image_damage(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
    return png_damage(bytes);
  }
  if (bytes.size() >= 12 && starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) return webp_damage(bytes);
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return jpeg_damage(bytes);
  return std::nullopt;
}

}  // namespace orva_multimodal::utils::detail
