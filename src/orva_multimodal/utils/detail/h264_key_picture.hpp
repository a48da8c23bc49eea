// Private: what an H.264 key picture's NAL units say about where decoding may start, read from its bytes alone:
// whether it is an IDR picture, and the frame count of its recovery point SEI message. One reader for the
// transport stream's search of a window's IDR picture (transport_stream.cpp) and for the processors' rule of
// pictures refreshed a stripe at a time (backends/intra_refresh.hpp).
//   if (key_picture_of(access_unit, /*nal_length=*/0).idr) ...   // start codes, as a transport stream holds them
#pragma once

#include <cstdint>
#include <span>

namespace orva_multimodal::utils::detail {

// The pictures a decoder may hold back before it shows them: H.264's and HEVC's largest decoded picture buffer.
inline constexpr int kMostHeldPictures = 16;

// What a key picture holds, read from its NAL units.
struct KeyPicture {
  bool idr = false;          // a slice of an IDR picture (all of a picture's slices are, or none)
  int recovery_frames = -1;  // the recovery point SEI's frame count; -1 without one
  [[nodiscard]] bool starts_refresh() const noexcept { return !idr && recovery_frames > 0; }
};

// The NAL units of one picture: `nal_length` bytes of size before each (as MP4 and Matroska store H.264), or 0
// for start codes (MPEG-TS). Only the first 4 KiB of an SEI unit are read; a unit cut short says nothing, and
// bytes cut short at their end are read as far as they go (a picture's first packets).
[[nodiscard]] KeyPicture key_picture_of(std::span<const std::uint8_t> data, int nal_length);

}  // namespace orva_multimodal::utils::detail
