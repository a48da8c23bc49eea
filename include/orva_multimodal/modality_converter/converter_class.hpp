// orva_multimodal/modality_converter/converter_class.hpp: the descriptor that stands for a converter class
// in the builders: its name, its constructor's declared parameters, construction from keyword options and,
// when the class has one, its preset constructor.
//   const ConverterClass cls = converter_class<LMBasedImageToCaption>();
//   orva_core::accepted_names(cls.parameters);                       // {"lm_request_processor", "formatter"}
//   ConverterPtr a = cls.construct(kwargs);   // C::from_kwargs(kwargs); a wrong-typed option: ComponentConfigError
//   ConverterPtr b = cls.from_preset("default", {{"lm_invoker_kwargs", {{"model_id", "google/..."}}}});
// A converter class C declares `kClassName`, `kParameters` (its constructor's list, which from_kwargs reads
// through orva_core::KwargsReader) and `from_kwargs`; when it has exactly
// `from_preset(optional<string>, Kwargs* lm_invoker_kwargs, Kwargs* prompt_builder_kwargs, const Kwargs&)`
// the descriptor offers it, taking the two component mappings out of the named options. Immutable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orva_core/class_registry.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_multimodal/modality_converter/modality_converter.hpp"

namespace orva_multimodal::modality_converter {

using ConverterPtr = std::shared_ptr<BaseModalityConverter>;

// The converter classes' descriptor: orva_core's one class descriptor over the converter root.
using ConverterClass = orva_core::ClassDescriptor<BaseModalityConverter>;

namespace detail {
// A preset constructor's options split into its two component mappings ("lm_invoker_kwargs" and
// "prompt_builder_kwargs"; absent or none: empty) and the rest, in their order. A component that is not
// a mapping is a TypeError naming the class's from_preset and the argument.
struct PresetArguments {
  orva_core::Kwargs lm_invoker_kwargs;
  orva_core::Kwargs prompt_builder_kwargs;
  orva_core::Kwargs further;
};
PresetArguments split_preset_kwargs(const orva_core::Kwargs& kwargs, std::string_view class_name);
// `make()` (a class's from_kwargs), with the value issues of its named options (the ValidationError its
// KwargsReader throws, titled with the class name) raised as ComponentConfigError naming the class and the
// first option at fault.
ConverterPtr construct_from_kwargs(std::string_view class_name, const std::function<ConverterPtr()>& make);
}  // namespace detail

// Whether C has exactly the preset constructor the descriptor adapts (a class whose from_preset differs,
// such as the language-model transcribers', gets its own adapter where its descriptor is made).
template <class C>
concept HasComponentPreset = requires {
  static_cast<std::shared_ptr<C> (*)(std::optional<std::string>, orva_core::Kwargs*, orva_core::Kwargs*,
                                     const orva_core::Kwargs&)>(&C::from_preset);
};

template <class C>
ConverterClass converter_class() {
  ConverterClass cls = orva_core::class_descriptor<C, BaseModalityConverter>();
  cls.construct = [make = std::move(cls.construct)](const orva_core::Kwargs& kwargs) -> ConverterPtr {
    return detail::construct_from_kwargs(C::kClassName, [&]() -> ConverterPtr { return make(kwargs); });
  };
  if constexpr (HasComponentPreset<C>) {
    cls.from_preset = [](const std::string& preset, const orva_core::Kwargs& kwargs) -> ConverterPtr {
      auto arguments = detail::split_preset_kwargs(kwargs, C::kClassName);
      return C::from_preset(preset, &arguments.lm_invoker_kwargs, &arguments.prompt_builder_kwargs, arguments.further);
    };
  }
  return cls;
}

}  // namespace orva_multimodal::modality_converter
