// orva_multimodal/modality_converter/image_to_text/image_to_mermaid.hpp: the image-to-mermaid package
// (LMBasedImageToMermaid; the base and the preset live in their own headers).
#pragma once

#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid/lm_based_image_to_mermaid.hpp"
