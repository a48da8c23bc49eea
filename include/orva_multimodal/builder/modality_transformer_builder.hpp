// orva_multimodal/builder/modality_transformer_builder.hpp: one call builds an image modality transformer.
//   auto standard = build_modality_transformer();                                  // defaults
//   auto generic = build_modality_transformer("image", "text", "generic");
//   auto routed = build_modality_transformer(Modality::IMAGE, Modality::TEXT, ModalityTransformerType::STANDARD,
//                                            RouterConfig::model_validate({{"preset", "domain_specific"}}));
// The class comes from MODALITY_TRANSFORMER_REGISTRY (source -> target -> type); its from_config builds
// everything. The builder checks no configuration and catches nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orva_core/class_registry.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_multimodal/builder/modality_converter_builder.hpp"
#include "orva_multimodal/modality_transformer/modality_transformer.hpp"
#include "orva_multimodal/modality_transformer/schema/converter_config.hpp"
#include "orva_multimodal/modality_transformer/schema/router_config.hpp"

namespace orva_multimodal::builder {

using modality_transformer::BaseModalityTransformer;
using modality_transformer::schema::ConverterConfigMapping;
using modality_transformer::schema::RouterConfig;

// A transformer class: its descriptor, with the class's from_config (router configuration, converter
// configuration, further options) as the way the builder constructs it.
struct TransformerClassTraits {
  std::function<std::shared_ptr<BaseModalityTransformer>(
      std::optional<RouterConfig>, std::optional<ConverterConfigMapping>, const orva_core::Kwargs&)>
      from_config;
  static std::vector<std::string> default_bases() { return {"ImageModalityTransformer"}; }
};
using TransformerClass = orva_core::ClassDescriptor<BaseModalityTransformer, TransformerClassTraits>;

// The transformer classes by name.
class TransformerClasses : public orva_core::ClassRegistry<TransformerClass> {
 public:
  TransformerClasses() : ClassRegistry("transformer class") {}
};
// Enters the standard and the generic image transformers.
void register_builtin_transformer_classes(TransformerClasses& classes);
// The process-wide table, filled by register_builtin_transformer_classes on first use.
TransformerClasses& transformer_classes();

// source modality -> target modality -> transformer type -> class, as text keys in table order.
using TransformerRegistry =
    OrderedTable<std::string, OrderedTable<std::string, OrderedTable<std::string, const TransformerClass*>>>;

// image -> text -> {standard: StandardImageModalityTransformer, generic: GenericImageModalityTransformer}.
// Built once, then only read.
const TransformerRegistry& MODALITY_TRANSFORMER_REGISTRY();

// Logs the two configurations (redacted) at info level, then looks the class up: ComponentConfigError (a
// std::invalid_argument) "Unsupported source modality: ...", "Cannot convert a → b. Supported targets: [...]"
// or "Unsupported strategy 't' for a → b. Available: [...]". A generic transformer gets the converter configuration
// alone (a router configuration is logged as ignored); a standard one both and `kwargs`.
std::shared_ptr<BaseModalityTransformer> build_modality_transformer(
    const EnumText& source_modality = Modality::IMAGE, const EnumText& target_modality = Modality::TEXT,
    const EnumText& transformer_type = ModalityTransformerType::STANDARD,
    std::optional<RouterConfig> router_config = std::nullopt,
    std::optional<ConverterConfigMapping> converter_config = std::nullopt, const orva_core::Kwargs& kwargs = {});

}  // namespace orva_multimodal::builder
