/*
 * Turns an image or PDF source into a text result tagged as OCR. `convert()` parses the source,
 * loads its bytes under an allow-list of MIME types and passes them as an attachment to
 * `_convert()`, which awaits `_get_ocr_result()` and wraps the outcome. Everything the failure
 * paths report is read from the source first, because loading consumes it.
 */
#include "orva_multimodal/modality_converter/image_to_text/image_to_ocr/image_to_ocr.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "../../converter_input.hpp"
#include "orva_core/error_guard.hpp"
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

orva_core::Task<TextResult> BaseImageToOcr::convert(ConverterSource caller_source, orva_core::Kwargs kwargs) {
  utils::ParsedSource source = detail::parse_input(std::move(caller_source));
  if (source.kind() == utils::SourceKind::blank)
    throw orva_core::OptionValueError("The `source` cannot be an empty string.");

  // Copied into a string now: `source` is moved into the loader below, and both failure paths
  // still log this.
  const std::string source_type(source.type_name());
  // A label only: the source itself may be a signed URL, a local folder or base64 data.
  const std::string label = source.label();
  auto logger = _logger();
  logger->debug("Starting OCR conversion. source_type=%s, source=%r", source_type, label);

  const Json context = detail::input_context(source, "source_read", "document input", "image");
  std::vector<std::string> allowed(DocumentConstants::ALLOWED_MIME_TYPES.begin(),
                                   DocumentConstants::ALLOWED_MIME_TYPES.end());
  // The callback holds locals by reference; they live in this coroutine's frame, which stays alive
  // until the awaited load has finished.
  auto media =
      co_await detail::load_input(std::move(source), std::move(allowed), [&](const std::exception_ptr& caught) {
        logger->error("Failed to retrieve document binary. source_type=%s, source=%r, error_type=%s", source_type,
                      label, orva_core::type_name(caught));
        orva_core::translate_caught(
            caught, {orva_core::on<std::invalid_argument>([&](const std::invalid_argument& e) {
              return exceptions::MediaInputInvalidError({.valid_input = std::string(kValidDocument),
                                                         .debug_info = exceptions::exception_debug_info(e, context)});
            })});
      });
  // A load can succeed and still yield nothing, for example from a zero-length file. There is no
  // exception to describe here, so the plain context serves as the debug info.
  if (media.bytes.empty()) {
    logger->error("Document binary is empty. source_type=%s, source=%r", source_type, label);
    throw exceptions::MediaInputInvalidError({.valid_input = std::string(kValidDocument), .debug_info = context});
  }
  auto document = orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(media.bytes)),
                                                         std::move(media.filename));
  co_return co_await _convert(std::move(document), std::move(kwargs));
}

orva_core::Task<TextResult> BaseImageToOcr::_convert(orva_inference::Attachment document, orva_core::Kwargs kwargs) {
  OcrResult result = co_await _get_ocr_result(std::move(document), std::move(kwargs));
  // Copied rather than moved, because the whole `OcrResult` becomes the metadata and has to keep
  // its own text.
  std::string text = result.text;
  co_return TextResult{
      .result = std::move(text), .tag = std::string(to_string(ConverterResultTag::OCR)), .metadata = std::move(result)};
}

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_ocr
