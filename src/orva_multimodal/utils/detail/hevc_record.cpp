/*
 * Rebuilds an HEVC configuration record without its SEI arrays in one pass, checking each length
 * against the bytes left before stepping over it and correcting the count of arrays last.
 */
#include "hevc_record.hpp"

#include <cstddef>

#include "byte_patch.hpp"

namespace orva_multimodal::utils::detail {

namespace {

// The record's fields before its count of arrays, and the count's own byte.
constexpr std::size_t kRecordFields = 22;
constexpr std::size_t kArrayHeader = 3;  // completeness, reserved bit and NAL unit type; the count of units
constexpr std::uint8_t kNalTypeBits = 0x3FU;
constexpr std::uint8_t kPrefixSei = 39;
constexpr std::uint8_t kSuffixSei = 40;

}  // namespace

std::optional<std::vector<std::uint8_t>> without_sei_arrays(std::span<const std::uint8_t> record) {
  if (record.size() <= kRecordFields) return std::nullopt;
  const std::size_t arrays = record[kRecordFields];
  std::vector<std::uint8_t> kept(record.begin(), record.begin() + kRecordFields + 1);
  std::size_t at = kRecordFields + 1;
  std::size_t left = 0;
  for (std::size_t a = 0; a < arrays; ++a) {
    if (record.size() - at < kArrayHeader) return std::nullopt;
    const auto type = static_cast<std::uint8_t>(record[at] & kNalTypeBits);
    const std::uint64_t units = read_be(record, at + 1, 2);
    // An array does not state its length in bytes, so even one that is dropped must be walked unit
    // by unit to find where the next begins.
    std::size_t end = at + kArrayHeader;
    for (std::uint64_t u = 0; u < units; ++u) {
      if (record.size() - end < 2) return std::nullopt;
      const std::uint64_t length = read_be(record, end, 2);
      end += 2;
      if (record.size() - end < length) return std::nullopt;
      end += length;
    }
    if (type != kPrefixSei && type != kSuffixSei) {
      kept.insert(kept.end(), record.begin() + static_cast<std::ptrdiff_t>(at),
                  record.begin() + static_cast<std::ptrdiff_t>(end));
      ++left;
    }
    at = end;
  }
  // Nothing was dropped, which includes a record of zero arrays.
  if (left == arrays) return std::nullopt;
  kept.insert(kept.end(), record.begin() + static_cast<std::ptrdiff_t>(at), record.end());
  // The copied count byte still holds the old number; `left` is below it here, so it fits in the
  // byte.
  kept[kRecordFields] = static_cast<std::uint8_t>(left);
  return kept;
}

}  // namespace orva_multimodal::utils::detail
