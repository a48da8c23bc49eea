/*
 * Selects an image-to-text transformer class by source, target and type, and builds it from the
 * router and converter configurations. Class records are entered in a process-wide registry under
 * their names, each with a from_config function that hides the differences between the concrete
 * classes. The lookup table holds pointers to those records, so the records must exist before the
 * table is built and must stay in place afterwards. A request that matches no entry is refused
 * with the values supported at the level where it failed.
 */
#include "orva_multimodal/builder/modality_transformer_builder.hpp"

#include <stdexcept>

#include "orva_core/text_format.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/generic_image_modality_transformer/generic_image_modality_transformer.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/standard_image_modality_transformer.hpp"
#include "orva_multimodal/utils/safe_logger.hpp"

namespace orva_multimodal::builder {

using orva_core::Json;
namespace image = modality_transformer::image_modality_transformer;

namespace {

constexpr std::string_view kBuilder = "Modality transformer builder";

const std::shared_ptr<utils::SafeLogger>& transformer_builder_logger() {
  static const auto log = utils::get_safe_logger("orva_multimodal.builder.modality_transformer_builder");
  return log;
}

// The keys of a level in the debug form of their enumeration's members: "[<E.A: 'a'>, <E.B: 'b'>]".
template <StrEnum E, class Value>
std::string keys_repr(const OrderedTable<std::string, Value>& level) {
  std::vector<std::string> reprs;
  // Each key is turned back into a member of E to get its debug form, so E must be the enumeration
  // whose values key this level; a table keyed by another one would not convert.
  for (const auto& [key, value] : level) reprs.push_back(debug_repr(from_string<E>(key)));
  return orva_core::py_list_of_reprs(reprs);
}

// Used for the log line. No configuration gives JSON null and an empty one gives {}, so the two
// can be told apart in the log.
Json converter_config_json(const std::optional<ConverterConfigMapping>& config) {
  if (!config) return nullptr;
  Json out = Json::object();
  for (const auto& [name, record] : *config) out[name] = record.model_dump();
  return out;
}

}  // namespace

// The class names entered here are the ones MODALITY_TRANSFORMER_REGISTRY looks up, so a class
// used there must be entered here first.
void register_builtin_transformer_classes(TransformerClasses& classes) {
  using image::generic_image_modality_transformer::GenericImageModalityTransformer;
  using image::standard_image_modality_transformer::StandardImageModalityTransformer;
  constexpr std::string_view kPackage = "orva_multimodal.modality_transformer.image_modality_transformer.";
  TransformerClass standard{
      .name = std::string(StandardImageModalityTransformer::kClassName),
      .module = std::string(kPackage) + "standard_image_modality_transformer.standard_image_modality_transformer"};
  // The common signature takes the router configuration first, while the standard transformer
  // takes the converter configuration first. This wrapper swaps them, and both are moved because
  // they were received by value.
  standard.from_config = [](std::optional<RouterConfig> router_config,
                            std::optional<ConverterConfigMapping> converter_config,
                            const orva_core::Kwargs& kwargs) -> std::shared_ptr<BaseModalityTransformer> {
    return StandardImageModalityTransformer::from_config(std::move(converter_config), std::move(router_config), kwargs);
  };
  classes.enter(std::move(standard));
  TransformerClass generic{
      .name = std::string(GenericImageModalityTransformer::kClassName),
      .module = std::string(kPackage) + "generic_image_modality_transformer.generic_image_modality_transformer"};
  // The generic transformer needs only the converter configuration. The unnamed parameters keep
  // the common signature, so callers can treat both records alike.
  generic.from_config = [](std::optional<RouterConfig>, std::optional<ConverterConfigMapping> converter_config,
                           const orva_core::Kwargs&) -> std::shared_ptr<BaseModalityTransformer> {
    return GenericImageModalityTransformer::from_config(std::move(converter_config));
  };
  classes.enter(std::move(generic));
}

TransformerClasses& transformer_classes() {
  return orva_core::process_registry<TransformerClasses, &register_builtin_transformer_classes>();
}

const TransformerRegistry& MODALITY_TRANSFORMER_REGISTRY() {
  static const TransformerRegistry registry = [] {
    // Fetching the classes inside the initialiser guarantees that the built-in records are
    // registered before the two lookups below, whichever function is called first.
    auto& classes = transformer_classes();
    const auto* standard =
        &classes.get(image::standard_image_modality_transformer::StandardImageModalityTransformer::kClassName);
    const auto* generic =
        &classes.get(image::generic_image_modality_transformer::GenericImageModalityTransformer::kClassName);
    // The static table keeps raw pointers and owns nothing; removing or moving a record in the
    // class registry would leave them dangling.
    return TransformerRegistry{{std::string(to_string(Modality::IMAGE)),
                                {{std::string(to_string(Modality::TEXT)),
                                  {{std::string(to_string(ModalityTransformerType::STANDARD)), standard},
                                   {std::string(to_string(ModalityTransformerType::GENERIC)), generic}}}}}};
  }();
  return registry;
}

std::shared_ptr<BaseModalityTransformer> build_modality_transformer(
    const EnumText& source_modality, const EnumText& target_modality, const EnumText& transformer_type,
    std::optional<RouterConfig> router_config, std::optional<ConverterConfigMapping> converter_config,
    const orva_core::Kwargs& kwargs) {
  // Logged before the lookups, so a refused request leaves a trace too. It also has to come before
  // the configurations are moved into from_config, after which they could no longer be dumped.
  transformer_builder_logger()->info("Building modality transformer with router config: %s and converter config: %s",
                                     router_config ? router_config->model_dump() : Json(nullptr),
                                     converter_config_json(converter_config));
  const auto& registry = MODALITY_TRANSFORMER_REGISTRY();
  const std::string& source = source_modality.value();
  const std::string& target = target_modality.value();
  const std::string& type = transformer_type.value();
  // Each level is searched only after the one above has matched, so the message can list the
  // choices that really apply: supported targets are those of the given source, not of the whole
  // table.
  const auto* target_map = registry.find(source);
  if (target_map == nullptr) {
    throw helper::setting_refusal(
        kBuilder, "source_modality",
        "Unsupported source modality: " + source + ". Supported: " + keys_repr<Modality>(registry));
  }
  const auto* strategy_map = target_map->find(target);
  if (strategy_map == nullptr) {
    throw helper::setting_refusal(
        kBuilder, "target_modality",
        "Cannot convert " + source + " \u2192 " + target + ". Supported targets: " + keys_repr<Modality>(*target_map));
  }
  // The table's values are pointers themselves, so find returns a pointer to a pointer. Null means
  // the type is absent; otherwise one dereference gives the class record.
  const TransformerClass* const* found = strategy_map->find(type);
  if (found == nullptr) {
    throw helper::setting_refusal(kBuilder, "transformer_type",
                                  "Unsupported strategy '" + type + "' for " + source + " \u2192 " + target +
                                      ". Available: " + keys_repr<ModalityTransformerType>(*strategy_map));
  }
  const TransformerClass* transformer_cls = *found;
  if (type == ModalityTransformerType::GENERIC) {
    // A router configuration given to the generic type does not stop the build. The warning is the
    // only sign to the caller that it has no effect, and it shows the type as it was given, as a
    // member or as quoted text.
    if (router_config) {
      // A member in its debug form, text as given in quotes.
      const std::string shown = transformer_type.is_member() ? debug_repr(ModalityTransformerType::GENERIC)
                                                             : orva_core::py_repr(std::string_view(type));
      transformer_builder_logger()->warning(
          "router_config is not supported for transformer_type=%s and will be ignored.", shown);
    }
    // Passes an empty router and empty options explicitly, so what the generic transformer
    // receives does not depend on what its wrapper ignores.
    return transformer_cls->from_config(std::nullopt, std::move(converter_config), {});
  }
  return transformer_cls->from_config(std::move(router_config), std::move(converter_config), kwargs);
}

}  // namespace orva_multimodal::builder
