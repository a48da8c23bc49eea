// The largest image or video frame, in pixels, that is decoded or produced.
#pragma once

#include <cstdint>

namespace orva_multimodal::utils::detail {

// About 256 MB of 24-bit pixels.
inline constexpr std::uint64_t kMaxImagePixels = 89'478'485;

}  // namespace orva_multimodal::utils::detail
