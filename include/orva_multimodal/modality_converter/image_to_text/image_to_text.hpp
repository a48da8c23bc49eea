// orva_multimodal/modality_converter/image_to_text/image_to_text.hpp: where every image conversion enters.
//   class MyConverter : public BaseImageToText {
//     Task<TextResult> _convert(SharedBytes image, std::optional<std::string> filename, Kwargs kw) override; };
//   TextResult r = co_await converter.convert(std::string("s3://bucket/cat.png"), {{"language", "English"}});
// convert checks the source, refuses data URIs, loads the image (JPEG, PNG, GIF or WebP) through the media
// loader, turns every loading failure into a taxonomy error and hands the bytes to the hook _convert.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/modality_converter/modality_converter.hpp"

namespace orva_multimodal::modality_converter::image_to_text {

using orva_inference::SharedBytes;
using orva_multimodal::schema::TextResult;

// The image types every image converter accepts, in this order.
inline constexpr std::array<std::string_view, 4> SUPPORTED_IMAGE_MIME_TYPES = {"image/jpeg", "image/png", "image/gif",
                                                                               "image/webp"};

class BaseImageToText : public BaseModalityConverter {
 public:
  static constexpr std::string_view kClassName = "BaseImageToText";

  // Loads the image and returns the hook's result unchanged. Throws MediaInputInvalidError for blank
  // text, MediaInputUnsupportedError for a data URI or a type outside the four image types, and the
  // source errors (not found, access denied, read time-out, read failure); errors of the taxonomy keep
  // their identity and gain the load's context. A keyword option named "filename" is refused
  // (orva_core::TypeError). The hook's own errors pass unchanged.
  orva_core::Task<TextResult> convert(ConverterSource source, orva_core::Kwargs kwargs = {});

  orva_core::Task<TextResult> convert_to_text_result(ConverterSource source, orva_core::Kwargs kwargs = {}) final {
    return convert(std::move(source), std::move(kwargs));
  }

 protected:
  // The conversion itself: the loaded image, the file name the source gives (none for bytes and
  // base64) and every keyword option of the call.
  virtual orva_core::Task<TextResult> _convert(SharedBytes image_binary, std::optional<std::string> filename,
                                               orva_core::Kwargs kwargs) = 0;
};

}  // namespace orva_multimodal::modality_converter::image_to_text
