// orva_multimodal/builder/caption_output_formatter_builder.hpp: a caption output formatter by formatting
// strategy.
//   auto f = build_caption_output_formatter(CaptionOutputFormattingStrategy::STRUCTURED);
//   auto g = build_caption_output_formatter("text");   // a new FreeTextCaptionOutputFormatter
// ComponentConfigError (a std::invalid_argument) "Invalid formatting strategy: <value>" for any other text
// (exact letter case).
// Every call returns a new formatter; safe from any thread.
#pragma once

#include <memory>

#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/base_caption_output_formatter.hpp"

namespace orva_multimodal::builder {

using helper::EnumText;
using modality_converter::image_to_text::image_to_caption::output_formatter::BaseCaptionOutputFormatter;

std::shared_ptr<BaseCaptionOutputFormatter> build_caption_output_formatter(const EnumText& formatting_strategy);

}  // namespace orva_multimodal::builder
