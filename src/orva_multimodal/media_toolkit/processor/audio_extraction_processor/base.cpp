/*
 * Validates the input of an audio extraction before any backend works on it. process() turns a
 * single attachment or a list into one sequence, checks each entry in order for its MIME type,
 * support and bytes, and throws at the first bad one. _process, where the backend does the
 * extraction, therefore starts only once the whole input has passed, so a bad third item stops the
 * first two as well.
 */
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/base.hpp"

#include <stdexcept>

#include "../../../utils/detail/mime.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/media.hpp"

namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor {

using exceptions::exception_debug_info;
using orva_core::Json;

namespace {

constexpr std::string_view kNeedsMimeType = "Provide a video Attachment with a declared or detected MIME type.";

}  // namespace

const std::vector<std::string>& AudioExtractionProcessor::supported_mimetypes() const {
  static const std::vector<std::string> kTypes{"video/*"};
  return kTypes;
}

ToolkitClass AudioExtractionProcessor::descriptor() {
  return toolkit_class<AudioExtractionProcessor>(std::string(kClassName), std::string(kModule),
                                                 {std::string(BACKEND_SELECTABLE_PROCESSOR)});
}

orva_core::Task<MediaValue> AudioExtractionProcessor::process(MediaValue input, orva_core::Kwargs options) {
  // These pointers refer into input, so they hold only until it is moved into _process at the end.
  // An empty list gives no entries and goes straight on to _process.
  std::vector<const MediaValue*> items;
  if (const auto* list = input.list()) {
    for (const auto& item : *list) items.push_back(&item);
  } else {
    items.push_back(&input);
  }
  const Json context{{"operation", "media_toolkit.process"}, {"stage", "validate"},        {"modality", "video"},
                     {"source_kind", "attachment"},          {"backend", backend_label()}, {"component", class_name()}};
  // valid_input tells the caller what to supply, while reason reaches only the debug information,
  // through an exception that is built but not thrown itself.
  auto invalid = [&](const char* reason, std::string_view valid_input) {
    const std::invalid_argument described(reason);
    throw exceptions::MediaInputInvalidError(
        {.valid_input = std::string(valid_input), .debug_info = exception_debug_info(described, context)});
  };

  for (const MediaValue* item : items) {
    const Attachment* attachment = item->attachment();
    if (attachment == nullptr || !attachment->mime_type || attachment->mime_type->empty()) {
      invalid("Audio extraction requires a video attachment with a declared MIME type.", kNeedsMimeType);
    }
    // Matched in the toolkit's normalised form (cut at ";", trimmed, lower-cased).
    const std::string normalised = utils::detail::mime_base(*attachment->mime_type);
    // An audio type leaves the loop body here, so neither the support check nor the empty-bytes
    // check applies to it; how to treat it is left to _process.
    if (normalised.rfind("audio/", 0) == 0) continue;
    // A type that is not of the type/subtype form ("mp4") names no media type to report as unsupported.
    if (normalised.size() > MAX_MEDIA_MIME_LENGTH || !utils::detail::is_mime_type(normalised)) {
      invalid("Audio extraction requires a video attachment with a declared MIME type.", kNeedsMimeType);
    }
    // The error below carries the type as the attachment declares it, not the normalised form used
    // for matching.
    if (!is_supported(*attachment)) {
      const std::invalid_argument described("Audio extraction does not support MIME type " +
                                            orva_core::py_repr(std::string_view(*attachment->mime_type)) + ".");
      throw exceptions::MediaInputUnsupportedError({.mime_type = *attachment->mime_type,
                                                    .supported_mime_types = supported_mimetypes(),
                                                    .debug_info = exception_debug_info(described, context)});
    }
    if (!attachment->data.has_value() || attachment->data.size() == 0) {
      invalid("Audio extraction requires non-empty video bytes.",
              "Provide a video Attachment containing non-empty video bytes.");
    }
  }
  co_return co_await _process(std::move(input), std::move(options));
}

}  // namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor
