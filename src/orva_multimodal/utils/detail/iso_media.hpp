// Private: what the tracks of an ISO base media file (MP4, M4A, MOV, 3GP) hold, read from the index ("moov")
// without decoding anything: the handler of each track, and how a player shows the pictures of the first one.
//   if (iso_media_has_audio_only(bytes)) mime = "audio/mp4";   // an MP4 with sound and no picture
//   read_video_orientation(path) == Orientation::rotate_90     // a phone held upright
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orva_multimodal::utils::detail {

struct IsoMediaTracks {
  int video = 0;  // handler "vide"
  int audio = 0;  // handler "soun"
  int other = 0;
};

// The tracks of the file's index; none counted when the bytes hold no readable index (not ISO media, or
// cut before it). Boxes are walked by their sizes, so the cost follows the number of boxes, not the
// file's length; a walk reads at most 65,536 boxes.
[[nodiscard]] IsoMediaTracks iso_media_tracks(std::span<const std::uint8_t> bytes) noexcept;

// True when the index names at least one sound track and no picture track.
[[nodiscard]] bool iso_media_has_audio_only(std::span<const std::uint8_t> bytes) noexcept;

// How a player shows the coded pictures: the display matrix of the track header ("tkhd") followed by the
// movie header's ("mvhd"), as ffmpeg applies them. Each is one of the eight ways of laying a picture on its own edges:
// turns are clockwise, the flips mirror left and right (horizontal) or top and bottom (vertical); `transpose` mirrors
// across the diagonal from the top-left corner (a quarter turn clockwise, then mirrored left and right),
// `anti_transpose` across the other one.
enum class Orientation {
  identity,
  rotate_90,
  rotate_180,
  rotate_270,
  flip_horizontal,
  flip_vertical,
  transpose,
  anti_transpose,
};

// The orientation of the first picture track of the ISO media file at `path`, reading only the headers of
// the boxes on the way to its track and movie headers (a few small reads, wherever the index lies). `identity` for
// any other file, a file without a picture track or a display matrix, and a matrix whose turn is no quarter
// turn (shown as coded). A matrix that turns by a quarter and also shears or scales is read as that turn,
// mirrored when its determinant is negative, as ffmpeg shows it. Never throws; blocking.
[[nodiscard]] Orientation read_video_orientation(const std::string& path) noexcept;

// How much later than the file's first track the first picture track of the ISO media file at `path` starts,
// in seconds: the time its edit list leaves empty before its pictures, less the least any track leaves (the
// time ffmpeg counts from). 0 for any other file, and for a file without edit lists. Never throws; blocking.
[[nodiscard]] double read_video_lead_seconds(const std::string& path) noexcept;

}  // namespace orva_multimodal::utils::detail
