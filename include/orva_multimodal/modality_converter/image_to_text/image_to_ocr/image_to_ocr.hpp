// orva_multimodal/modality_converter/image_to_text/image_to_ocr/image_to_ocr.hpp: the base of the
// converters that read the text of an image or a PDF document (optical character recognition).
//   class MyOcr : public BaseImageToOcr {
//     std::string_view class_name() const noexcept override { return "MyOcr"; }
//     Task<OcrResult> _get_ocr_result(Attachment document, Kwargs kw) override; };   // by mime_type
//   TextResult r = co_await ocr.convert(std::string("s3://docs/invoice.pdf"), {{"language", "id"}});
// convert loads any image type or a PDF through the media loader and hands the document, with its file
// name and detected MIME type, to the recognition hook; the result is tagged "ocr" with the OcrResult as
// metadata. A source that cannot be loaded raises the loader's typed error.
#pragma once

#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/modality_converter/modality_converter.hpp"
#include "orva_multimodal/schema/ocr_result.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_ocr {

using orva_multimodal::schema::OcrResult;
using orva_multimodal::schema::TextResult;

class BaseImageToOcr : public BaseModalityConverter {
 public:
  static constexpr std::string_view kClassName = "BaseImageToOcr";

  // std::invalid_argument "The `source` cannot be an empty string." for blank text, before any work.
  // The loader's errors (MediaInputInvalidError, MediaInputUnsupportedError for audio and other types,
  // the source errors) pass unchanged; a load that yields no bytes is MediaInputInvalidError. The
  // keyword options reach the hook unchanged, and so do its errors.
  orva_core::Task<TextResult> convert(ConverterSource source, orva_core::Kwargs kwargs = {});

  orva_core::Task<TextResult> convert_to_text_result(ConverterSource source, orva_core::Kwargs kwargs = {}) final {
    return convert(std::move(source), std::move(kwargs));
  }

 protected:
  // The hook's result tagged "ocr": result = its text, metadata = the record.
  virtual orva_core::Task<TextResult> _convert(orva_inference::Attachment document, orva_core::Kwargs kwargs);
  // The recognition: an implementation that cannot read the document returns an empty text.
  virtual orva_core::Task<OcrResult> _get_ocr_result(orva_inference::Attachment document, orva_core::Kwargs kwargs) = 0;
};

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_ocr
