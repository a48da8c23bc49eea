// orva_multimodal/utils/video_utils.hpp: one frame of a local video file as an encoded image.
//   auto png = extract_video_frame_at_timestamp("/data/clip.mp4", 12.5);          // PNG bytes
//   auto jpg = extract_video_frame_at_timestamp("/data/clip.mp4", 0.0, "JPEG");
// Synchronous and blocking; calls may run side by side. OpenCV is loaded on first use from the
// liborva_multimodal_opencv module; without it the call raises orva_core::ImportError naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orva_multimodal::utils {

// Reads the picture on screen at `timestamp` seconds (the last one that starts by then, as the container times
// the pictures; the first before it starts, the last past the end) and encodes it in `output_format` ("PNG",
// "JPEG", "WEBP", ...), with the video's colours. A video whose pictures do not come at a steady rate (a screen
// recording that writes a picture only when the screen changes) is decoded from its start up to that picture.
// Throws orva_core::FileNotFoundError when nothing exists at the path, std::invalid_argument for a
// negative timestamp, NaN or infinity (before the video is opened), orva_core::ImportError when OpenCV cannot be
// loaded, and std::invalid_argument (with the failure nested, see std::rethrow_if_nested) for any failure to open, read
// or encode.
std::vector<std::uint8_t> extract_video_frame_at_timestamp(const std::string& video_path, double timestamp,
                                                           std::string_view output_format = "PNG");

}  // namespace orva_multimodal::utils
