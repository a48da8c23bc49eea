// orva_multimodal.hpp: the package root. It names the parts of the library and includes none of them.
// Host applications start from the builders (orva_multimodal/builder.hpp): build_modality_converter for
// converters, build_media_toolkit for media preprocessing components.
//   #include "orva_multimodal/builder.hpp"
//   auto captioner = orva_multimodal::builder::build_modality_converter("image", "text", "captioning",
//                                                                        "lm_based", "default");
// Each part has its own header: orva_multimodal/<name>.hpp (or the headers of its folder).
#pragma once

#include <string_view>

namespace orva_multimodal {

// The public names of the package root, in order: six packages and the constants module.
inline constexpr std::string_view PUBLIC_NAMES[] = {
    "builder", "constants", "media_toolkit", "modality_converter", "modality_transformer", "schema", "utils"};

}  // namespace orva_multimodal
