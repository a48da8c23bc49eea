/*
 * Supplies the standard image transformer's defaults in two forms, config values and ready-built
 * presets. Both send each route label to one of two outcomes, captioning or mermaid. The config
 * functions map labels to converter names, which get_default_converter_config resolves to configs,
 * while get_preset maps labels straight to converter instances and pairs them with a router. One
 * set of label arrays feeds both forms, which keeps their labels the same.
 */
#include "orva_core/imports.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid/lm_based_image_to_mermaid.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/defaults.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/preset.hpp"
#if ORVA_WITH_PIPELINE
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"
#include "orva_pipeline/router/lm_based_router.hpp"
#endif

namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer {

using orva_core::Json;

namespace {

// These two names join the mappings: each value in a route mapping must be a key of
// get_default_converter_config, so both sides take them from here.
constexpr std::string_view kCaptioning = "captioning";
constexpr std::string_view kMermaid = "mermaid";

constexpr std::string_view kMultimodalCaptionLabels[] = {
    "chart",        "data_visualization", "document",     "engineering_drawing", "general_image",
    "grid_diagram", "mechanical_part",    "presentation", "scientific_diagram",  "scientific_figure",
    "table"};
constexpr std::string_view kMultimodalMermaidLabels[] = {"diagram", "organization_chart"};
constexpr std::string_view kDomainCaptionLabels[] = {"general_image", "engineering_diagram", "healthcare_x_ray",
                                                     "healthcare_mri_ct_scan"};
// Only "general_image" and "diagram" occur in both label sets. The others differ, even where they
// look alike ("organization_chart" above, "organizational_chart" here), so a router of one set
// cannot be paired with the mapping of the other.
constexpr std::string_view kDomainMermaidLabels[] = {"diagram", "organizational_chart"};

template <class T>
std::vector<std::pair<std::string, T>> mapping_of(std::span<const std::string_view> captions,
                                                  std::span<const std::string_view> mermaid, const T& caption_value,
                                                  const T& mermaid_value) {
  // Caption labels come first, then mermaid labels: 11 + 2 = 13 entries for the multimodal set and
  // 4 + 2 = 6 for the domain set. Nothing removes duplicates, so a label placed in both arrays
  // would appear twice with different values.
  std::vector<std::pair<std::string, T>> out;
  for (auto label : captions) out.emplace_back(std::string(label), caption_value);
  for (auto label : mermaid) out.emplace_back(std::string(label), mermaid_value);
  return out;
}

schema::ConverterConfig lm_image_converter(ModalityConverterTask task) {
  schema::ConverterConfig c;
  // The two default converters differ in their task alone; everything else is fixed here.
  c.source_modality = Modality::IMAGE;
  c.target_modality = Modality::TEXT;
  c.task_type = task;
  c.approach_type = ModalityConverterApproach::LM_BASED;
  c.preset = "default";
  return c;
}

}  // namespace

schema::RouteNameMapping get_default_route_mapping() {
  return mapping_of<std::string>(kMultimodalCaptionLabels, kMultimodalMermaidLabels, std::string(kCaptioning),
                                 std::string(kMermaid));
}

schema::RouteNameMapping get_domain_specific_route_mapping() {
  return mapping_of<std::string>(kDomainCaptionLabels, kDomainMermaidLabels, std::string(kCaptioning),
                                 std::string(kMermaid));
}

schema::ConverterConfigMapping get_default_converter_config() {
  return {{std::string(kCaptioning), lm_image_converter(ModalityConverterTask::CAPTIONING)},
          {std::string(kMermaid), lm_image_converter(ModalityConverterTask::MERMAID)}};
}

schema::RouterConfig get_default_router_config() {
  schema::RouterConfig c;
  c.modality = Modality::IMAGE;
  // The preset and the route mapping below have to be changed together, since the mapping holds
  // the multimodal labels and lacks most of the domain ones.
  c.preset = ModalityTransformerRouterPreset::MULTIMODAL;
  c.model_id = std::string(DEFAULT_ROUTER_EMBEDDING_MODEL);
  c.model_params = Json{{"config", {{"retry_config", {{"max_attempts", 2}, {"timeout", 300}}}}}};
  c.route_mapping = get_default_route_mapping();
  return c;
}

PresetParts get_preset(const std::string& preset_name, const orva_core::Kwargs& preset_kwargs) {
  // Runs ahead of any construction, so the package requirement is dealt with before a converter is
  // built.
  orva_core::check_optional_packages({"orva_pipeline"}, "router");
  using modality_converter::image_to_text::image_to_caption::LMBasedImageToCaption;
  using modality_converter::image_to_text::image_to_mermaid::LMBasedImageToMermaid;
  // Both converters are built before preset_name is looked at, so an unknown name is refused only
  // after that work. The mapping copies the pointers, not the converters: all caption labels share
  // one captioner, and both mermaid labels share the other.
  const modality_converter::ConverterPtr captioner = LMBasedImageToCaption::from_preset();
  const modality_converter::ConverterPtr mermaid = LMBasedImageToMermaid::from_preset();
#if ORVA_WITH_PIPELINE
  namespace router = orva_pipeline::router;
  // preset_kwargs plays no part in this preset; only the multimodal router receives it.
  if (preset_name == "domain_specific") {
    return {router::LMBasedRouter::from_preset("image", preset_name),
            mapping_of(kDomainCaptionLabels, kDomainMermaidLabels, captioner, mermaid)};
  }
  if (preset_name == "multimodal") {
    return {router::AurelioSemanticRouter::from_preset("image", preset_name, preset_kwargs),
            mapping_of(kMultimodalCaptionLabels, kMultimodalMermaidLabels, captioner, mermaid)};
  }
#else
  (void)preset_kwargs;
#endif
  // Names are matched exactly, and any other one ends here. Without ORVA_WITH_PIPELINE both
  // branches above are compiled out, so every name does.
  throw builder::helper::setting_refusal("Standard image modality transformer", "preset_name", "Invalid preset_name.");
}

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer
