#include "orva_multimodal/builder/helper/build_router.hpp"

#include <algorithm>
#include <stdexcept>

#include "orva_core/error_guard.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/safe_logger.hpp"
#if ORVA_WITH_PIPELINE
#include "orva_datastore/vector_data_store.hpp"
#include "orva_inference/em_invoker/em_invoker.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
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

constexpr std::string_view kRouterBuilder = "Router builder";

Json text_or_none(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Runs a step that builds a router's part from the configuration: a value or type error it raises (a
// validation error of a retry setting among them) is the configuration's `parameter` at fault, its text,
// redacted, after `lead`. Taxonomy errors and cancellations pass unchanged.
template <class Block>
decltype(auto) router_setting_errors(std::string_view parameter, std::string_view lead, Block&& block) {
  auto refused = [parameter, lead](const std::exception& e) {
    return setting_refusal(kRouterBuilder, parameter, std::string(lead) + utils::redact_text(e.what(), 500));
  };
  return orva_core::guard(orva_core::on_type_or_value_error(refused), std::forward<Block>(block));
}

// The model parameters either preset hands its invoker as they are: the model is given once, in model_id,
// and the key as credentials, the name both invokers take (an api_key would otherwise be refused as an
// unknown setting of the invoker's config).
void check_model_params(const Json& params) {
  if (!params.is_object()) return;
  if (params.contains("model_id")) {
    throw setting_refusal(kRouterBuilder, "model_params",
                          "Give the router's model once, in model_id, not among model_params.");
  }
  if (params.contains("api_key")) {
    throw setting_refusal(kRouterBuilder, "model_params",
                          "Pass the key as credentials in model_params: the router's invoker takes no option named "
                          "api_key.");
  }
}

// The embedding invoker's keyword options: model_id, then the model parameters (a deep copy) with a
// non-empty config.retry_config replaced by the dump of the RetryConfig it validates into.
orva_core::Kwargs em_invoker_kwargs(const RouterConfig& router_config) {
  check_model_params(router_config.model_params);
  Json params = router_config.model_params;  // a copy: the record is never changed
  if (params.contains("config")) {
    Json& config = params["config"];
    if (!config.is_object()) {
      throw setting_refusal(kRouterBuilder, "model_params", "The model parameter 'config' must be a mapping.");
    }
    if (config.contains("retry_config")) {
      const Json& retry = config["retry_config"];
      if (!retry.is_null() && !retry.is_object()) {
        throw setting_refusal(kRouterBuilder, "model_params",
                              "The model parameter 'config.retry_config' must be a mapping.");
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
    throw setting_refusal(
        kRouterBuilder, "preset",
        "Unsupported router preset: " + preset + ". Supported presets: " + orva_core::py_list_of_reprs(supported));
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
  auto invoker = router_setting_errors("model_params", "The router's model or model_params are refused: ", [&] {
    return orva_inference::build_em_invoker(em_invoker_kwargs(router_config));
  });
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
  // This router asks a language model about the image: it keeps no vector store and embeds nothing, so the
  // semantic router's settings are refused rather than left unread.
  const bool store_given = (router_config.es_url && !router_config.es_url->empty()) ||
                           (router_config.es_index_name && !router_config.es_index_name->empty());
  if (store_given) {
    throw setting_refusal(kRouterBuilder, router_config.es_url ? "es_url" : "es_index_name",
                          "The domain_specific router asks a language model and keeps no vector store: leave es_url "
                          "and es_index_name out, or use the multimodal preset.");
  }
  if (router_config.batch_size != modality_transformer::schema::DEFAULT_BATCH_SIZE) {
    throw setting_refusal(kRouterBuilder, "batch_size",
                          "The domain_specific router sends one request per image: leave batch_size out, or use the "
                          "multimodal preset.");
  }
  // The preset's labels for the modality first, so that a refusal of them names the modality.
  (void)router_setting_errors("modality", "The router's modality is refused: ", [&] {
    return &orva_pipeline::router::preset_routes(to_string(router_config.modality), router_config.preset_value());
  });
  // The model: the configuration's, unless it is the record's default (an embedding model, which this
  // router cannot ask), when the router's own default applies. The model parameters are the invoker's
  // options (credentials, config), given to it as they are.
  orva_core::Kwargs options;
  if (router_config.model_id != DEFAULT_ROUTER_EMBEDDING_MODEL) {
    const auto& known = orva_inference::LM_INVOKER_PROVIDERS;
    const auto id = router_setting_errors("model_id", "The router's model_id is refused: ", [&] {
      return orva_inference::ModelId::from_string(router_config.model_id);
    });
    if (std::find(known.begin(), known.end(), id.provider) == known.end()) {
      std::string names;
      for (auto name : known) names += (names.empty() ? "" : ", ") + std::string(name);
      throw setting_refusal(kRouterBuilder, "model_id",
                            "The domain_specific router asks a language model: use a model_id of one of these "
                            "providers: " +
                                names + ".");
    }
    options.set("model_id", router_config.model_id);
  }
  check_model_params(router_config.model_params);
  if (router_config.model_params.is_object()) {
    for (const auto& [key, value] : router_config.model_params.items()) options.set(key, value);
  }
  RouterPtr router = router_setting_errors("model_params", "The router's model_params are refused: ", [&] {
    return orva_pipeline::router::LMBasedRouter::from_preset(to_string(router_config.modality),
                                                             router_config.preset_value(), std::move(options));
  });
  router_logger()->debug("Router built successfully");
  return router;
#else
  (void)router_config;
  throw orva_core::ImportError("The router library orva_pipeline is not built.");
#endif
}

}  // namespace orva_multimodal::builder::helper
