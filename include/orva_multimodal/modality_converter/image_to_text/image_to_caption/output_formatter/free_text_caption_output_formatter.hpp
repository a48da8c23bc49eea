// orva_multimodal/.../output_formatter/free_text_caption_output_formatter.hpp: a reply holding a JSON
// object with a list of captions becomes a result tagged "captions".
//   auto r = FreeTextCaptionOutputFormatter().format(R"({"captions": [" A cat. ", "A cat."]})", {});
//   // r.result == "A cat.", r.metadata holds a CaptionResult whose captions are {"A cat."}
// The reply is read with the lenient JSON reader (utils/json_repair.hpp). Option: caption_key (text).
#pragma once

#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/base_caption_output_formatter.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter {

class FreeTextCaptionOutputFormatter : public BaseCaptionOutputFormatter {
 public:
  static constexpr std::string_view kClassName = "FreeTextCaptionOutputFormatter";
  static constexpr std::string_view COMPONENT = "Free text caption formatter";
  static constexpr std::string_view TASK = "free text caption formatting";

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // The captions under `caption_key` ("captions" by default), trimmed, blank and repeated ones left out,
  // joined by line feeds. A reply that is no JSON object with a list of texts under the key throws
  // MediaResultOperationError; an unsupported or unusable option throws MediaOperationConfigError.
  [[nodiscard]] TextResult format(std::string_view result, const orva_core::Kwargs& options) const override;
};

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter
