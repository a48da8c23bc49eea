// orva_multimodal/modality_transformer/image_modality_transformer/generic_image_modality_transformer.hpp:
// the package of the generic transformer.
#pragma once

#include <string_view>

#include "orva_multimodal/modality_transformer/image_modality_transformer/generic_image_modality_transformer/generic_image_modality_transformer.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer::generic_image_modality_transformer {
// These names are plain text the compiler never checks against the class, so a rename must be
// repeated here by hand, and in the enclosing package's list, which holds the same entry.
inline constexpr std::string_view PUBLIC_NAMES[] = {"GenericImageModalityTransformer"};
}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::generic_image_modality_transformer
