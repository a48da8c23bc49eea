// orva_multimodal/schema/mermaid.hpp: the options of one image-to-mermaid conversion.
//   auto m = Mermaid::model_validate(orva_core::Json{{"diagram_type", "flowchart"}, {"filename", "a.png"}});
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orva_core/json.hpp"

namespace orva_multimodal::schema {

struct Mermaid {
  std::optional<std::string> diagram_type;
  std::optional<std::string> context;

  static constexpr std::string_view kClassName = "Mermaid";
  // Keys that name no field are ignored; a value that is neither text nor none fails validation.
  static Mermaid model_validate(const orva_core::Json& data);
  [[nodiscard]] orva_core::Json model_dump() const;
  bool operator==(const Mermaid&) const = default;
};

}  // namespace orva_multimodal::schema
