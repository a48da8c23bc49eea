#include "orva_multimodal/modality_converter/converter_class.hpp"

namespace orva_multimodal::modality_converter::detail {

orva_core::Kwargs take_component_kwargs(orva_core::Kwargs& kwargs, std::string_view key, std::string_view class_name) {
  const auto value = kwargs.pop(key);
  if (!value) return {};
  const auto* json = std::get_if<orva_core::Json>(&*value);
  if (json != nullptr && json->is_null()) return {};
  if (json == nullptr || !json->is_object()) {
    throw orva_core::TypeError(std::string(class_name) + ".from_preset() argument '" + std::string(key) +
                               "' must be a mapping");
  }
  return orva_core::Kwargs::from_json(*json);
}

}  // namespace orva_multimodal::modality_converter::detail
