// orva_multimodal/modality_converter/image_to_text.hpp: the image-to-text package (LMBasedImageToCaption,
// LMBasedImageToMermaid). The bases and the OCR converter base are included from their own headers.
#pragma once

#include "orva_multimodal/modality_converter/image_to_text/image_to_caption.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid.hpp"

namespace orva_multimodal::modality_converter::image_to_text {
using image_to_caption::LMBasedImageToCaption;
using image_to_mermaid::LMBasedImageToMermaid;
}  // namespace orva_multimodal::modality_converter::image_to_text
