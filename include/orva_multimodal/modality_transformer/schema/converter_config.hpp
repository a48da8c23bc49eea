// orva_multimodal/modality_transformer/schema/converter_config.hpp: the declarative description of one
// converter of a transformer.
//   auto c = ConverterConfig::model_validate(orva_core::Kwargs{{"task_type", "captioning"}, {"approach_type",
//                                            "lm_based"}, {"preset", "default"}, {"lm_invoker_kwargs", {...}}});
//   ConverterPtr converter = build_converter(c);   // build_modality_converter with the fields that are not none
// Extra fields are kept, in order, unvalidated (a JSON value or an object), and travel with the declared
// fields when the converter is built. The record is mutable; assignments are not checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/modality_converter/converter_class.hpp"

namespace orva_multimodal::modality_transformer::schema {

struct ConverterConfig {
  static constexpr std::string_view kClassName = "ConverterConfig";

  Modality source_modality = Modality::IMAGE;
  Modality target_modality = Modality::TEXT;
  ModalityConverterTask task_type = ModalityConverterTask::AUTO;
  std::optional<ModalityConverterApproach> approach_type;
  std::optional<std::string> preset;
  std::optional<ModalityConverterBuildStrategy> strategy;
  std::optional<orva_core::Json> lmrp_config;  // a mapping
  orva_core::Kwargs extra;                     // fields the record does not declare, in the order given

  // Validation from keyword options (or a mapping): enumeration fields take the member's value text,
  // `preset` text or none, `lmrp_config` a mapping or none; every other key is kept as an extra field.
  // orva_core::ValidationError titled "ConverterConfig" listing every field at fault.
  static ConverterConfig model_validate(const orva_core::Kwargs& data);
  static ConverterConfig model_validate(const orva_core::Json& data);

  // The mapping form without none values: the declared fields (enumerations as their values), then the
  // extra fields whose value is not none.
  [[nodiscard]] orva_core::Kwargs dump_without_none() const;
  [[nodiscard]] orva_core::Json model_dump() const;
};

// A transformer's converters in configuration form: converter name -> record, in order.
using ConverterConfigMapping = std::vector<std::pair<std::string, ConverterConfig>>;

// The one use the transformers make of a record: build_modality_converter called with dump_without_none():
// the six declared fields at the builder's parameters, an extra "model_id" at its model_id, lmrp_config and
// every other extra among its options. The builder's errors pass unchanged.
[[nodiscard]] modality_converter::ConverterPtr build_converter(const ConverterConfig& config);

}  // namespace orva_multimodal::modality_transformer::schema
