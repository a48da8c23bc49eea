// orva_multimodal/builder.hpp: the builder functions, the recommended entry point of host applications.
//   #include "orva_multimodal/builder.hpp"
//   using namespace orva_multimodal::builder;
//   auto captioner = build_modality_converter("image", "text", "captioning", "lm_based", "default");
//   auto clip = build_media_toolkit("VideoClipProcessor");
//   auto formatter = build_caption_output_formatter("structured");
//   auto transformer = build_modality_transformer();   // routes an image to captions or mermaid
// The first build fills the registries it reads (the image converters of the converter registry, the media
// toolkit's classes); an audio converter is loaded only when a build selects it.
#pragma once

#include "orva_multimodal/supported_compiler.hpp"

#include <string_view>

#include "orva_multimodal/builder/caption_output_formatter_builder.hpp"
#include "orva_multimodal/builder/media_toolkit_builder.hpp"
#include "orva_multimodal/builder/modality_converter_builder.hpp"
#include "orva_multimodal/builder/modality_transformer_builder.hpp"

namespace orva_multimodal::builder {

// The public names of the builder package, in order.
inline constexpr std::string_view PUBLIC_NAMES[] = {"build_caption_output_formatter", "build_media_toolkit",
                                                    "build_media_toolkit_bulk", "build_modality_converter",
                                                    "build_modality_transformer"};

}  // namespace orva_multimodal::builder
