// orva_multimodal/modality_transformer/schema/transform_result.hpp: the result of every transformer.
//   TransformResult r{.result = "graph TD; A-->B", .tag = "mermaid", .route = "diagram",
//                     .captions = std::vector<std::string>{"Picture of diagram"}, .text_repr = "graph TD; A-->B"};
//   std::cout << orva_core::dump_json(r.model_dump(), 2);
// Every value keeps its kind: text or bytes in `result`, one text or a list in `captions`, and a record in
// `metadata` stays that record.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/schema/text_result.hpp"

namespace orva_multimodal::modality_transformer::schema {

using TransformResultValue = std::variant<std::string, orva_inference::SharedBytes>;
using TransformCaptions = std::variant<std::string, std::vector<std::string>>;
using TextRepr = std::variant<std::string, std::vector<std::string>, orva_core::Json>;  // Json: a mapping

struct TransformResult {
  static constexpr std::string_view kClassName = "TransformResult";

  TransformResultValue result;
  std::string tag;
  std::string route;
  TransformCaptions captions;
  TextRepr text_repr;
  orva_multimodal::schema::TextResultMetadata metadata;

  // Validation from a mapping: `result` text or bytes (JSON binary), `tag` and `route` text, `captions`
  // text or a list of texts, `text_repr` text, a list of texts or a mapping, `metadata` a mapping or none
  // (default none); five fields required, other keys ignored. orva_core::ValidationError titled
  // "TransformResult" listing each field at fault.
  static TransformResult model_validate(const orva_core::Json& data);
  // The six fields in order; bytes as JSON binary, a record in metadata as its own dump.
  [[nodiscard]] orva_core::Json model_dump() const;
};

}  // namespace orva_multimodal::modality_transformer::schema
