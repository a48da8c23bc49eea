// Private: the TransformResult both image transformers build from a converter's result.
#pragma once

#include <optional>
#include <string>

#include "orva_multimodal/modality_transformer/schema/transform_result.hpp"
#include "orva_multimodal/schema/text_result.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer::detail {

// result, tag and metadata of the converter's result; the route; captions (extracted with
// `selected_route`) and the text representation by the result's tag. A caption datum the record does not
// take (a mapping as captions) is the record's orva_core::ValidationError; extraction errors pass unchanged.
schema::TransformResult transform_result_of(const orva_multimodal::schema::TextResult& result, std::string route,
                                            const std::optional<std::string>& selected_route);

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::detail
