// orva_multimodal/utils/converter_result_utils.hpp: captions and a text representation drawn from a
// converter's result, by its tag.
//   Captions c = extract_captions_from_result(result, "diagram");   // ["Picture of diagram"] for mermaid
//   TextRepr t = extract_text_repr_from_result(result);             // the caption data, or the result text
// Stateless; they only read the result. Refusals are std::invalid_argument (plain value errors).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/schema/text_result.hpp"

namespace orva_multimodal::utils {

// The tags of a caption result, compared by value: ConverterResultTag::CAPTION ("captions") and
// ModalityConverterTask::CAPTIONING ("captioning").
inline constexpr std::array<std::string_view, 2> CAPTION_TAGS{"captions", "captioning"};

// The `captions` field of the result's metadata record, unchanged. std::invalid_argument "Expected
// metadata with 'captions' attribute for tag '<tag>', got <type>" when the metadata is none, a mapping or
// a record without that field.
schema::Captions _get_metadata_captions(const schema::TextResult& result);

// A caption result: its caption data; "mermaid": ["Picture of <route>"] ("Picture of diagram" without a
// route); "structured_caption": ["Picture of <image_type>"] ("other" without one); any other tag:
// std::invalid_argument "Unsupported result tag for caption extraction: '<tag>'".
schema::Captions extract_captions_from_result(const schema::TextResult& result,
                                              const std::optional<std::string>& selected_route = std::nullopt);

// The caption data of a caption or structured-caption result; the result text for every other tag.
schema::Captions extract_text_repr_from_result(const schema::TextResult& result);

}  // namespace orva_multimodal::utils
