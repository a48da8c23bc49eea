// orva_multimodal/modality_transformer/schema.hpp: the records of the transformers (ConverterConfig,
// RouterConfig, TransformResult), one module each.
#pragma once

#include <string_view>

#include "orva_multimodal/modality_transformer/schema/converter_config.hpp"
#include "orva_multimodal/modality_transformer/schema/router_config.hpp"
#include "orva_multimodal/modality_transformer/schema/transform_result.hpp"

namespace orva_multimodal::modality_transformer::schema {
inline constexpr std::string_view PUBLIC_NAMES[] = {"ConverterConfig", "RouterConfig", "TransformResult"};
}  // namespace orva_multimodal::modality_transformer::schema
