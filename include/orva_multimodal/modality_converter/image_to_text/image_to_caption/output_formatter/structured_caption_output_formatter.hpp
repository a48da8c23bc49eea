// orva_multimodal/.../output_formatter/structured_caption_output_formatter.hpp: a reply holding one YAML
// or JSON object (bare or fenced) becomes a result tagged "structured_caption".
//   auto r = StructuredCaptionOutputFormatter().format("```yaml\nimage_type: Diagram\n```", {});
//   // r.result is the reply as received; the CaptionResult's captions are {"image_type": "Diagram"}
#pragma once

#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/base_caption_output_formatter.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter {

class StructuredCaptionOutputFormatter : public BaseCaptionOutputFormatter {
 public:
  static constexpr std::string_view kClassName = "StructuredCaptionOutputFormatter";
  static constexpr std::string_view COMPONENT = "Structured caption formatter";
  static constexpr std::string_view TASK = "structured caption formatting";

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // Accepts no option. A reply without a non-empty object throws MediaResultOperationError.
  [[nodiscard]] TextResult format(std::string_view result, const orva_core::Kwargs& options) const override;
};

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter
