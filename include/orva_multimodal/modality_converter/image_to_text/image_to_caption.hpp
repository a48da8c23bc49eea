// orva_multimodal/modality_converter/image_to_text/image_to_caption.hpp: the image captioning package:
// LMBasedImageToCaption and ImageCaptionPreset. The flow base, the formatters and the preset functions
// are included from their own headers.
#pragma once

#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/preset_image_to_caption.hpp"
