// What a video's container headers declare of its pictures, read before any decoder runs: the decoded-frame
// bound (how a player lays them is read_video_orientation's, iso_media.hpp).
//   const VideoHeader header = read_video_header(path);  check_video_frame_size(header);
//   // std::invalid_argument "Video frame size 16000x16000 exceeds ..."
// The processors read the header so; frame extraction checks the size FFmpeg's own open of the file declares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pixel_limit.hpp"

namespace orva_multimodal::utils::detail {

// The first video stream as its container headers declare it (libmediainfo); zeros for what the parser
// does not know or the file does not say. Blocking, for as long as the file's reads take: a job reads it
// through read_within (bounded_read.hpp).
struct VideoHeader {
  std::uint64_t width = 0;  // coded
  std::uint64_t height = 0;
  double frame_rate = 0;  // pictures a second (a variable rate's mean)
};
VideoHeader read_video_header(const std::string& path);

// How much later than the file's first track the first video track of the Matroska or WebM file at `path`
// starts, in seconds: the time of its first block less the least of any sound track's first block (the time
// ffmpeg counts from), as libmediainfo reads the first clusters (to the millisecond). 0 for any other file
// and when the parser finds no such time (the ISO media reader, read_video_lead_seconds, reads MP4's edit
// lists). Never throws; blocking, as read_video_header.
[[nodiscard]] double read_matroska_video_lead_seconds(const std::string& path) noexcept;

// An FLV file's start: whether the file at `path` is FLV, and how much later than its first sound its first picture
// starts, in seconds, as its first tags' times state it (ffmpeg's FLV writer starts the sound at 0, the pictures
// its encoder's delay later). Not FLV, and no lead, for any other file. Reads the file's first 64 KiB (read_file_head,
// file_head.hpp); never throws; blocking.
struct FlvStart {
  bool flv = false;
  double lead_seconds = 0;
};
[[nodiscard]] FlvStart read_flv_start(const std::string& path) noexcept;

// How long an FLV file plays, as ffmpeg counts it, from its tags' times (`bytes` is the whole file, or as much of it
// as there is: a download cut short plays to its last whole tag): from the earliest time any picture or sound is
// shown (a picture's time with its composition time: ffmpeg's writer starts H.264 behind its B-pictures' delay
// and the sound's priming at 0 or later) to where the last ends, each stream's last frame lasting the least step
// between its tags. None for any other file and an FLV without media. Never throws.
struct FlvTiming {
  double seconds = 0;
  std::optional<double> pictures_end;  // where the pictures end, on the same clock
};
[[nodiscard]] std::optional<FlvTiming> read_flv_timing(std::span<const std::uint8_t> bytes) noexcept;

// Refuses a video whose declared frame size exceeds kMaxImagePixels (pixel_limit.hpp). A header without a declared
// size passes: the decoder's own checks apply then.
void check_video_frame_size(const VideoHeader& header);

}  // namespace orva_multimodal::utils::detail
