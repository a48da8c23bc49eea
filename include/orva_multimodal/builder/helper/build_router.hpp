// orva_multimodal/builder/helper/build_router.hpp: a router of orva_pipeline from a RouterConfig.
//   auto router = build_router(get_default_router_config());   // the semantic router over Marengo
// "multimodal": an AurelioSemanticRouter whose encoder wraps build_em_invoker(model_id, model_params...),
// with an ElasticsearchVectorDataStore when both es_url and es_index_name are set; "domain_specific": an
// LMBasedRouter of its preset. Nothing is cached and nothing is caught; needs the optional packages
// "orva_pipeline" (and, for "multimodal", "orva_datastore").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orva_core/class_registry.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/standard_image_modality_transformer.hpp"
#include "orva_multimodal/modality_transformer/schema/router_config.hpp"

namespace orva_multimodal::builder::helper {

using modality_transformer::image_modality_transformer::standard_image_modality_transformer::RouterPtr;
using modality_transformer::schema::RouterConfig;

// A router class of the registry: its descriptor, with the build from a router configuration.
struct RouterClassTraits {
  std::function<RouterPtr(const RouterConfig&)> build;
};
using RouterClass = orva_core::ClassDescriptor<orva_pipeline::router::BaseRouter, RouterClassTraits>;
// Preset value -> router class, in order: "multimodal" (AurelioSemanticRouter, build_multimodal_router),
// "domain_specific" (LMBasedRouter, build_domain_specific_router).
class RouterRegistry : public orva_core::ClassRegistry<RouterClass> {
 public:
  RouterRegistry() : ClassRegistry("router preset") {}
};
// A new registry on every call.
std::unique_ptr<RouterRegistry> _get_router_registry();

// orva_core::ImportError without the router library (before the preset is looked at); ComponentConfigError
// "Unsupported router preset: x. Supported presets: [<ModalityTransformerRouterPreset.MULTIMODAL: ...>, ...]".
RouterPtr build_router(const RouterConfig& router_config);
// orva_core::ImportError without the store library (also without a store); ComponentConfigError (parameter
// "model_params") for a model_id or an api_key among model_params (the key is credentials), a retry
// setting RetryConfig refuses, a "config" or "retry_config" that is no mapping and a setting the invoker
// factory refuses; the errors of the store and the router pass unchanged.
RouterPtr build_multimodal_router(const RouterConfig& router_config);
// The language-model router over the configuration's model_id (the record's default, an embedding model, leaves
// the router's own default) and model_params (the invoker's options, such as credentials and config).
// ComponentConfigError naming what it cannot honour: a store, a batch size, a response schema, a model_id among
// model_params, an api_key among model_params (the key is credentials), a model of no language-model provider,
// a setting the invoker refuses.
RouterPtr build_domain_specific_router(const RouterConfig& router_config);

}  // namespace orva_multimodal::builder::helper
