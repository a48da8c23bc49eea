// orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/preset.hpp:
// the named presets of the standard transformer, as live objects.
//   auto parts = get_preset("multimodal", {{"batch_size", 5}});   // parts.router, parts.route_mapping
#pragma once

#include <string>

#include "orva_core/kwargs.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/standard_image_modality_transformer.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer {

struct PresetParts {
  RouterPtr router;
  RouteMapping route_mapping;
};

// "domain_specific" (the default): the language-model router with its 6 labels; "multimodal": the semantic
// router given `preset_kwargs` as its preset options, with the 13 labels. Both share one LM-based captioner
// and one LM-based mermaid converter (each of its "default" preset, built before the name is examined)
// across their labels. orva_core::ImportError without the router library; std::invalid_argument
// "Invalid preset_name." for any other name (letter case counts); the builders' errors pass unchanged.
PresetParts get_preset(const std::string& preset_name = "domain_specific", const orva_core::Kwargs& preset_kwargs = {});

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer
