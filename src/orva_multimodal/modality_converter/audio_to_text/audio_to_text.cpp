/*
 * Checks the audio input of a transcriber and hands it to the subclass hook. _run takes the input
 * from keyword values and passes it to convert, which refuses missing, blank and empty input
 * before it calls _convert, so a hook does not have to repeat those checks. convert_to_text_result
 * runs the same path and then merges the transcripts into a text result. Two formatting methods
 * describe the start and end of a run.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_text.hpp"

#include <utility>
#include <variant>

#include "../converter_input.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/result_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text {

using orva_core::Json;

namespace {

Json validate_info(std::string_view source_kind) {
  return detail::debug_context(detail::CONVERT, "validate", "", "audio", source_kind);
}

// A keyword value as a source: text, or bytes given as a JSON binary value; none for any other value.
std::optional<ConverterSource> source_from_value(orva_core::KwargValue value) {
  auto* json = std::get_if<Json>(&value);
  if (json == nullptr) return std::nullopt;
  if (json->is_string()) return ConverterSource(std::move(json->get_ref<std::string&>()));
  if (json->is_binary()) {
    auto& binary = json->get_binary();
    // The JSON binary type is a byte vector with an added subtype; the cast reaches the vector
    // itself, so the bytes are moved instead of copied.
    return ConverterSource(std::move(static_cast<std::vector<std::uint8_t>&>(binary)));
  }
  return std::nullopt;
}

}  // namespace

// An explicit audio_source wins over the "source" keyword, which is then dropped unread. A keyword
// of an unusable kind leaves the input empty and is refused like a missing one.
orva_core::Task<Transcripts> BaseAudioToText::convert(std::optional<ConverterSource> audio_source,
                                                      orva_core::Kwargs kwargs) {
  // "source" is a second name of the input; it never reaches the hook.
  std::optional<orva_core::KwargValue> source_option = kwargs.pop("source");
  if (!audio_source && source_option) audio_source = source_from_value(std::move(*source_option));

  if (!audio_source) {
    throw exceptions::MediaInputInvalidError(
        {.valid_input = std::string(valid_input_hint()), .debug_info = validate_info("other")});
  }
  utils::ParsedSource source = detail::parse_input(std::move(*audio_source));
  if (source.kind() == utils::SourceKind::blank) {
    throw exceptions::MediaInputInvalidError(
        {.valid_input = std::string(valid_input_hint()), .debug_info = validate_info("string")});
  }
  // Empty bytes get a hint of their own and a size in the debug record, so that they can be told
  // from a blank string or a missing input.
  if (source.is_bytes() && source.bytes().empty()) {
    Json info = validate_info("bytes");
    info["size_bytes"] = 0;
    throw exceptions::MediaInputInvalidError(
        {.valid_input = std::string(empty_bytes_hint()), .debug_info = std::move(info)});
  }

  _logger()->debug("Starting audio-to-text conversion. source_type=" + std::string(source.type_name()) +
                   ", source=" + source.label());
  co_return co_await _convert(detail::release_input(std::move(source)), std::move(kwargs));
}

orva_core::Task<TextResult> BaseAudioToText::convert_to_text_result(ConverterSource source, orva_core::Kwargs kwargs) {
  const Transcripts segments = co_await convert(std::move(source), std::move(kwargs));
  co_return transcripts_to_text_result(segments);
}

orva_core::Task<Transcripts> BaseAudioToText::_convert(ConverterSource /*audio_source*/, orva_core::Kwargs /*kwargs*/) {
  throw orva_core::NotImplementedError(
      "Subclasses must implement `_convert` to define the audio to text conversion process.");
  // Never reached, but it makes the function a coroutine: the error then comes out through the
  // returned task, as it would from a real hook, and not from the call itself.
  co_return Transcripts{};
}

orva_core::Task<Transcripts> BaseAudioToText::_run(orva_core::Kwargs kwargs) {
  std::optional<orva_core::KwargValue> value = kwargs.pop("audio_source");
  const auto* json = value ? std::get_if<Json>(&*value) : nullptr;
  // An absent or null value is reported as a configuration error on audio_source, while a value of
  // the wrong kind is reported below as invalid input. A value that is not JSON leaves json null
  // and so gets past this test.
  if (!value || (json != nullptr && json->is_null())) {
    Json info = validate_info("unknown");
    throw exceptions::MediaOperationConfigError(
        {.component = "Audio transcription",
         .parameter = "audio_source",
         .next_step = std::string(MISSING_SOURCE) + " " + std::string(valid_input_hint()),
         .debug_info = std::move(info)});
  }
  std::optional<ConverterSource> source = source_from_value(std::move(*value));
  if (!source) {
    // A value of another kind: convert refuses it as it refuses a missing source.
    throw exceptions::MediaInputInvalidError(
        {.valid_input = std::string(valid_input_hint()), .debug_info = validate_info("other")});
  }
  co_return co_await convert(std::move(source));
}

std::string BaseAudioToText::_format_input_event(const orva_core::Kwargs& input_dict) const {
  std::string shown = "None";
  if (const auto* value = input_dict.find("audio_source")) {
    if (const auto* json = std::get_if<Json>(value)) {
      // Bytes are shown as a placeholder, which keeps the audio itself out of the event; text is
      // quoted in full.
      shown = json->is_binary()   ? "<bytes>"
              : json->is_string() ? orva_core::py_repr(std::string_view(json->get_ref<const std::string&>()))
                                  : orva_core::py_repr(*json);
    } else {
      // A value that is not JSON has to hold an ObjectPtr here: std::get throws
      // std::bad_variant_access for any other alternative.
      shown = "<" + std::string(std::get<orva_core::ObjectPtr>(*value)->class_name()) + ">";
    }
  }
  return "[Start '" + std::string(class_name()) + "'] Converting audio to text from: " + shown;
}

std::string BaseAudioToText::_format_output_event(const Transcripts& output) const {
  return "[Finished '" + std::string(class_name()) + "'] Converted audio to text: " + std::to_string(output.size()) +
         " audio transcript(s)";
}

}  // namespace orva_multimodal::modality_converter::audio_to_text
