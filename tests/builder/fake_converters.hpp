// tests/builder/fake_converters.hpp: small converter classes the builder tests register: each records how it
// was built (the options, the preset) and how many instances exist, so a test sees what the builder passed
// and that a refused request built nothing.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_multimodal/modality_converter/converter_class.hpp"

namespace builder_test {

using orva_core::Kwargs;
using orva_core::Parameter;
using orva_core::ParameterKind;
using orva_multimodal::modality_converter::ConverterClass;
using orva_multimodal::modality_converter::ConverterPtr;

inline std::atomic<int> constructed{0};

class Recorded : public orva_multimodal::modality_converter::BaseModalityConverter {
 public:
  Recorded(std::string name, Kwargs kwargs, std::optional<std::string> preset)
      : name_(std::move(name)), kwargs(std::move(kwargs)), preset(std::move(preset)) {
    ++constructed;
  }
  [[nodiscard]] std::string_view class_name() const noexcept override { return name_; }
  orva_core::Task<orva_multimodal::schema::TextResult> convert_to_text_result(
      orva_multimodal::modality_converter::ConverterSource, Kwargs) override {
    co_return orva_multimodal::schema::TextResult{"fake", "transcript", {}};
  }

  std::string name_;
  Kwargs kwargs;                      // what the constructor (or from_preset) was given
  std::optional<std::string> preset;  // the preset, when built by from_preset
};

// Parameter lists shaped like the converters': a speech-recognition client, a fetcher without model or
// endpoint, a language-model transcriber, and one that takes any keyword.
inline constexpr std::array<Parameter, 4> kAsrParameters{{{"api_key", ParameterKind::positional_or_keyword, true},
                                                          {"model", ParameterKind::positional_or_keyword, true},
                                                          {"base_url", ParameterKind::positional_or_keyword, true},
                                                          {"prompt", ParameterKind::positional_or_keyword, true}}};
inline constexpr std::array<Parameter, 2> kFetchParameters{
    {{"preferred_lang_ids", ParameterKind::positional_or_keyword, true},
     {"timeout", ParameterKind::positional_or_keyword, true}}};
inline constexpr std::array<Parameter, 2> kLmParameters{
    {{"lm_request_processor", ParameterKind::positional_or_keyword, false},
     {"postprocessors", ParameterKind::positional_or_keyword, true}}};
inline constexpr std::array<Parameter, 2> kOpenParameters{
    {{"self", ParameterKind::positional_or_keyword, false}, {"kwargs", ParameterKind::var_keyword, false}}};

// A descriptor over one of the lists; `with_preset` gives it a from_preset.
inline ConverterClass fake_class(std::string name, orva_core::ParameterList parameters, bool with_preset = false) {
  ConverterClass cls{.name = name, .parameters = parameters, .construct = [name](const Kwargs& kwargs) -> ConverterPtr {
                       return std::make_shared<Recorded>(name, kwargs, std::nullopt);
                     }};
  if (with_preset) {
    cls.from_preset = [name](const std::string& preset, const Kwargs& kwargs) -> ConverterPtr {
      return std::make_shared<Recorded>(name, kwargs, preset);
    };
  }
  return cls;
}

inline std::shared_ptr<Recorded> recorded(const ConverterPtr& converter) {
  return std::dynamic_pointer_cast<Recorded>(converter);
}

}  // namespace builder_test
