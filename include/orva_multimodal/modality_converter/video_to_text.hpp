// orva_multimodal/modality_converter/video_to_text.hpp: the video-to-text package (BaseVideoToText and the
// video captioners).
#pragma once

#include "orva_multimodal/modality_converter/video_to_text/video_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_text.hpp"

namespace orva_multimodal::modality_converter::video_to_text {
using video_to_caption::BaseVideoToCaption;
using video_to_caption::LMBasedVideoToCaption;
}  // namespace orva_multimodal::modality_converter::video_to_text
