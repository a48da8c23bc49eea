/*
 * Turns a video, given as bytes or as a string, into a text result by way of a subclass's
 * _convert. convert refuses blank or empty input first, then splits by source: a string goes on
 * unread, while bytes are profiled, wrapped in an Attachment and passed through the transform
 * components. Both paths meet in one VideoSource, and the TextResult of _convert is returned
 * unchanged. The check that bytes are a video is shared with _ensure_video, so both refuse other
 * media with the same error.
 */
#include "orva_multimodal/modality_converter/video_to_text/video_to_text.hpp"

#include <filesystem>
#include <utility>

#include "../converter_support.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"

namespace orva_multimodal::modality_converter::video_to_text {

namespace {

constexpr std::string_view kValidInput = "Provide nonempty video bytes or a nonempty file path, URL, or base64 string.";

orva_core::Json validate_context(std::string_view source_kind) {
  return detail::debug_context(detail::CONVERT, "validate", "", "video", source_kind);
}

// The one sniff of the bytes: the profile's MIME type, which must be a video's.
utils::MediaProfilePtr video_profile(std::span<const std::uint8_t> bytes, std::string_view source_kind) {
  auto profile = utils::profile_media(bytes);
  if (profile->modality() != "video") {
    throw exceptions::MediaInputUnsupportedError({.mime_type = profile->mime_type(),
                                                  .supported_mime_types = {"video/*"},
                                                  .debug_info = validate_context(source_kind)});
  }
  return profile;
}

}  // namespace

std::string_view BaseVideoToText::_source_kind(const ConverterSource& source) noexcept {
  return std::holds_alternative<std::string>(source) ? "string" : "bytes";
}

std::string_view BaseVideoToText::_source_kind(const VideoSource& source) noexcept {
  // The string case has to be ruled out first: std::get throws on the wrong alternative, and a
  // throw from a noexcept function ends the program.
  if (std::holds_alternative<std::string>(source)) return "string";
  return std::get<MediaValue>(source).attachment() != nullptr ? "attachment" : "other";
}

void BaseVideoToText::_ensure_video(std::span<const std::uint8_t> video_binary, std::string_view source_kind) {
  (void)video_profile(video_binary, source_kind);
}

Attachment BaseVideoToText::_checked_video_attachment(SharedBytes video_binary, std::optional<std::string> filename,
                                                      std::string_view source_kind) {
  // Profiled before the move below, because the span views the bytes that video_binary still
  // holds.
  const auto profile = video_profile(video_binary.span(), source_kind);
  Attachment attachment;
  attachment.data = std::move(video_binary);
  attachment.mime_type = profile->mime_type();
  // As Attachment::from_bytes does, without sniffing the bytes a second time.
  if (filename) {
    const auto ext = std::filesystem::path(*filename).extension().string();
    // The extension is stored without its dot: "clip.mp4" yields ".mp4" and then "mp4". Both
    // "clip" (empty) and "clip." (just ".") fail the size test and leave the choice to the MIME
    // type.
    if (ext.size() > 1) attachment.extension = ext.substr(1);
  }
  if (!attachment.extension) attachment.extension = orva_inference::extension_for_mime_type(profile->mime_type());
  attachment.filename = std::move(filename);
  return attachment;
}

orva_core::Task<TextResult> BaseVideoToText::convert(ConverterSource source, orva_core::Kwargs kwargs) {
  const std::string_view kind = _source_kind(source);
  const auto* text = std::get_if<std::string>(&source);
  if (text != nullptr ? orva_core::is_blank(*text) : std::get<0>(source).empty()) {
    throw exceptions::MediaInputInvalidError(
        {.valid_input = std::string(kValidInput), .debug_info = validate_context(kind)});
  }
  auto logger = _logger();
  // Measured while source still holds its value, since the bytes branch below moves them out.
  const auto length = text != nullptr ? orva_core::utf8::count(*text) : std::get<0>(source).size();
  logger->debug("Starting video-to-text conversion. source_kind=%s, source_len=%d", kind, length);

  VideoSource video;
  if (text != nullptr) {
    video = std::move(*text);
  } else {
    SharedBytes bytes(std::move(std::get<0>(source)));
    // Capturing bytes by reference works because it lives in the coroutine frame, which stays in
    // place until this co_await finishes. After that, bytes has been moved from and must not be
    // read.
    MediaValue value = co_await orva_core::asyncify(
        [&bytes] { return MediaValue(_checked_video_attachment(std::move(bytes), std::nullopt, "bytes")); });
    logger->debug("Converted bytes source to Attachment.");
    // Components see only attachments made from bytes; a text source is transformed by the subclass.
    if (transform && !transform->empty()) {
      for (const auto& component : *transform) {
        const std::string name(component->class_name());
        logger->debug("Applying transform processor: %s", name);
        // Each component's result replaces the value, so the next one works on the former's output
        // and the order of transform matters. A component that throws ends the conversion before
        // _convert is reached.
        value = co_await component->process(std::move(value));
        logger->debug("Transform processor %r completed.", name);
      }
    }
    video = std::move(value);
  }
  logger->debug("Delegating to _convert for video-to-text processing.");
  TextResult result = co_await _convert(std::move(video), std::move(kwargs));
  logger->debug("Video-to-text conversion completed. result_tag=%r", result.tag);
  co_return result;
}

}  // namespace orva_multimodal::modality_converter::video_to_text
