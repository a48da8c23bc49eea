#include "orva_multimodal/utils/image_utils.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "detail/pcre.hpp"
#include "detail/safe_yaml.hpp"
#include "detail/vips_support.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::utils {

using orva_core::Json;

namespace {

constinit orva_core::ModuleLogger image_logger("orva_multimodal.utils.image_utils");

// The first fenced block; its tag is recognised in any letter case, and "yml" like "yaml".
const detail::Pattern& fence_pattern() {
  static const detail::Pattern p("```(?:(?i:yaml|yml|json))?\\n?([\\s\\S]*?)\\n?```");
  return p;
}

// The picture as a viewer shows it: turned and mirrored as its EXIF orientation asks, the tag then gone. The
// turn reads the pixels out of order, so they are decoded into memory first (the caller has bounded them).
vips::VImage upright_image(const vips::VImage& img) {
  if (vips_image_get_typeof(img.get_image(), VIPS_META_ORIENTATION) == 0) return img;
  const int orientation = img.get_int(VIPS_META_ORIENTATION);
  if (orientation <= 1 || orientation > 8) return img;
  return img.copy_memory().autorot();
}

// `resized` with the colour profile of `source`, which the resampling does not carry: the pixels keep the
// colours of the profile they were given in, so they are shown in the same colours.
vips::VImage with_profile_of(const vips::VImage& resized, const vips::VImage& source) {
  if (vips_image_get_typeof(source.get_image(), VIPS_META_ICC_NAME) == 0) return resized;
  const void* data = nullptr;
  std::size_t length = 0;
  if (vips_image_get_blob(source.get_image(), VIPS_META_ICC_NAME, &data, &length) != 0) return resized;
  vips::VImage out = resized.copy();
  vips_image_set_blob_copy(out.get_image(), VIPS_META_ICC_NAME, data, length);
  return out;
}

// The picture's format as its encoder is named; JPEG for a picture built in memory.
std::string format_of(const vips::VImage& decoded) {
  std::string format = detail::image_format_name(decoded);
  return format.empty() ? std::string("JPEG") : format;
}

// The longest side an enlargement of a thin picture reaches, in any format: the most JPEG and GIF store. A model
// takes no longer picture as it is (it shrinks or refuses one), so a thin picture goes as the caption path sends
// it, its own bytes; the embedding encoder enlarges it to its service's smallest side on its own.
constexpr double kMaxEnlargedSide = 65'535;

// The size a picture of width x height is resized to: exactly the target, or, keeping its aspect ratio, the
// smallest that covers it. As doubles: a scale from an extreme aspect ratio may not fit an int.
std::pair<double, double> target_size(double width, double height, int target_width, int target_height,
                                      bool preserve_aspect_ratio) {
  if (!preserve_aspect_ratio) return {target_width, target_height};
  const double scale = std::max(target_width / width, target_height / height);
  return {std::ceil(width * scale), std::ceil(height * scale)};
}

std::vector<std::uint8_t> resize_decoded_image(const vips::VImage& decoded, int target_width, int target_height,
                                               bool preserve_aspect_ratio) {
  const vips::VImage img = upright_image(decoded);
  const std::string format = format_of(decoded);
  const auto [new_width, new_height] =
      target_size(img.width(), img.height(), target_width, target_height, preserve_aspect_ratio);
  if (new_width < 1 || new_height < 1 || new_width * new_height > static_cast<double>(detail::kMaxImagePixels)) {
    detail::check_pixel_limit(static_cast<std::uint64_t>(std::max(new_width, 0.0)),
                              static_cast<std::uint64_t>(std::max(new_height, 0.0)));
  }
  const auto resized = detail::lanczos3_resize(img, static_cast<int>(new_width), static_cast<int>(new_height));
  return detail::encode_image(with_profile_of(resized, img), format);
}

}  // namespace

std::vector<std::uint8_t> resize_image(std::span<const std::uint8_t> image_bytes, int target_width, int target_height,
                                       bool preserve_aspect_ratio) {
  const vips::VImage img = detail::load_image(image_bytes);
  return resize_decoded_image(img, target_width, target_height, preserve_aspect_ratio);
}

orva_inference::Attachment resize_attachment(const orva_inference::Attachment& attachment, int target_width,
                                             int target_height, bool preserve_aspect_ratio) {
  // The header alone decides whether to resize; pixels are bounded and decoded only when resizing.
  const vips::VImage img = detail::open_image(attachment.data.span());
  // The size a viewer shows: an EXIF orientation of 5 to 8 lays the picture on its side.
  const bool on_side = vips_image_get_typeof(img.get_image(), VIPS_META_ORIENTATION) != 0 &&
                       img.get_int(VIPS_META_ORIENTATION) >= 5 && img.get_int(VIPS_META_ORIENTATION) <= 8;
  const int width = on_side ? img.height() : img.width();
  const int height = on_side ? img.width() : img.height();
  if (width >= target_width && height >= target_height) return attachment;
  detail::check_pixel_limit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  // A thin picture (a panorama, a strip) whose enlargement its own format could not hold, would be longer than
  // kMaxEnlargedSide, or would pass the pixel bound, is sent as it is, as a converter sends any picture: its size
  // breaks no limit.
  const auto [new_width, new_height] = target_size(width, height, target_width, target_height, preserve_aspect_ratio);
  const double max_side = std::min<double>(detail::max_encoded_side(format_of(img)), kMaxEnlargedSide);
  if (preserve_aspect_ratio && (new_width > max_side || new_height > max_side ||
                                new_width * new_height > static_cast<double>(detail::kMaxImagePixels))) {
    image_logger()->warning(
        "Image too small (%dx%d), but its enlargement to at least %dx%d would not fit its format "
        "or the pixel bound: sent as it is.",
        width, height, target_width, target_height);
    return attachment;
  }
  image_logger()->warning("Image too small (%dx%d), resizing to at least %dx%d.", width, height, target_width,
                          target_height);
  auto resized = resize_decoded_image(img, target_width, target_height, preserve_aspect_ratio);
  return orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(resized)), attachment.filename,
                                                attachment.metadata);
}

Json convert_into_structured_caption(std::string_view text, std::vector<Json>* non_text_keys) {
  const std::string_view body = fence_pattern().search(text, 1).value_or(text);
  if (non_text_keys != nullptr) non_text_keys->clear();
  try {
    std::vector<Json> keys;
    Json parsed = detail::safe_load_yaml(body, &keys);
    if (parsed.is_object()) {
      if (non_text_keys != nullptr) *non_text_keys = std::move(keys);
      return parsed;
    }
    orva_core::release_json(parsed);  // a list or a scalar, which may be large: let go of without allocating
  } catch (const detail::YamlError& e) {
    // The reader's text may quote the model's reply, which can hold addresses, paths or secrets.
    image_logger()->error("Failed to convert structured text to dictionary: " + redact_text(e.what(), 500));
  }
  return Json::object();
}

}  // namespace orva_multimodal::utils

namespace orva_multimodal::utils::image_utils {

namespace {

orva_core::DeprecationInfo deprecation(const char* target) {
  return {"0.3.36", "0.4.0", "0.3.36",
          std::string("Use ") + target + " from orva_multimodal.utils.media_utils instead."};
}

// The media loader's entry points under the names this module binds them to, each wrapped once by the
// deprecation facility.
const auto& wrapped_get_media_from_base64() {
  static const auto fn =
      orva_core::deprecated(deprecation("get_media_from_base64"), "get_image_from_base64",
                            [](std::string_view source) { return utils::get_media_from_base64(source); });
  return fn;
}
const auto& wrapped_get_media_binary() {
  static const auto fn =
      orva_core::deprecated(deprecation("get_media_binary"), "get_image_binary",
                            [](MediaSource source) { return utils::get_media_binary(std::move(source)); });
  return fn;
}
const auto& wrapped_get_media_from_binary_or_base64() {
  static const auto fn = orva_core::deprecated(
      deprecation("_get_media_from_binary_or_base64"), "_get_image_from_binary_or_base64",
      [](MediaSource source) { return utils::_get_media_from_binary_or_base64(std::move(source)); });
  return fn;
}
const auto& wrapped_get_media_from_external_source() {
  static const auto fn = orva_core::deprecated(
      deprecation("_get_media_from_external_source"), "_get_image_from_external_source",
      [](MediaSource source) { return utils::_get_media_from_external_source(std::move(source)); });
  return fn;
}
const auto& wrapped_is_valid_binary_data() {
  static const auto fn = orva_core::deprecated(deprecation("is_valid_binary_data"), "is_valid_binary_data",
                                               [](std::span<const std::uint8_t> data, const AllowedMimeTypes& allowed) {
                                                 return utils::is_valid_binary_data(data, allowed);
                                               });
  return fn;
}
const auto& wrapped_get_unique_non_empty_strings() {
  static const auto fn = orva_core::deprecated(
      deprecation("get_unique_non_empty_strings"), "get_unique_non_empty_strings",
      [](const std::vector<std::string>& texts) { return utils::get_unique_non_empty_strings(texts); });
  return fn;
}
const auto& wrapped_combine_strings() {
  static const auto fn =
      orva_core::deprecated(deprecation("combine_strings"), "combine_strings",
                            [](const std::vector<std::string>& texts) { return utils::combine_strings(texts); });
  return fn;
}

}  // namespace

std::optional<MediaBytes> get_image_from_base64(std::string_view image_source) {
  return wrapped_get_media_from_base64()(image_source);
}

orva_core::Task<MediaBinary> get_image_binary(MediaSource image_source) {
  return wrapped_get_media_binary()(std::move(image_source));
}

std::optional<MediaBinary> _get_image_from_binary_or_base64(MediaSource image_source) {
  return wrapped_get_media_from_binary_or_base64()(std::move(image_source));
}

orva_core::Task<std::optional<MediaBinary>> _get_image_from_external_source(MediaSource image_source) {
  return wrapped_get_media_from_external_source()(std::move(image_source));
}

bool is_valid_binary_data(std::span<const std::uint8_t> image_binary_data, const AllowedMimeTypes& allowed_mime_types) {
  return wrapped_is_valid_binary_data()(image_binary_data, allowed_mime_types);
}

std::vector<std::string> get_unique_non_empty_strings(const std::vector<std::string>& texts) {
  return wrapped_get_unique_non_empty_strings()(texts);
}

std::string combine_strings(const std::vector<std::string>& texts) {
  return wrapped_combine_strings()(texts);
}

}  // namespace orva_multimodal::utils::image_utils
