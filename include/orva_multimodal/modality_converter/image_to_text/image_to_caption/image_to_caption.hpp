// orva_multimodal/modality_converter/image_to_text/image_to_caption/image_to_caption.hpp: the image
// caption flow that every image captioner shares.
//   class MyCaptioner : public BaseImageToCaption {
//     Task<std::string> _get_captions(SharedBytes image, std::optional<std::string> filename, Caption options,
//                                     Kwargs kwargs) override { co_return R"({"captions": ["A cat."]})"; } };
//   TextResult r = co_await captioner.convert(jpeg_bytes, {{"language", "English"}, {"use_metadata", false}});
// The flow reads the image's GPS location (unless use_metadata is false), validates the Caption options,
// awaits _get_captions, formats the reply with `formatter` (per-call options: formatter_kwargs) and
// writes the call's options into the result's CaptionResult.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_text.hpp"
#include "orva_multimodal/schema/caption.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption {

using orva_multimodal::schema::Caption;
using output_formatter::BaseCaptionOutputFormatter;

class BaseImageToCaption : public BaseImageToText {
 public:
  static constexpr std::string_view kClassName = "BaseImageToCaption";

  // The formatter of captioners built here without one: one free-text formatter shared by all of them.
  static const std::shared_ptr<BaseCaptionOutputFormatter>& DEFAULT_FORMATTER();

  explicit BaseImageToCaption(std::shared_ptr<BaseCaptionOutputFormatter> formatter = DEFAULT_FORMATTER())
      : formatter(std::move(formatter)) {}

  // Read anew by every conversion at its formatting step. Assign it only while no conversion runs.
  std::shared_ptr<BaseCaptionOutputFormatter> formatter;

 protected:
  // The caption flow. Invalid options throw MediaOperationConfigError (a "media_metadata" option is
  // refused: the flow supplies it); a formatted result without caption text throws
  // MediaResultOperationError; an unreadable EXIF block throws MediaInputInvalidError (cause chained).
  // Errors of _get_captions and of the formatter pass unchanged.
  orva_core::Task<TextResult> _convert(SharedBytes image_binary, std::optional<std::string> filename,
                                       orva_core::Kwargs kwargs) override;

  // The raw caption text for the image; `caption_data` holds the validated options with the location
  // in media_metadata and the loaded context items; `kwargs` are every option of the call.
  virtual orva_core::Task<std::string> _get_captions(SharedBytes image_binary, std::optional<std::string> filename,
                                                     Caption caption_data, orva_core::Kwargs kwargs) = 0;
};

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption
