// orva_multimodal/schema/text_result.hpp: the result of every conversion.
//   TextResult r{.result = "A cat.", .tag = "captions", .metadata = caption_result};
//   if (const auto* c = std::get_if<CaptionResult>(&r.metadata)) use(c->captions);
//   std::string json = orva_core::dump_json(r.model_dump());   // a record in metadata: a nested mapping
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "orva_core/json.hpp"
#include "orva_multimodal/schema/audio_transcript_result.hpp"
#include "orva_multimodal/schema/caption_result.hpp"
#include "orva_multimodal/schema/mermaid.hpp"
#include "orva_multimodal/schema/ocr_result.hpp"

namespace orva_multimodal::schema {

// None, a mapping (a JSON object), or one of the result records, which stays that record.
using TextResultMetadata =
    std::variant<std::monostate, orva_core::Json, CaptionResult, Mermaid, OcrResult, AudioTranscriptMetadata>;

// The metadata as JSON: null, the mapping, or a record's own model_dump.
orva_core::Json metadata_to_json(const TextResultMetadata& metadata);

struct TextResult {
  std::string result;
  std::string tag;
  TextResultMetadata metadata;

  static constexpr std::string_view kClassName = "TextResult";
  // `result` and `tag` are required texts; `metadata` is none or a mapping (read as a mapping).
  static TextResult model_validate(const orva_core::Json& data);
  // "result", "tag", "metadata" in this order; a record in metadata as its own model_dump.
  [[nodiscard]] orva_core::Json model_dump() const;
};

}  // namespace orva_multimodal::schema
