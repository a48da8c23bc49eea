// orva_multimodal/schema/ocr_result.hpp: the outcome of one text recognition.
//   auto r = OcrResult::model_validate(orva_core::Json{{"text", "Invoice 42"}});   // lines {}, page_count 1
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_multimodal::schema {

struct OcrResult {
  std::string text;
  std::vector<std::string> lines;
  // 0.0 to 1.0 by contract; not checked.
  std::optional<double> confidence;
  std::int64_t page_count = 1;

  static constexpr std::string_view kClassName = "OcrResult";
  static OcrResult model_validate(const orva_core::Json& data);
  [[nodiscard]] orva_core::Json model_dump() const;
  bool operator==(const OcrResult&) const = default;
};

}  // namespace orva_multimodal::schema
