// Private: what the tracks of an ISO base media file (MP4, M4A, MOV, 3GP) hold, read from the index ("moov")
// without decoding anything: the handler of each track, and how a player shows the pictures of the first one.
//   if (iso_media_has_audio_only(bytes)) mime = "audio/mp4";   // an MP4 with sound and no picture
//   read_video_orientation(path) == Orientation::rotate_90     // a phone held upright
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_patch.hpp"

namespace orva_multimodal::utils::detail {

struct IsoMediaTracks {
  int video = 0;  // handler "vide"
  int audio = 0;  // handler "soun"
  int other = 0;
};

// The tracks of the file's index; none counted when the bytes hold no readable index (not ISO media, or
// cut before it). Boxes are walked by their sizes, so the cost follows the number of boxes, not the
// file's length; a walk reads at most 65,536 boxes (mp4_boxes.hpp).
[[nodiscard]] IsoMediaTracks iso_media_tracks(std::span<const std::uint8_t> bytes) noexcept;

// Where the media of the file starts on the movie's clock, in seconds: the least time the edit list of any picture
// or sound track leaves empty before its media. A movie's length counts that time, which no player shows
// (ffmpeg's clock starts there). 0 for a file without such edits, and for any other file.
[[nodiscard]] double iso_media_start_seconds(std::span<const std::uint8_t> bytes) noexcept;

// True when the index names at least one sound track and no picture track.
[[nodiscard]] bool iso_media_has_audio_only(std::span<const std::uint8_t> bytes) noexcept;

// How a player shows the coded pictures: the display matrix of the track header ("tkhd") followed by the
// movie header's ("mvhd"), as ffmpeg applies them. Each is one of the eight ways of laying a picture on its
// own edges: turns are clockwise, the flips mirror left and right (horizontal) or top and bottom (vertical);
// `transpose` mirrors across the diagonal from the top-left corner (a quarter turn clockwise, then mirrored
// left and right), `anti_transpose` across the other one.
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

// Whether an edit of an edit list ("elst") whose media time field reads `media_time`, `width` bytes wide (4 in
// version 0, 8 in version 1), is empty: it shows nothing for its duration. Only -1 (all ones) marks one; any
// other value, a negative one included, is a media time.
[[nodiscard]] constexpr bool is_empty_edit(std::uint64_t media_time, std::size_t width) noexcept {
  return media_time == (width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8U * width)) - 1U);
}

// What makes an ISO media file cut short (an interrupted download or copy) read as what it holds. A demuxer reads
// samples in time order across its tracks and stops at the first one whose bytes are missing, so a track's samples
// before that time but stored after it are lost with it.
//   - A fragmented file cut in its last fragment: a cut in the pictures' data (stored before the sound's) ends
//     everything at the first sound sample, a cut in the sound's ends the pictures at its time. So each run of
//     samples ("trun") of the last fragment is given the count of its whole samples; a track's part of that
//     fragment with no whole sample becomes a free box, and so does the track itself when the file holds no sample
//     of it at all (its index then shows no such track).
//   - A file whose index comes first (written for the web) cut in its media: the sound sample the cut reaches ends
//     the pictures stored before it. So each track's count of samples ("stsz") is given the count of those it holds
//     whole (before its first whose bytes run past the end); a track with none becomes a free box.
// Empty for every other file: whole, not ISO media, without an index, or cut where no sample's bytes are missing.
// Reads box headers, the index's sample tables and the last fragment's; never throws.
[[nodiscard]] std::vector<BytePatch> cut_short_patches(std::span<const std::uint8_t> bytes) noexcept;

// Where the picture and sound tracks of an ISO media file end on the movie's clock, in seconds, as a player presents
// their samples: each track's edit list's empty time before its media, then its media from where its first edit
// starts it, to the end of its edits or of its last sample (its decoding time, presentation offset and duration, read
// from its sample tables "stts" and "ctts"), whichever comes first. Of a file cut short, a track's last sample is the
// last it holds whole (as cut_short_patches counts them): its index lists samples it never received.
struct IsoMediaStreamsEnd {
  double streams = 0;              // the latest of them
  std::optional<double> pictures;  // the first picture track's; none without one
};
// None for a fragmented file (its fragments hold samples its index does not list), a track whose tables cannot be
// read or list more than 2^23 runs, an edit list of more than 16 edits, a file without such tracks, and any other
// file. Reads the index's headers and those tables, a block at a time; never throws.
[[nodiscard]] std::optional<IsoMediaStreamsEnd> iso_media_streams_end(std::span<const std::uint8_t> bytes) noexcept;

// How long the ISO media file at `path` lasts on the movie's clock, in seconds: the longest picture or sound track
// as its track headers state it, its edits included, where its streams (iso_media_streams_end) end within 0.05 s
// of that, else where they end (a header's length is a claim: a player plays the streams). None for a length past a
// year, a fragmented file (its index counts only what comes before its fragments), a picture or sound track whose
// header states no length and whose tables cannot be read, a file without either, and any other file. Reads box
// headers, the track headers and the sample tables; never throws; blocking.
[[nodiscard]] std::optional<double> read_iso_media_length_seconds(const std::string& path) noexcept;
// The same, of a whole file in memory.
[[nodiscard]] std::optional<double> iso_media_length_seconds(std::span<const std::uint8_t> bytes) noexcept;

// How much later than the file's first track the first picture track of the ISO media file at `path` starts,
// in seconds: the time its edit list leaves empty before its pictures, less the least any track leaves (the
// time ffmpeg counts from). 0 for any other file, and for a file without edit lists. Never throws; blocking.
[[nodiscard]] double read_video_lead_seconds(const std::string& path) noexcept;

}  // namespace orva_multimodal::utils::detail
