// orva_pipeline/router/lm_based_router.hpp: the language-model router: one request shows the image and a
// line per label, and the reply ({"route": label}) is held to the labels by a response schema.
//   auto router = LMBasedRouter::from_preset("image", "domain_specific");   // DEFAULT_ROUTER_MODEL_ID
//   std::string label = co_await router->route(attachment);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/kwargs.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"
#include "orva_pipeline/router/router.hpp"

namespace orva_pipeline::router {

// The environment variable naming the router's model, and the model used when it is unset or empty.
inline constexpr const char* DEFAULT_ROUTER_MODEL_ID_ENV = "DEFAULT_ROUTER_MODEL_ID";
inline constexpr std::string_view DEFAULT_ROUTER_MODEL_ID = "google/gemini-2.5-flash";

class LMBasedRouter final : public BaseRouter {
 public:
  static constexpr std::string_view kClassName = "LMBasedRouter";

  LMBasedRouter(std::vector<RouteSpec> routes, std::string default_route,
                std::shared_ptr<orva_inference::BaseLMInvoker> invoker);

  // The preset's router over the model of DEFAULT_ROUTER_MODEL_ID (read at every call), else
  // "google/gemini-2.5-flash"; a retry setting of 300 s and 3 retries. std::invalid_argument for an unknown
  // preset or modality; the invoker factory's errors pass unchanged.
  static std::shared_ptr<LMBasedRouter> from_preset(std::string_view modality, std::string_view preset_name);
  // The same router over the invoker `invoker_options` describe (build_lm_invoker's options): their
  // "model_id" when given, else the model above; their "config" settings win over the retry setting above.
  // The router sets the response schema itself: a "response_schema" among the options is
  // std::invalid_argument, as is whatever the invoker factory refuses.
  static std::shared_ptr<LMBasedRouter> from_preset(std::string_view modality, std::string_view preset_name,
                                                    orva_core::Kwargs invoker_options);

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] const std::shared_ptr<orva_inference::BaseLMInvoker>& invoker() const noexcept { return invoker_; }
  // The invoker's errors pass unchanged; a reply naming no valid label is an InvokerRuntimeError.
  orva_core::Task<std::string> route(orva_inference::Attachment attachment) override;

  // The response schema: {"route": one of the labels}.
  static orva_core::Json response_schema(const std::vector<std::string>& labels);

 private:
  std::vector<RouteSpec> routes_;
  std::shared_ptr<orva_inference::BaseLMInvoker> invoker_;
};

}  // namespace orva_pipeline::router
