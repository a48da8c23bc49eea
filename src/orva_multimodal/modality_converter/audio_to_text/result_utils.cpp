/*
 * Converts transcript segments into a text result and recovers segments from either form a
 * converter may return. The segments travel in the result's metadata, so the joined text never has
 * to be split again.
 */
#include "orva_multimodal/modality_converter/audio_to_text/result_utils.hpp"

#include <string>
#include <utility>

#include "orva_core/text.hpp"

namespace orva_multimodal::modality_converter::audio_to_text {

// Joins the trimmed texts with single spaces and skips blank ones: " Hi ", "" and "all" give "Hi
// all". The metadata still holds every segment untouched, blank ones included.
schema::TextResult transcripts_to_text_result(const std::vector<orva_core::AudioTranscript>& transcripts) {
  std::string text;
  for (const auto& segment : transcripts) {
    const std::string_view trimmed = orva_core::strip(segment.text);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += ' ';
    text += trimmed;
  }
  return schema::TextResult{.result = std::move(text),
                            .tag = std::string(TRANSCRIPT_RESULT_TAG),
                            .metadata = schema::AudioTranscriptMetadata{.segments = transcripts}};
}

std::vector<orva_core::AudioTranscript> resolve_audio_transcripts(
    std::variant<std::vector<orva_core::AudioTranscript>, schema::TextResult> result) {
  if (auto* list = std::get_if<std::vector<orva_core::AudioTranscript>>(&result)) return std::move(*list);
  auto& metadata = std::get<schema::TextResult>(result).metadata;
  if (auto* record = std::get_if<schema::AudioTranscriptMetadata>(&metadata)) return std::move(record->segments);
  const auto* mapping = std::get_if<orva_core::Json>(&metadata);
  // Metadata of another kind, or without "segments", means no transcripts and is not an error.
  if (mapping == nullptr || !mapping->is_object()) return {};
  const auto it = mapping->find("segments");
  std::vector<orva_core::AudioTranscript> segments;
  if (it == mapping->end()) return segments;
  // Items are validated one by one, so an exception from one discards those already collected.
  for (const auto& item : *it) segments.push_back(orva_core::AudioTranscript::model_validate(item));
  return segments;
}

}  // namespace orva_multimodal::modality_converter::audio_to_text
