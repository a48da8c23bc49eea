// Private: what the tracks of an ISO base media file (MP4, M4A, MOV, 3GP) hold, read from the handler of
// each track in its index ("moov"), without decoding anything.
//   if (iso_media_has_audio_only(bytes)) mime = "audio/mp4";   // an MP4 with sound and no picture
#pragma once

#include <cstdint>
#include <span>

namespace orva_multimodal::utils::detail {

struct IsoMediaTracks {
  int video = 0;  // handler "vide"
  int audio = 0;  // handler "soun"
  int other = 0;
};

// The tracks of the file's index; none counted when the bytes hold no readable index (not ISO media, or
// cut before it). Boxes are walked by their sizes, so the cost follows the number of boxes, not the
// file's length.
[[nodiscard]] IsoMediaTracks iso_media_tracks(std::span<const std::uint8_t> bytes) noexcept;

// True when the index names at least one sound track and no picture track.
[[nodiscard]] bool iso_media_has_audio_only(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace orva_multimodal::utils::detail
