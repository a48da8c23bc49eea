/*
 * Turns a formatting strategy's text into a new caption formatter by looking it up in a small
 * constant table of strategies and factory functions.
 */
#include "orva_multimodal/builder/caption_output_formatter_builder.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/free_text_caption_output_formatter.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/structured_caption_output_formatter.hpp"

namespace orva_multimodal::builder {

namespace {

namespace fmt_ns = modality_converter::image_to_text::image_to_caption::output_formatter;

using FormatterFactory = std::shared_ptr<BaseCaptionOutputFormatter> (*)();

// Strategy -> formatter class, in order.
constexpr std::pair<CaptionOutputFormattingStrategy, FormatterFactory> CAPTION_OUTPUT_FORMATTER_REGISTRY[] = {
    {CaptionOutputFormattingStrategy::TEXT,
     []() -> std::shared_ptr<BaseCaptionOutputFormatter> {
       // Captureless lambdas convert to plain function pointers, which lets the table be
       // constexpr; the formatter is made when the entry is called.
       return std::make_shared<fmt_ns::FreeTextCaptionOutputFormatter>();
     }},
    {CaptionOutputFormattingStrategy::STRUCTURED,
     []() -> std::shared_ptr<BaseCaptionOutputFormatter> {
       return std::make_shared<fmt_ns::StructuredCaptionOutputFormatter>();
     }},
};

}  // namespace

// Scans the table in order and returns a fresh formatter from the first entry that matches, so two
// calls do not share one. A new strategy needs an entry in the table, or it ends in the refusal
// below.
std::shared_ptr<BaseCaptionOutputFormatter> build_caption_output_formatter(const EnumText& formatting_strategy) {
  for (const auto& [strategy, make] : CAPTION_OUTPUT_FORMATTER_REGISTRY) {
    if (strategy == formatting_strategy.value()) return make();
  }
  throw helper::setting_refusal("Caption output formatter builder", "formatting_strategy",
                                "Invalid formatting strategy: " + formatting_strategy.value());
}

}  // namespace orva_multimodal::builder
