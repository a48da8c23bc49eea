// orva_multimodal/modality_converter/video_to_text/video_to_caption.hpp: the video caption package
// (BaseVideoToCaption, LMBasedVideoToCaption, its preset and the post-processors).
#pragma once

#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/preset_video_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/video_to_caption.hpp"
