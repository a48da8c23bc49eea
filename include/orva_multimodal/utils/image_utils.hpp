// orva_multimodal/utils/image_utils.hpp: image resizing and structured-caption parsing.
//   auto png = resize_image(bytes, 256, 256);                           // cover-scaled, same format
//   orva_core::Json caption = convert_into_structured_caption(reply);  // {} when no object is found
// Synchronous and stateless; safe to call from several threads. Decoding is bounded: an image (or a
// resize target) above about 89 million pixels is refused with the image library's error (vips::VError).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_multimodal::utils {

// Resizes encoded image bytes to cover target_width x target_height (aspect ratio kept) or to exactly
// that size, with the Lanczos-3 filter, and re-encodes them in their own format. Throws vips::VError for
// bytes that cannot be decoded or a format that cannot be written.
std::vector<std::uint8_t> resize_image(std::span<const std::uint8_t> image_bytes, int target_width, int target_height,
                                       bool preserve_aspect_ratio = true);

// Reads one YAML or JSON object from a language model's reply, fenced in ``` (optionally tagged yaml,
// yml or json, in any letter case) or bare. Returns an empty object when nothing parses to a mapping;
// a parse failure is logged at error level, never thrown.
orva_core::Json convert_into_structured_caption(std::string_view text);

}  // namespace orva_multimodal::utils
