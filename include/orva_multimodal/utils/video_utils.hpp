// orva_multimodal/utils/video_utils.hpp: one frame of a local video file as an encoded image.
//   auto png = extract_video_frame_at_timestamp("/data/clip.mp4", 12.5);          // PNG bytes
//   auto jpg = extract_video_frame_at_timestamp("/data/clip.mp4", 0.0, "JPEG");
// Synchronous and blocking; calls may run side by side. The frame reader (over FFmpeg's libraries) is loaded on first
// use from the liborva_multimodal_frame_reader module; without it the call raises orva_core::ImportError naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orva_multimodal::utils {

// Reads the picture on screen at `timestamp` seconds (the last one that starts by then, as the container times
// the pictures; the first before it starts, the last past the end) and encodes it in `output_format` ("PNG",
// "JPEG", "WEBP", ...), with the video's colours. `timestamp` counts from the file's start, its earliest stream, as
// the clips and samples count. `ffmpeg -ss T -i f -frames:v 1` counts from the first picture instead: where the
// sound starts before the pictures (a transport stream whose sound leads, by 0.02-0.6 s in common files), its
// picture at T is this call's picture at T plus that lead. A video whose pictures do not come at a steady rate (a
// screen recording that writes a picture only when the screen changes) is decoded from its start up to that picture.
// The file is read on a thread of its own, which the call waits for 300 s at most, and no longer than the job that
// runs it may run (orva_core/cancellation.hpp): a read that does not return (a stalled network mount) stays blocked
// on that thread, and ends there when it returns.
// Throws orva_core::FileNotFoundError when nothing exists at the path, std::invalid_argument for a
// negative timestamp, NaN or infinity (before the video is opened), orva_core::ImportError when the frame-reader
// module cannot be loaded, orva_core::TimeoutError when the file was not read within 300 s, the cancellation when the
// job running the call is cancelled or its time limit passes, and std::invalid_argument (with the failure nested, see
// std::rethrow_if_nested) for any failure to open, read or encode.
std::vector<std::uint8_t> extract_video_frame_at_timestamp(const std::string& video_path, double timestamp,
                                                           std::string_view output_format = "PNG");

}  // namespace orva_multimodal::utils
