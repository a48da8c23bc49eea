// orva_pipeline/router/router.hpp: the router base: what kind of media an attachment holds, as a label.
//   std::shared_ptr<BaseRouter> router = LMBasedRouter::from_preset("image", "domain_specific");
//   std::string label = co_await router->route(attachment);   // one of router->valid_routes()
// A router is immutable once built (apart from caches it fills itself) and serves concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/object.hpp"
#include "orva_inference/schema/attachment.hpp"

namespace orva_pipeline::router {

// One label a preset can return, the texts that describe it (the first is the label in words) and the
// line a language model is shown for it.
struct RouteSpec {
  std::string_view label;
  std::vector<std::string_view> utterances;
  std::string_view description;
};

class BaseRouter : public orva_core::Object {
 public:
  BaseRouter(std::vector<std::string> valid_routes, std::string default_route)
      : valid_routes_(std::move(valid_routes)), default_route_(std::move(default_route)) {}

  // The labels `route` can return, in the preset's order.
  [[nodiscard]] const std::vector<std::string>& valid_routes() const noexcept { return valid_routes_; }
  // The label taken when nothing fits (and by callers that skip routing).
  [[nodiscard]] const std::string& default_route() const noexcept { return default_route_; }
  // The router's one-time preparation, which `route` also does when it has not been done (the semantic
  // router's index of its utterances); a caller that awaits it first tells its failures from those of the
  // image's own request. Shared by concurrent calls; nothing to do for a router without one. Errors pass
  // unchanged.
  virtual orva_core::Task<void> prepare() { co_return; }
  // The label of what `attachment` shows. Errors of the models, stores and image decoding pass unchanged.
  virtual orva_core::Task<std::string> route(orva_inference::Attachment attachment) = 0;

 private:
  std::vector<std::string> valid_routes_;
  std::string default_route_;
};

using RouterPtr = std::shared_ptr<BaseRouter>;

// The preset tables: "multimodal" (13 labels, embedded utterances) and "domain_specific" (6 labels, shown
// to a language model). std::invalid_argument for an unknown preset or a modality other than "image".
const std::vector<RouteSpec>& preset_routes(std::string_view modality, std::string_view preset_name);

// The default route of every image preset.
inline constexpr std::string_view DEFAULT_IMAGE_ROUTE = "general_image";

}  // namespace orva_pipeline::router
