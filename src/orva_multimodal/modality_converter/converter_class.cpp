/*
 * Helpers for building converters from loose arguments: one sorts preset options by the component
 * they are meant for, the other runs a constructor and rewords its validation failure as a
 * configuration error.
 */
#include "orva_multimodal/modality_converter/converter_class.hpp"

#include "orva_multimodal/exceptions/configuration.hpp"

namespace orva_multimodal::modality_converter::detail {

namespace {

// The mapping `value` as options (none: empty). Anything but a mapping is a TypeError naming the class's
// from_preset and the argument.
orva_core::Kwargs component_kwargs(const orva_core::KwargValue& value, std::string_view key,
                                   std::string_view class_name) {
  const auto* json = std::get_if<orva_core::Json>(&value);
  if (json != nullptr && json->is_null()) return {};
  if (json == nullptr || !json->is_object()) {
    throw orva_core::TypeError(std::string(class_name) + ".from_preset() argument '" + std::string(key) +
                               "' must be a mapping");
  }
  return orva_core::Kwargs::from_json(*json);
}

}  // namespace

// An absent group leaves its member at the default, and a null one gives empty options. Remaining
// keys go to `further` under their own names, so {"lm_invoker_kwargs": {...}, "x": 1} leaves only
// "x" there.
PresetArguments split_preset_kwargs(const orva_core::Kwargs& kwargs, std::string_view class_name) {
  constexpr std::string_view kInvoker = "lm_invoker_kwargs";
  constexpr std::string_view kPrompt = "prompt_builder_kwargs";
  PresetArguments out;
  if (const auto* value = kwargs.find(kInvoker)) out.lm_invoker_kwargs = component_kwargs(*value, kInvoker, class_name);
  if (const auto* value = kwargs.find(kPrompt))
    out.prompt_builder_kwargs = component_kwargs(*value, kPrompt, class_name);
  for (const auto& [key, value] : kwargs.items()) {
    if (key != kInvoker && key != kPrompt) out.further.set_value(key, value);
  }
  return out;
}

// Calls `make` once and returns its result unchanged; exceptions other than ValidationError pass
// through.
ConverterPtr construct_from_kwargs(std::string_view class_name, const std::function<ConverterPtr()>& make) {
  try {
    return make();
  } catch (const orva_core::ValidationError& e) {
    // The title tells whose arguments failed. A validation error from a nested object of another
    // class, or one without entries, is rethrown as it is, since it would be blamed on the wrong
    // constructor or name no parameter.
    if (e.title() != class_name || e.errors().empty()) throw;
    orva_core::raise_from(
        exceptions::ComponentConfigError::from_validation_error(
            e, {.component = std::string(class_name),
                .subject = "constructor arguments",
                .default_parameter = "constructor arguments",
                .debug_info = orva_core::Json{{"operation", "modality_converter.build"}, {"stage", "configure"}}}),
        std::current_exception());
  }
}

}  // namespace orva_multimodal::modality_converter::detail
