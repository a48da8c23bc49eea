#include "orva_multimodal/modality_converter/image_to_text/image_to_ocr/image_to_ocr.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "../../converter_support.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_ocr {

using orva_core::Json;

namespace {

constexpr std::string_view kValidDocument =
    "Provide an image or a PDF document as bytes, base64 data, or an accessible file path, HTTP URL, S3 URI, or "
    "Google Drive URL.";

}  // namespace

orva_core::Task<TextResult> BaseImageToOcr::convert(ConverterSource source, orva_core::Kwargs kwargs) {
  const auto* text = std::get_if<std::string>(&source);
  if (text != nullptr && orva_core::is_blank(*text))
    throw std::invalid_argument("The `source` cannot be an empty string.");

  const std::string source_type = text != nullptr ? "str" : "bytes";
  // A label only: the source itself may be a signed URL, a local folder or base64 data.
  const std::string label = text != nullptr
                                ? utils::describe_source(*text)
                                : utils::describe_source(std::span<const std::uint8_t>(std::get<0>(source)));
  auto logger = _logger();
  logger->debug("Starting OCR conversion. source_type=%s, source=%r", source_type, label);

  const Json context = detail::debug_context(detail::CONVERT, "source_read", "document input", "image",
                                             text != nullptr ? "string" : "bytes");
  std::vector<std::string> allowed(DocumentConstants::ALLOWED_MIME_TYPES.begin(),
                                   DocumentConstants::ALLOWED_MIME_TYPES.end());
  utils::MediaSource media_source =
      text != nullptr ? utils::MediaSource(std::move(*text)) : utils::MediaSource(std::move(std::get<0>(source)));
  std::optional<utils::MediaBinary> media;
  std::exception_ptr failure;
  try {
    media = co_await utils::get_media_binary(std::move(media_source), std::move(allowed));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (orva_core::is_cancellation(failure)) std::rethrow_exception(failure);
    logger->error("Failed to retrieve document binary. source_type=%s, source=%r, error_type=%s", source_type, label,
                  orva_core::type_name(failure));
    try {
      std::rethrow_exception(failure);
    } catch (const orva_core::BaseError&) {
      throw;
    } catch (const std::invalid_argument& e) {
      orva_core::raise_from(
          exceptions::MediaInputInvalidError(
              {.valid_input = std::string(kValidDocument), .debug_info = exceptions::exception_debug_info(e, context)}),
          failure);
    }
  }
  if (media->bytes.empty()) {
    logger->error("Document binary is empty. source_type=%s, source=%r", source_type, label);
    throw exceptions::MediaInputInvalidError({.valid_input = std::string(kValidDocument), .debug_info = context});
  }
  auto document = orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(media->bytes)),
                                                         std::move(media->filename));
  co_return co_await _convert(std::move(document), std::move(kwargs));
}

orva_core::Task<TextResult> BaseImageToOcr::_convert(orva_inference::Attachment document, orva_core::Kwargs kwargs) {
  OcrResult result = co_await _get_ocr_result(std::move(document), std::move(kwargs));
  std::string text = result.text;
  co_return TextResult{
      .result = std::move(text), .tag = std::string(to_string(ConverterResultTag::OCR)), .metadata = std::move(result)};
}

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_ocr
