// Private: the HEVC configuration record a container keeps beside its pictures (MP4's and Matroska's hvcC: 22 bytes
// of fields, a count of arrays, then each array's NAL unit type, count and units, each after a 16-bit length), read
// from its bytes alone. The processors' decoding plan gives the pictures' parser the record without its SEI arrays
// (backends/video_decoding.cpp).
//   if (const auto kept = without_sei_arrays(record)) ...   // the record less its SEI arrays
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orva_multimodal::utils::detail {

// `record` without its arrays of SEI units (prefix and suffix), its other arrays and any bytes after the last one
// kept as they are and its count of arrays made the count kept. None where it holds no SEI array, and where it
// does not read whole (a header cut short, an array or a unit running past its end): such a record is left as it is.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> without_sei_arrays(std::span<const std::uint8_t> record);

}  // namespace orva_multimodal::utils::detail
