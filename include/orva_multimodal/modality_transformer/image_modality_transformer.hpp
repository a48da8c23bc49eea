// orva_multimodal/modality_transformer/image_modality_transformer.hpp: the image transformers' package; it
// offers the generic transformer (the standard one is taken from its own package).
#pragma once

#include <string_view>

#include "orva_multimodal/modality_transformer/image_modality_transformer/generic_image_modality_transformer.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer {
using generic_image_modality_transformer::GenericImageModalityTransformer;
inline constexpr std::string_view PUBLIC_NAMES[] = {"GenericImageModalityTransformer"};
}  // namespace orva_multimodal::modality_transformer::image_modality_transformer
