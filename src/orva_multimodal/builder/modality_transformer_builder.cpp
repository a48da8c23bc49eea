#include "orva_multimodal/builder/modality_transformer_builder.hpp"

#include <stdexcept>

#include "orva_core/text_format.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/generic_image_modality_transformer/generic_image_modality_transformer.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/standard_image_modality_transformer.hpp"
#include "orva_multimodal/utils/safe_logger.hpp"

namespace orva_multimodal::builder {

using orva_core::Json;
namespace image = modality_transformer::image_modality_transformer;

namespace {

const std::shared_ptr<utils::SafeLogger>& logger() {
  static const auto log = utils::get_safe_logger("orva_multimodal.builder.modality_transformer_builder");
  return log;
}

// The keys of a level in the debug form of their enumeration's members: "[<E.A: 'a'>, <E.B: 'b'>]".
template <StrEnum E, class Value>
std::string keys_repr(const OrderedTable<std::string, Value>& level) {
  std::vector<std::string> reprs;
  for (const auto& [key, value] : level) reprs.push_back(debug_repr(from_string<E>(key)));
  return orva_core::py_list_of_reprs(reprs);
}

Json converter_config_json(const std::optional<ConverterConfigMapping>& config) {
  if (!config) return nullptr;
  Json out = Json::object();
  for (const auto& [name, record] : *config) out[name] = record.model_dump();
  return out;
}

}  // namespace

const TransformerRegistry& MODALITY_TRANSFORMER_REGISTRY() {
  static const TransformerRegistry registry{
      {std::string(to_string(Modality::IMAGE)),
       {{std::string(to_string(Modality::TEXT)),
         {{std::string(to_string(ModalityTransformerType::STANDARD)),
           TransformerClass{
               std::string(image::standard_image_modality_transformer::StandardImageModalityTransformer::kClassName),
               [](std::optional<RouterConfig> router_config, std::optional<ConverterConfigMapping> converter_config,
                  const orva_core::Kwargs& kwargs) -> std::shared_ptr<BaseModalityTransformer> {
                 return image::standard_image_modality_transformer::StandardImageModalityTransformer::from_config(
                     std::move(converter_config), std::move(router_config), kwargs);
               }}},
          {std::string(to_string(ModalityTransformerType::GENERIC)),
           TransformerClass{
               std::string(image::generic_image_modality_transformer::GenericImageModalityTransformer::kClassName),
               [](std::optional<RouterConfig>, std::optional<ConverterConfigMapping> converter_config,
                  const orva_core::Kwargs&) -> std::shared_ptr<BaseModalityTransformer> {
                 return image::generic_image_modality_transformer::GenericImageModalityTransformer::from_config(
                     std::move(converter_config));
               }}}}}}}};
  return registry;
}

std::shared_ptr<BaseModalityTransformer> build_modality_transformer(
    const EnumText& source_modality, const EnumText& target_modality, const EnumText& transformer_type,
    std::optional<RouterConfig> router_config, std::optional<ConverterConfigMapping> converter_config,
    const orva_core::Kwargs& kwargs) {
  logger()->info("Building modality transformer with router config: %s and converter config: %s",
                 router_config ? router_config->model_dump() : Json(nullptr), converter_config_json(converter_config));
  const auto& registry = MODALITY_TRANSFORMER_REGISTRY();
  const std::string& source = source_modality.value();
  const std::string& target = target_modality.value();
  const std::string& type = transformer_type.value();
  const auto* target_map = registry.find(source);
  if (target_map == nullptr) {
    throw std::invalid_argument("Unsupported source modality: " + source +
                                ". Supported: " + keys_repr<Modality>(registry));
  }
  const auto* strategy_map = target_map->find(target);
  if (strategy_map == nullptr) {
    throw std::invalid_argument("Cannot convert " + source + " \u2192 " + target +
                                ". Supported targets: " + keys_repr<Modality>(*target_map));
  }
  const TransformerClass* transformer_cls = strategy_map->find(type);
  if (transformer_cls == nullptr) {
    throw std::invalid_argument("Unsupported strategy '" + type + "' for " + source + " \u2192 " + target +
                                ". Available: " + keys_repr<ModalityTransformerType>(*strategy_map));
  }
  if (type == ModalityTransformerType::GENERIC) {
    if (router_config) {
      logger()->warning("router_config is not supported for transformer_type=%s and will be ignored.",
                        debug_repr(ModalityTransformerType::GENERIC));
    }
    return transformer_cls->from_config(std::nullopt, std::move(converter_config), {});
  }
  return transformer_cls->from_config(std::move(router_config), std::move(converter_config), kwargs);
}

}  // namespace orva_multimodal::builder
