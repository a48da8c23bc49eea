// orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption.hpp: the hybrid
// video captioner's package: the captioner, its pipeline modes and presets, and the flow context.
//   namespace hybrid = orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption;
//   auto captioner = hybrid::HybridVideoToCaption::from_preset(hybrid::HybridPreset::E2E_LM_ONLY);
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/models.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

// The package's public names, in order.
inline constexpr std::array<std::string_view, 4> PUBLIC_NAMES{"HybridVideoToCaption", "PipelineMode", "FlowContext",
                                                              "HybridPreset"};

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
