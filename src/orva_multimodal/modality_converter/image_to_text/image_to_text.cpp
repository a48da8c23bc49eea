#include "orva_multimodal/modality_converter/image_to_text/image_to_text.hpp"

#include <exception>
#include <utility>

#include "../../utils/detail/mime.hpp"
#include "../converter_support.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::modality_converter::image_to_text {

using exceptions::exception_debug_info;
using orva_core::Json;
using orva_core::raise_from;

namespace {

constexpr std::string_view kValidInput = "Pass a non-empty path, URL, base64 string, or media bytes.";
constexpr std::string_view kValidImageInput =
    "Provide readable image bytes, base64-encoded image data, or an accessible image path, HTTP URL, S3 URI, or "
    "Google Drive URL.";

Json validate_context(std::string_view source_kind) {
  return detail::debug_context(detail::CONVERT, "validate", "", "image", source_kind);
}

}  // namespace

orva_core::Task<TextResult> BaseImageToText::convert(ConverterSource source, orva_core::Kwargs kwargs) {
  const auto* text = std::get_if<std::string>(&source);
  if (text != nullptr && orva_core::is_blank(*text)) {
    const std::invalid_argument cause("The `source` cannot be an empty string.");
    raise_from(
        exceptions::MediaInputInvalidError({.valid_input = std::string(kValidInput),
                                            .debug_info = exception_debug_info(cause, validate_context("string"))}),
        std::make_exception_ptr(cause));
  }
  if (text != nullptr) {
    const std::string_view trimmed = orva_core::strip(*text);
    if (orva_core::ascii_lower(trimmed.substr(0, 5)) == "data:") {
      const std::invalid_argument cause("Data URI image sources are not supported by this converter.");
      raise_from(exceptions::MediaInputUnsupportedError(
                     {.input_kind = "data_uri",
                      .supported_input_kinds = {"base64", "bytes", "google_drive_url", "http_url", "path", "s3_uri"},
                      .debug_info = exception_debug_info(cause, validate_context("string"))}),
                 std::make_exception_ptr(cause));
    }
  }

  const std::string source_type = text != nullptr ? "str" : "bytes";
  const std::string source_hint =
      text != nullptr ? utils::redact_text(orva_core::utf8::prefix(*text, 50), 100)
                      : utils::redact_text("<bytes len=" + std::to_string(std::get<0>(source).size()) + ">", 100);
  const std::string source_label = text != nullptr ? utils::redact_text(*text, 120) : std::string("image bytes");
  const Json source_context = detail::debug_context(detail::CONVERT, "source_read", "image input", "image",
                                                    text != nullptr ? "string" : "bytes");
  auto logger = _logger();
  logger->debug("Starting image-to-text conversion. source_type=" + source_type +
                ", source=" + orva_core::py_repr(std::string_view(source_hint)));

  std::vector<std::string> allowed(SUPPORTED_IMAGE_MIME_TYPES.begin(), SUPPORTED_IMAGE_MIME_TYPES.end());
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
    const auto log_failure = [&](const std::exception& e) {
      logger->error("Failed to retrieve image binary. source_type=%s, source=%s, error=%s", source_type,
                    orva_core::py_repr(std::string_view(source_hint)), utils::redact_text(e.what(), 500));
    };
    try {
      std::rethrow_exception(failure);
    } catch (orva_core::BaseError& e) {
      exceptions::add_multimodal_debug_context(e, source_context);
      throw;
    } catch (const orva_core::TimeoutError& e) {
      raise_from(exceptions::MediaSourceReadTimeoutError(
                     {.source_path = source_label, .debug_info = exception_debug_info(e, source_context)}),
                 failure);
    } catch (const orva_core::FileNotFoundError& e) {
      raise_from(exceptions::MediaSourceNotFoundError(
                     {.source_path = source_label, .debug_info = exception_debug_info(e, source_context)}),
                 failure);
    } catch (const orva_core::PermissionError& e) {
      raise_from(exceptions::MediaSourceAccessDeniedError(
                     {.source_path = source_label, .debug_info = exception_debug_info(e, source_context)}),
                 failure);
    } catch (const std::invalid_argument& e) {
      log_failure(e);
      raise_from(exceptions::MediaInputInvalidError({.valid_input = std::string(kValidImageInput),
                                                     .debug_info = exception_debug_info(e, source_context)}),
                 failure);
    } catch (const std::exception& e) {
      if (orva_core::is_cancellation(failure)) throw;
      log_failure(e);
      raise_from(exceptions::MediaSourceReadError(
                     {.source_path = source_label, .debug_info = exception_debug_info(e, source_context)}),
                 failure);
    }
    // Anything that is no std::exception (forced unwinding, a foreign value) has passed on unchanged.
  }

  if (kwargs.contains("filename")) {
    throw orva_core::TypeError("_convert() got multiple values for keyword argument 'filename'");
  }
  co_return co_await _convert(SharedBytes(std::move(media->bytes)), std::move(media->filename), std::move(kwargs));
}

}  // namespace orva_multimodal::modality_converter::image_to_text
