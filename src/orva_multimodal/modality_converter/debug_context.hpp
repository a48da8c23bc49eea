// Private: the diagnostic context of a converter step, keys in the order errors record them.
#pragma once

#include <string_view>

#include "orva_core/json.hpp"

namespace orva_multimodal::modality_converter::detail {

// {"operation", "stage"[, "component"], "modality", "source_kind"}; an empty component is left out.
inline orva_core::Json debug_context(std::string_view operation, std::string_view stage, std::string_view component,
                                     std::string_view modality, std::string_view source_kind) {
  orva_core::Json j = orva_core::Json::object();
  j["operation"] = operation;
  j["stage"] = stage;
  if (!component.empty()) j["component"] = component;
  j["modality"] = modality;
  j["source_kind"] = source_kind;
  return j;
}

inline constexpr std::string_view CONVERT = "modality_converter.convert";
inline constexpr std::string_view FROM_PRESET = "modality_converter.from_preset";

}  // namespace orva_multimodal::modality_converter::detail
