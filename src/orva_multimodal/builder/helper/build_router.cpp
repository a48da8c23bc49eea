#include "orva_multimodal/builder/helper/build_router.hpp"

#include <stdexcept>

#include "orva_core/imports.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/utils/safe_logger.hpp"
#if ORVA_WITH_PIPELINE
#include "orva_datastore/vector_data_store.hpp"
#include "orva_inference/em_invoker/em_invoker.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"
#include "orva_pipeline/router/lm_based_router.hpp"
#endif

namespace orva_multimodal::builder::helper {

using orva_core::Json;

namespace {

const std::shared_ptr<utils::SafeLogger>& router_logger() {
  static const auto log = utils::get_safe_logger("orva_multimodal.builder.helper.build_router");
  return log;
}

Json text_or_none(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The embedding invoker's keyword options: model_id, then the model parameters (a deep copy) with a
// non-empty config.retry_config replaced by the dump of the RetryConfig it validates into.
orva_core::Kwargs em_invoker_kwargs(const RouterConfig& router_config) {
  Json params = router_config.model_params;  // a copy: the record is never changed
  if (params.contains("config")) {
    Json& config = params["config"];
    if (!config.is_object()) throw std::invalid_argument("The model parameter 'config' must be a mapping.");
    if (config.contains("retry_config")) {
      const Json& retry = config["retry_config"];
      if (!retry.is_null() && !retry.is_object()) {
        throw std::invalid_argument("The model parameter 'config.retry_config' must be a mapping.");
      }
      if (retry.is_object() && !retry.empty())
        config["retry_config"] = orva_core::RetryConfig::model_validate(retry).model_dump();
    }
  }
  orva_core::Kwargs kwargs{{"model_id", router_config.model_id}};
  for (const auto& [key, value] : params.items()) kwargs.set(key, value);
  return kwargs;
}

}  // namespace

std::unique_ptr<RouterRegistry> _get_router_registry() {
  auto registry = std::make_unique<RouterRegistry>();
  RouterClass semantic{.name = "AurelioSemanticRouter", .module = "orva_pipeline.router.aurelio_semantic_router"};
  semantic.build = build_multimodal_router;
  registry->enter(std::string(to_string(ModalityTransformerRouterPreset::MULTIMODAL)), std::move(semantic));
  RouterClass lm{.name = "LMBasedRouter", .module = "orva_pipeline.router.lm_based_router"};
  lm.build = build_domain_specific_router;
  registry->enter(std::string(to_string(ModalityTransformerRouterPreset::DOMAIN_SPECIFIC)), std::move(lm));
  return registry;
}

RouterPtr build_router(const RouterConfig& router_config) {
  orva_core::check_optional_packages({"orva_pipeline"}, "router");
  const auto registry = _get_router_registry();
  const std::string preset = router_config.preset_value();
  const RouterClass* cls = registry->find(preset);
  if (cls == nullptr) {
    std::vector<std::string> supported;
    for (const auto& key : registry->keys()) {
      supported.push_back(debug_repr(from_string<ModalityTransformerRouterPreset>(key)));
    }
    throw std::invalid_argument("Unsupported router preset: " + preset +
                                ". Supported presets: " + orva_core::py_list_of_reprs(supported));
  }
  return cls->build(router_config);
}

RouterPtr build_multimodal_router(const RouterConfig& router_config) {
  orva_core::check_optional_packages({"orva_datastore"}, "router");
  router_logger()->debug("Building router with multimodal preset and model_id='%s', es_url='%s', es_index='%s'",
                  router_config.model_id, text_or_none(router_config.es_url),
                  text_or_none(router_config.es_index_name));
#if ORVA_WITH_PIPELINE
  namespace semantic = orva_pipeline::router::aurelio_semantic_router;
  auto invoker = orva_inference::build_em_invoker(em_invoker_kwargs(router_config));
  auto encoder = std::make_shared<semantic::EMInvokerEncoder>(invoker);
  orva_core::Kwargs preset_kwargs;
  preset_kwargs.set_object("encoder", encoder);
  preset_kwargs.set("batch_size", router_config.batch_size);
  const bool has_store = router_config.es_url && !router_config.es_url->empty() && router_config.es_index_name &&
                         !router_config.es_index_name->empty();
  if (has_store) {
    preset_kwargs.set_object("data_store", std::make_shared<orva_datastore::ElasticsearchVectorDataStore>(
                                               *router_config.es_index_name, *router_config.es_url, invoker));
  }
  RouterPtr router = semantic::AurelioSemanticRouter::from_preset(to_string(router_config.modality),
                                                                  router_config.preset_value(), preset_kwargs);
  router_logger()->debug("Router built successfully");
  return router;
#else
  throw orva_core::ImportError("The router library orva_pipeline is not built.");
#endif
}

RouterPtr build_domain_specific_router(const RouterConfig& router_config) {
#if ORVA_WITH_PIPELINE
  router_logger()->debug("Building domain specific router");
  RouterPtr router = orva_pipeline::router::LMBasedRouter::from_preset(to_string(router_config.modality),
                                                                       router_config.preset_value());
  router_logger()->debug("Router built successfully");
  return router;
#else
  (void)router_config;
  throw orva_core::ImportError("The router library orva_pipeline is not built.");
#endif
}

}  // namespace orva_multimodal::builder::helper
