// orva_multimodal/utils/image_utils.hpp: image resizing, structured-caption parsing, and the older
// image-named entry points of the media loader (namespace image_utils, deprecated).
//   auto png = resize_image(bytes, 256, 256);                           // cover-scaled, same format
//   auto big = resize_attachment(attachment, 128, 128);                 // enlarged only when smaller
//   orva_core::Json caption = convert_into_structured_caption(reply);  // {} when no object is found
// Synchronous and stateless; safe to call from several threads. Decoding is bounded: an image (or a
// resize target) above about 89 million pixels is refused with the image library's error (vips::VError).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

namespace orva_multimodal::utils {

// Resizes encoded image bytes to cover target_width x target_height (aspect ratio kept) or to exactly
// that size, with the Lanczos-3 filter, and re-encodes them in their own format. The picture is laid as a
// viewer shows it: its EXIF orientation is applied to the pixels (the tag does not follow), and its colour
// profile is kept. Throws vips::VError for bytes that cannot be decoded or a format that cannot be written.
std::vector<std::uint8_t> resize_image(std::span<const std::uint8_t> image_bytes, int target_width, int target_height,
                                       bool preserve_aspect_ratio = true);

// Returns `attachment` itself (its bytes shared, nothing re-encoded, its tags kept) when the image is at
// least target_width x target_height as a viewer shows it (its EXIF orientation applied); otherwise logs a warning and
// returns a new attachment of the image resized like resize_image, with the same file name and metadata and its MIME
// type sniffed anew. An image large enough is only measured from its header, so it passes whatever its size. A
// thin picture whose enlargement (aspect ratio kept) its own format could not store, that would be longer than
// 65,535 pixels a side (what JPEG stores, in every format), or that would pass the pixel bound, is returned itself
// with a warning: its size breaks no limit.
orva_inference::Attachment resize_attachment(const orva_inference::Attachment& attachment, int target_width,
                                             int target_height, bool preserve_aspect_ratio = true);

// Reads one YAML or JSON object from a language model's reply, fenced in ``` (optionally tagged yaml,
// yml or json, in any letter case) or bare. Returns an empty object when nothing parses to a mapping;
// a parse failure is logged at error level, never thrown.
// `non_text_keys`, when given, receives the object's keys that the reader found not to be text (numbers,
// booleans, nulls: "1: a" gives {"1": "a"} and the key 1), which a caption record refuses.
orva_core::Json convert_into_structured_caption(std::string_view text,
                                                std::vector<orva_core::Json>* non_text_keys = nullptr);

// Older image-named forwarders to the media loader (utils/media_utils), kept for older callers. Each
// emits a deprecation notice (deprecated in 0.3.36, removed in 0.4.0) and returns what its target
// returns, with the target's default allow-list. A namespace of their own keeps the three names that
// the media loader shares from clashing with it.
namespace image_utils {

[[deprecated("Use get_media_from_base64 from orva_multimodal.utils.media_utils instead.")]] std::optional<MediaBytes>
get_image_from_base64(std::string_view image_source);

[[deprecated("Use get_media_binary from orva_multimodal.utils.media_utils instead.")]] orva_core::Task<MediaBinary>
get_image_binary(MediaSource image_source);

[[deprecated(
    "Use _get_media_from_binary_or_base64 from orva_multimodal.utils.media_utils instead.")]] std::optional<MediaBinary>
_get_image_from_binary_or_base64(MediaSource image_source);

[[deprecated("Use _get_media_from_external_source from orva_multimodal.utils.media_utils instead.")]] orva_core::Task<
    std::optional<MediaBinary>>
_get_image_from_external_source(MediaSource image_source);

[[deprecated("Use is_valid_binary_data from orva_multimodal.utils.media_utils instead.")]] bool is_valid_binary_data(
    std::span<const std::uint8_t> image_binary_data, const AllowedMimeTypes& allowed_mime_types = std::nullopt);

[[deprecated(
    "Use get_unique_non_empty_strings from orva_multimodal.utils.media_utils instead.")]] std::vector<std::string>
get_unique_non_empty_strings(const std::vector<std::string>& texts);

[[deprecated("Use combine_strings from orva_multimodal.utils.media_utils instead.")]] std::string combine_strings(
    const std::vector<std::string>& texts);

}  // namespace image_utils

}  // namespace orva_multimodal::utils
