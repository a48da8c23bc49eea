// orva_multimodal/modality_converter/video_to_text/video_to_caption.hpp: the video caption package: the
// language-model and the hybrid video captioners. The base BaseVideoToCaption, the language-model preset and
// the post-processors come with it but are not among its public names.
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/preset_video_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/video_to_caption.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

using hybrid_video_to_caption::HybridVideoToCaption;

// The package's public names, in order.
inline constexpr std::array<std::string_view, 2> PUBLIC_NAMES{"LMBasedVideoToCaption", "HybridVideoToCaption"};

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
