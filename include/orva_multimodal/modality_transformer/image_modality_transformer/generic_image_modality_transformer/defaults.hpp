// orva_multimodal/modality_transformer/image_modality_transformer/generic_image_modality_transformer/defaults.hpp:
// the generic transformer's converter configuration when a caller gives none.
#pragma once

#include "orva_multimodal/modality_transformer/schema/converter_config.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer::generic_image_modality_transformer {

// One entry, "captioning": an LM-based image captioner of the converter preset "default". New on every call.
schema::ConverterConfigMapping get_default_converter_config();

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::generic_image_modality_transformer
