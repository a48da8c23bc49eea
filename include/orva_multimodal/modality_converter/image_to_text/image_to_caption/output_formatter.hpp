// orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter.hpp: the caption
// output formatters: BaseCaptionOutputFormatter, FreeTextCaptionOutputFormatter,
// StructuredCaptionOutputFormatter.
#pragma once

#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/base_caption_output_formatter.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/free_text_caption_output_formatter.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/structured_caption_output_formatter.hpp"
