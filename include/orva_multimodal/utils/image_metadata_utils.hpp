// orva_multimodal/utils/image_metadata_utils.hpp: where a photograph was taken, from its EXIF GPS tags.
//   orva_core::Json where = get_image_metadata(jpeg_bytes);   // {"latitude": 52.5, "longitude": 106.8}
// Synchronous; safe to call from several threads. The EXIF reader's own log messages go to the
// library's default logger, at its level.
#pragma once

#include <cstdint>
#include <span>

#include "orva_core/json.hpp"

namespace orva_multimodal::utils {

// The GPS latitude and longitude of an image in decimal degrees (south and west negative), each key
// present only when its coordinate and reference tags are there. Bytes without EXIF data, or that are
// no image the EXIF reader knows, give an empty object. A malformed coordinate (fewer than three
// values, a value that is no number, a zero denominator) throws std::out_of_range or
// std::invalid_argument naming the tag; errors of the EXIF reader (Exiv2::Error) pass unchanged.
orva_core::Json get_image_metadata(std::span<const std::uint8_t> image_binary);

}  // namespace orva_multimodal::utils
