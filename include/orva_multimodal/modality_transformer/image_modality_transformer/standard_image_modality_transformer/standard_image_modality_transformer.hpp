// orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/standard_image_modality_transformer.hpp:
// the routed image transformer: a router labels the image and the label's converter converts it.
//   auto t = StandardImageModalityTransformer::from_config();   // defaults: semantic router, captioner, mermaid
//   auto d = StandardImageModalityTransformer::from_preset("domain_specific");
//   TransformResult r = co_await t->transform(std::string("chart.png"), "What does it show?");
//   TransformResult s = co_await t->transform(png_bytes, std::nullopt, {{"skip_routing", true}});
// The image is enlarged to at least DEFAULT_MIN_IMAGE_SIZE (option "min_image_size": [width, height])
// before routing and conversion; a thin picture too long to enlarge (utils::resize_attachment) goes as it is.
// A failure of the router (its models, its store, its image preparation) reaches the caller as an error of the
// taxonomy with the router's error as its cause; errors of the converters, the image library and the file read
// reach the caller unchanged. Needs the optional package "orva_pipeline" (extra "router").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/kwargs.hpp"
#include "orva_multimodal/modality_converter/converter_class.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/image_modality_transformer.hpp"
#include "orva_multimodal/modality_transformer/schema/converter_config.hpp"
#include "orva_multimodal/modality_transformer/schema/router_config.hpp"

namespace orva_pipeline::router {
class BaseRouter;
}  // namespace orva_pipeline::router

namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer {

// The minimum (width, height) an image is enlarged to before routing and conversion.
inline constexpr std::pair<int, int> DEFAULT_MIN_IMAGE_SIZE{128, 128};

using RouterPtr = std::shared_ptr<orva_pipeline::router::BaseRouter>;
// A route mapping in object form: route label -> converter, in order; several labels may share a converter.
using RouteMapping = std::vector<std::pair<std::string, modality_converter::ConverterPtr>>;

class StandardImageModalityTransformer : public ImageModalityTransformer {
 public:
  static constexpr std::string_view kClassName = "StandardImageModalityTransformer";

  // Checks the router library (orva_core::ImportError when absent), then that every route the router can
  // return has a converter (ComponentConfigError "Missing routes: {'a', ...}"). Labels the router never
  // returns may stay in the mapping.
  StandardImageModalityTransformer(RouterPtr router, RouteMapping route_mapping);

  // The router and converters of get_preset(preset_name, preset_kwargs).
  static std::shared_ptr<StandardImageModalityTransformer> from_preset(const std::string& preset_name,
                                                                       orva_core::Kwargs preset_kwargs = {});
  // Builds every configured converter (in order), resolves the route mapping (the router configuration's,
  // else the default one for its preset) and builds the router; none for either configuration takes the
  // defaults. ComponentConfigError "Missing converters: {...}" for names the mapping uses but nobody
  // configures (after the converters, before the router). `kwargs` are accepted and ignored.
  static std::shared_ptr<StandardImageModalityTransformer> from_config(
      std::optional<schema::ConverterConfigMapping> converter_config = std::nullopt,
      std::optional<schema::RouterConfig> router_config = std::nullopt, const orva_core::Kwargs& kwargs = {});

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] const RouterPtr& router() const noexcept { return router_; }
  [[nodiscard]] const RouteMapping& route_mapping() const noexcept { return route_mapping_; }

 protected:
  // Options of its own: "skip_routing" (take the router's default route; the router is not asked) and
  // "min_image_size"; the rest reach the converter with "query". A label the mapping lacks is
  // std::out_of_range naming it (the plain key error).
  orva_core::Task<TransformResult> _transform(TransformSource source, std::optional<std::string> query,
                                              orva_core::Kwargs kwargs) override;
  RouteMapping _validate_routes(RouteMapping route_mapping) const;

 private:
  RouterPtr router_;
  RouteMapping route_mapping_;
};

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer
