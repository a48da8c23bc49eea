// TextResult, Mermaid, OcrResult and AudioTranscriptMetadata.
#include <optional>
#include <string>
#include <utility>

#include "orva_core/record.hpp"
#include "orva_multimodal/schema/audio_transcript_result.hpp"
#include "orva_multimodal/schema/mermaid.hpp"
#include "orva_multimodal/schema/ocr_result.hpp"
#include "orva_multimodal/schema/text_result.hpp"

namespace orva_multimodal::schema {

using orva_core::Json;

namespace {

// An absent text dumps as null, so the key stays in the record and differs from an empty string.
Json optional_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// ---- TextResult

Json metadata_to_json(const TextResultMetadata& metadata) {
  // The branches return a null, a Json and a dumped record, hence the explicit Json return type.
  // They are chosen at compile time because model_dump exists only on the typed records.
  return std::visit(
      [](const auto& m) -> Json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<M, Json>) {
          return m;
        } else {
          return m.model_dump();
        }
      },
      metadata);
}

TextResult TextResult::model_validate(const Json& data) {
  orva_core::RecordReader r(std::string(kClassName), data);
  TextResult out;
  out.result = r.required<std::string>("result");
  out.tag = r.required<std::string>("tag");
  // Absent metadata skips this block and leaves the field at its default. A value that gets here
  // must be an object: [1] adds a dict_type issue.
  if (auto m = r.get<std::optional<Json>>("metadata", std::nullopt)) {
    if (m->is_object()) {
      // Stored as plain JSON whatever its keys, so typed metadata that was dumped and validated
      // again does not come back as its typed record.
      out.metadata = std::move(*m);
    } else {
      r.add("metadata", {"dict_type", "Input should be a valid dictionary"}, *m);
    }
  }
  r.finish();
  return out;
}

Json TextResult::model_dump() const {
  Json j = Json::object();
  j["result"] = result;
  j["tag"] = tag;
  j["metadata"] = metadata_to_json(metadata);
  return j;
}

// ---- Mermaid

Mermaid Mermaid::model_validate(const Json& data) {
  orva_core::RecordReader r(std::string(kClassName), data);
  Mermaid out;
  // Both fields default to nullopt, so an empty object is a valid Mermaid.
  out.diagram_type = r.get<std::optional<std::string>>("diagram_type", std::nullopt);
  out.context = r.get<std::optional<std::string>>("context", std::nullopt);
  r.finish();
  return out;
}

Json Mermaid::model_dump() const {
  Json j = Json::object();
  j["diagram_type"] = optional_json(diagram_type);
  j["context"] = optional_json(context);
  return j;
}

// ---- OcrResult

OcrResult OcrResult::model_validate(const Json& data) {
  orva_core::RecordReader r(std::string(kClassName), data);
  OcrResult out;
  out.text = r.required<std::string>("text");
  // The fallback is the field's own initial value, which keeps the defaults in the type's
  // definition. Moving it out is fine because the result is assigned back at once.
  out.lines = r.get("lines", std::move(out.lines));
  out.confidence = r.get("confidence", out.confidence);
  out.page_count = r.get("page_count", out.page_count);
  r.finish();
  return out;
}

Json OcrResult::model_dump() const {
  Json j = Json::object();
  j["text"] = text;
  j["lines"] = lines;
  j["confidence"] = confidence ? Json(*confidence) : Json(nullptr);
  j["page_count"] = page_count;
  return j;
}

// ---- AudioTranscriptMetadata

AudioTranscriptMetadata AudioTranscriptMetadata::model_validate(const Json& data) {
  orva_core::RecordReader r(std::string(kClassName), data);
  AudioTranscriptMetadata out;
  out.segments = r.get("segments", std::move(out.segments));
  r.finish();
  return out;
}

Json AudioTranscriptMetadata::model_dump() const {
  Json segs = Json::array();
  for (const auto& s : segments) segs.push_back(s.model_dump());
  // The inner pair starts with a string, so Json builds an object with the key "segments" and not
  // a nested array.
  return Json{{"segments", std::move(segs)}};
}

}  // namespace orva_multimodal::schema
