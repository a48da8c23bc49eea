/*
 * Loads an image from bytes, base64 text, a path or a URL and hands the bytes, file name and
 * remaining keyword arguments to `_convert()`. Blank and data URI sources are refused before
 * anything is read. Failures while reading become media errors that carry a redacted label and a
 * diagnostic context, both prepared before the source is moved into the loader.
 */
#include "orva_multimodal/modality_converter/image_to_text/image_to_text.hpp"

#include <exception>
#include <utility>

#include "../../utils/detail/mime.hpp"
#include "../converter_input.hpp"
#include "orva_core/error_guard.hpp"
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

// Context for the refusals made before a source context exists; both callers pass "string" as the
// kind.
Json validate_context(std::string_view source_kind) {
  return detail::debug_context(detail::CONVERT, "validate", "", "image", source_kind);
}

}  // namespace

orva_core::Task<TextResult> BaseImageToText::convert(ConverterSource caller_source, orva_core::Kwargs kwargs) {
  utils::ParsedSource source = detail::parse_input(std::move(caller_source));
  // The cause is a real exception object although it is never thrown by itself: the debug info is
  // drawn from it, and `raise_from` chains it to the error the caller sees.
  if (source.kind() == utils::SourceKind::blank) {
    const std::invalid_argument cause("The `source` cannot be an empty string.");
    raise_from(
        exceptions::MediaInputInvalidError({.valid_input = std::string(kValidInput),
                                            .debug_info = exception_debug_info(cause, validate_context("string"))}),
        std::make_exception_ptr(cause));
  }
  // Refused here, before the load, so the caller gets the list of accepted kinds instead of a read
  // error.
  if (source.kind() == utils::SourceKind::data_uri) {
    const std::invalid_argument cause("Data URI image sources are not supported by this converter.");
    raise_from(exceptions::MediaInputUnsupportedError(
                   {.input_kind = "data_uri",
                    .supported_input_kinds = {"base64", "bytes", "google_drive_url", "http_url", "path", "s3_uri"},
                    .debug_info = exception_debug_info(cause, validate_context("string"))}),
               std::make_exception_ptr(cause));
  }

  // This converter's own hint (a redacted prefix of the text) and label (the redacted text).
  const std::string source_type(source.type_name());
  // For text the cut comes before the redaction: of a 300-character path only the first 50
  // characters go to `redact_text`, so the rest never reaches the log.
  const std::string source_hint = source.is_bytes()
                                      ? utils::redact_text(source.label(), 100)
                                      : utils::redact_text(orva_core::utf8::prefix(source.text(), 50), 100);
  // This longer form goes into the errors as `source_path`, while the hint above is for log lines.
  // Raw bytes have no text to show, hence the fixed words.
  const std::string source_label =
      source.is_bytes() ? std::string("image bytes") : utils::redact_text(source.text(), 120);
  const Json source_context = detail::input_context(source, "source_read", "image input", "image");
  auto logger = _logger();
  logger->debug("Starting image-to-text conversion. source_type=" + source_type +
                ", source=" + orva_core::py_repr(std::string_view(source_hint)));

  // Called for invalid input and for the general read error only; timeouts, missing files and
  // denied access are raised without this log line.
  const auto log_failure = [&](const std::exception& e) {
    logger->error("Failed to retrieve image binary. source_type=%s, source=%s, error=%s", source_type,
                  orva_core::py_repr(std::string_view(source_hint)), utils::redact_text(e.what(), 500));
  };
  // Builds a handler for one error class. The `type_identity` argument only carries the type, so
  // `Error` needs no default constructor, and all such handlers fill the same two fields.
  const auto read_error = [&]<class Error>(std::type_identity<Error>) {
    return [&](const std::exception& e) {
      return Error({.source_path = source_label, .debug_info = exception_debug_info(e, source_context)});
    };
  };
  std::vector<std::string> allowed(SUPPORTED_IMAGE_MIME_TYPES.begin(), SUPPORTED_IMAGE_MIME_TYPES.end());
  auto media =
      co_await detail::load_input(std::move(source), std::move(allowed), [&](const std::exception_ptr& caught) {
        // A taxonomy error keeps its type: it gains the context in place and is rethrown from
        // here. Everything else falls out of this block to the translation below.
        try {
          std::rethrow_exception(caught);
        } catch (orva_core::BaseError& e) {
          exceptions::add_multimodal_debug_context(e, source_context);
          throw;
        } catch (...) {
        }
        // Anything that is no std::exception (forced unwinding, a foreign value) passes on unchanged.
        orva_core::translate_caught(
            caught,
            {orva_core::on<orva_core::TimeoutError>(
                 read_error(std::type_identity<exceptions::MediaSourceReadTimeoutError>{})),
             orva_core::on<orva_core::FileNotFoundError>(
                 read_error(std::type_identity<exceptions::MediaSourceNotFoundError>{})),
             orva_core::on<orva_core::PermissionError>(
                 read_error(std::type_identity<exceptions::MediaSourceAccessDeniedError>{})),
             orva_core::on<std::invalid_argument>([&](const std::invalid_argument& e) {
               log_failure(e);
               return exceptions::MediaInputInvalidError({.valid_input = std::string(kValidImageInput),
                                                          .debug_info = exception_debug_info(e, source_context)});
             }),
             orva_core::on<std::exception>([&](const std::exception& e) {
               // The widest type stands last, after the rows for timeouts, missing files, denied
               // access and invalid arguments, and covers the standard exceptions they leave.
               log_failure(e);
               return read_error(std::type_identity<exceptions::MediaSourceReadError>{})(e);
             })});
      });

  // The file name is already passed by position, so a second one would be ambiguous. The check
  // follows the load, which means an unreadable source is reported before this mistake.
  if (kwargs.contains("filename")) {
    throw orva_core::TypeError("_convert() got multiple values for keyword argument 'filename'");
  }
  co_return co_await _convert(SharedBytes(std::move(media.bytes)), std::move(media.filename), std::move(kwargs));
}

}  // namespace orva_multimodal::modality_converter::image_to_text
