// orva_multimodal/modality_transformer.hpp: transformers that turn media into text or other structured
// representations and return a TransformResult. The package offers no class of its own: the abstract base
// is in modality_transformer/modality_transformer.hpp, the records in modality_transformer/schema.hpp.
#pragma once

#include <string_view>

namespace orva_multimodal::modality_transformer {
inline constexpr std::string_view PUBLIC_NAMES[] = {"modality_transformer", "schema"};
}  // namespace orva_multimodal::modality_transformer
