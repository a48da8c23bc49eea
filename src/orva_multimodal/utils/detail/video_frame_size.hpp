// The decoded-frame bound of videos, checked from container headers before any decoder runs.
//   check_video_frame_size(path);   // std::invalid_argument "Video frame size 16000x16000 exceeds ..."
// Used by frame extraction and by the frame sampler, which both decode whole frames.
#pragma once

#include <string>

#include "pixel_limit.hpp"

namespace orva_multimodal::utils::detail {

// Refuses a video whose declared frame size exceeds kMaxImagePixels (vips_support.hpp), reading only its
// container headers (libmediainfo). A file the parser does not know, or one without a declared size,
// passes: the decoder's own checks apply then. Blocking.
void check_video_frame_size(const std::string& path);

}  // namespace orva_multimodal::utils::detail
