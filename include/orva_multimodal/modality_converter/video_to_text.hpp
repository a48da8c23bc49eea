// orva_multimodal/modality_converter/video_to_text.hpp: the video-to-text package: the language-model and
// the hybrid video captioners. The bases (BaseVideoToText, BaseVideoToCaption) are included from their own
// headers and are not among its public names.
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/video_to_text/video_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_text.hpp"

namespace orva_multimodal::modality_converter::video_to_text {

using video_to_caption::HybridVideoToCaption;
using video_to_caption::LMBasedVideoToCaption;

// The package's public names, in order.
inline constexpr std::array<std::string_view, 2> PUBLIC_NAMES{"LMBasedVideoToCaption", "HybridVideoToCaption"};

}  // namespace orva_multimodal::modality_converter::video_to_text
