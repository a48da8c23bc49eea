// Private libvips helpers shared by the image and video utilities: one-time start-up, bounded
// decoding from memory, format names, encoding by format name and Lanczos-3 resampling.
//   auto img = load_image(bytes);  auto out = encode_image(lanczos3_resize(img, 128, 128), "PNG");
// Thread-safe: libvips images are immutable values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <vips/vips8>

#include "pixel_limit.hpp"

namespace orva_multimodal::utils::detail {

// Starts libvips once per process; throws vips::VError when it cannot start.
void ensure_vips();

// Throws vips::VError when an image of width x height pixels exceeds kMaxImagePixels.
void check_pixel_limit(std::uint64_t width, std::uint64_t height);

// Opens encoded image bytes for sequential decoding, reading only the header. The image refers to
// `bytes`, which must outlive it. Check it with check_pixel_limit before reading pixels.
vips::VImage open_image(std::span<const std::uint8_t> bytes);

// open_image followed by the pixel-limit check of its header.
vips::VImage load_image(std::span<const std::uint8_t> bytes);

// The upper-case name of the format the image was decoded from ("PNG", "JPEG", ...); empty when the
// image was built in memory.
std::string image_format_name(const vips::VImage& image);

// The longest side an image encoded in the named format (case-insensitive) can have: 65,535 for JPEG and GIF,
// 16,383 for WebP, ...; the largest int for a format without a bound of its own or one libvips cannot write.
int max_encoded_side(std::string_view format_name);

// Encodes the image in the named format (case-insensitive) with the encoder's default options.
// Throws vips::VError for a format libvips cannot write.
std::vector<std::uint8_t> encode_image(const vips::VImage& image, std::string_view format_name);

// An image over a copy of packed pixels (rows of width * bands samples of `format`).
vips::VImage image_from_pixels(const void* data, std::size_t size, int width, int height, int bands,
                               VipsBandFormat format, VipsInterpretation interpretation);

// Resamples the image to exactly width x height pixels with the Lanczos-3 (three-lobe windowed sinc)
// filter, antialiased when shrinking. Alpha is premultiplied while resampling.
vips::VImage lanczos3_resize(const vips::VImage& image, int width, int height);

}  // namespace orva_multimodal::utils::detail
