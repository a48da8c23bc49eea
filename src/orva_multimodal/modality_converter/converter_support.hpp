// Private: what the converters and formatters share: the diagnostic context of a step, raising an error
// with its cause, the truth of an option, and joined name lists.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"

namespace orva_multimodal::modality_converter::detail {

inline constexpr std::string_view CONVERT = "modality_converter.convert";
inline constexpr std::string_view FROM_PRESET = "modality_converter.from_preset";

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

// The truth of an option (orva_core's one definition).
using orva_core::is_truthy;

// Names joined with ", " in the order given.
template <class Range>
std::string join_names(const Range& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += std::string_view(n);
  }
  return out;
}

}  // namespace orva_multimodal::modality_converter::detail
