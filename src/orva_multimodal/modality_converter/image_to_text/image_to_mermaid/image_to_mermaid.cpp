/*
 * Validates the keyword arguments into a Mermaid record, lets the _get_mermaid hook produce the
 * diagram text and returns both as one tagged result.
 */
#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid/image_to_mermaid.hpp"

#include <utility>

#include "orva_multimodal/constants.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid {

orva_core::Task<TextResult> BaseImageToMermaid::_convert(SharedBytes image_binary,
                                                         std::optional<std::string> /*filename*/,
                                                         orva_core::Kwargs kwargs) {
  Mermaid record = Mermaid::model_validate(kwargs.to_json());
  // The hook gets its own copy of record, which is still needed as metadata below; kwargs can be
  // moved because validation has already read it.
  std::string text = co_await _get_mermaid(std::move(image_binary), record, std::move(kwargs));
  co_return TextResult{.result = std::move(text),
                       .tag = std::string(to_string(ConverterResultTag::MERMAID)),
                       .metadata = std::move(record)};
}

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid
