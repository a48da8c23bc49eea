// Private: the one way bytes of a media file are read as big-endian fields (little-endian ones too, RIFF's) and
// written over, in place or as patches laid over a copy on its way (the file itself is never changed).
//   const std::uint64_t scale = read_be(body, 12, 4);          // a 32-bit field 12 bytes into `body`
//   const std::uint64_t rate = read_le(strh, 24, 4);           // an AVI stream header's dwRate
//   write_be(moov, at, 8, length);                              // a 64-bit field rewritten in place
//   patches.push_back(word_patch(trun_body + 4, whole));        // a 32-bit field of a copy to come
//   apply_patches(chunk, chunk_start, patches);                 // whatever of them falls in `chunk`
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orva_multimodal::utils::detail {

// Four bytes to write over a file, `at` bytes into it.
struct BytePatch {
  std::uint64_t at = 0;
  std::array<std::uint8_t, 4> bytes{};
  bool operator==(const BytePatch&) const = default;
};

// The big-endian unsigned field of `width` bytes (at most 8) at `at`; the caller keeps it inside `bytes`.
[[nodiscard]] constexpr std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::size_t at,
                                              std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8U) | bytes[at + i];
  return value;
}

// The little-endian unsigned field of `width` bytes (at most 8) at `at` (RIFF's: AVI, WebP); the caller keeps it
// inside `bytes`.
[[nodiscard]] constexpr std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at,
                                              std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8U) | bytes[at + i];
  return value;
}

// Writes `value` as the big-endian field of `width` bytes (at most 8) at `at`, its low bytes when it is wider;
// the caller keeps the field inside `bytes`.
constexpr void write_be(std::span<std::uint8_t> bytes, std::size_t at, std::size_t width,
                        std::uint64_t value) noexcept {
  for (std::size_t i = width; i-- > 0;) {
    bytes[at + i] = static_cast<std::uint8_t>(value & 0xFFU);
    value >>= 8U;
  }
}

// The patch that writes the 32-bit big-endian `value` at `at`.
[[nodiscard]] constexpr BytePatch word_patch(std::uint64_t at, std::uint32_t value) noexcept {
  BytePatch patch{.at = at};
  write_be(patch.bytes, 0, patch.bytes.size(), value);
  return patch;
}

// `chunk`, the bytes of a file from `at` on, with whatever of `patches` falls in it written over it, in the
// patches' order.
void apply_patches(std::span<std::uint8_t> chunk, std::uint64_t at, std::span<const BytePatch> patches) noexcept;

}  // namespace orva_multimodal::utils::detail
