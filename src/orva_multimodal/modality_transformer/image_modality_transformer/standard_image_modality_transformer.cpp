/*
 * Sends an image to one of several converters and turns that converter's text result into a
 * TransformResult. Instances come from a named preset or from configuration records, and both ways
 * end in the constructor, which refuses a router with a valid route that has no converter. A
 * transform call loads the image, resizes it, gets a route label, looks the label up in the
 * mapping and awaits the converter found there. The router and the mapping are set once in the
 * constructor and shared by later calls.
 */
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/standard_image_modality_transformer.hpp"

#include <algorithm>
#include <stdexcept>

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/text_format.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/builder/helper/build_router.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/defaults.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/preset.hpp"
#include "orva_multimodal/utils/image_utils.hpp"
#include "routing_errors.hpp"
#include "transform_result_of.hpp"
#if ORVA_WITH_PIPELINE
#include "orva_pipeline/router/router.hpp"
#endif

namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer {

using orva_core::Json;

namespace {

constexpr std::string_view kComponent = "Standard image modality transformer";

constinit orva_core::ModuleLogger logger(
    "orva_multimodal.modality_transformer.image_modality_transformer.standard_image_modality_transformer."
    "standard_image_modality_transformer");

#if ORVA_WITH_PIPELINE
// The four helpers from here on wrap the router's members. The other branch of the #if gives them
// the same signatures, so the code below compiles with or without the pipeline library.
const std::vector<std::string>& valid_routes_of(const RouterPtr& router) {
  return router->valid_routes();
}
const std::string& default_route_of(const RouterPtr& router) {
  return router->default_route();
}
// The router pointer is taken by value, so the coroutine frame holds its own copy across the
// suspension and does not depend on the caller's variable.
orva_core::Task<void> prepare_of(RouterPtr router) {
  co_await router->prepare();
}
orva_core::Task<std::string> route_of(RouterPtr router, orva_inference::Attachment attachment) {
  co_return co_await router->route(std::move(attachment));
}
#else
// Without the router library no transformer is ever constructed (the package check comes first).
[[noreturn]] void no_router() {
  throw orva_core::ImportError("The router library orva_pipeline is not built.");
}
const std::vector<std::string>& valid_routes_of(const RouterPtr&) {
  no_router();
}
const std::string& default_route_of(const RouterPtr&) {
  no_router();
}
orva_core::Task<void> prepare_of(RouterPtr) {
  no_router();
  // Not reached, since no_router throws. The keyword makes this body a coroutine, as the real
  // prepare_of is.
  co_return;
}
orva_core::Task<std::string> route_of(RouterPtr, orva_inference::Attachment) {
  no_router();
  co_return std::string();
}
#endif

std::pair<int, int> read_min_image_size(const orva_core::KwargValue& value) {
  const auto* j = std::get_if<Json>(&value);
  // The tests stand in this order because indexing [0] and [1] needs an array of two. [64, 32]
  // gives width 64 and height 32; [64], [64.0, 32] and an object value are refused.
  if (j == nullptr || !j->is_array() || j->size() != 2 || !(*j)[0].is_number_integer() ||
      !(*j)[1].is_number_integer()) {
    throw orva_core::TypeError("min_image_size must be a pair of whole numbers (width, height).");
  }
  return {(*j)[0].get<int>(), (*j)[1].get<int>()};
}

// Searches in order, so the first of two entries with the same label wins. The result points into
// the mapping and holds only while that mapping is alive and unchanged; an unknown label gives
// nullptr. from_config also uses it to find converters by name.
const modality_converter::ConverterPtr* find_converter(const RouteMapping& mapping, const std::string& label) {
  for (const auto& [l, c] : mapping) {
    if (l == label) return &c;
  }
  return nullptr;
}

}  // namespace

StandardImageModalityTransformer::StandardImageModalityTransformer(RouterPtr router, RouteMapping route_mapping) {
  orva_core::check_optional_packages({"orva_pipeline"}, "router");
  router_ = std::move(router);
  if (router_ == nullptr)
    throw builder::helper::setting_refusal(kComponent, "router", "StandardImageModalityTransformer needs a router.");
  // router_ must be set and not null by now, because _validate_routes asks it for its valid
  // routes.
  route_mapping_ = _validate_routes(std::move(route_mapping));
}

// Hands the mapping back unchanged if each valid route has a converter. With valid routes a, b and
// c and a mapping for a and x, b and c are reported as missing; the extra x alone would be no
// error.
RouteMapping StandardImageModalityTransformer::_validate_routes(RouteMapping route_mapping) const {
  std::vector<std::string> remaining;
  for (const auto& label : valid_routes_of(router_)) {
    // The second test keeps a label that the router lists twice from being reported twice.
    if (find_converter(route_mapping, label) == nullptr &&
        std::find(remaining.begin(), remaining.end(), label) == remaining.end()) {
      remaining.push_back(label);
    }
  }
  if (!remaining.empty()) {
    throw builder::helper::setting_refusal(kComponent, "route_mapping",
                                           "Missing routes: " + orva_core::py_set_repr(remaining));
  }
  return route_mapping;
}

// The parts go through the same constructor as configured ones, so a preset without a converter
// for some valid route is refused as well.
std::shared_ptr<StandardImageModalityTransformer> StandardImageModalityTransformer::from_preset(
    const std::string& preset_name, orva_core::Kwargs preset_kwargs) {
  PresetParts parts = get_preset(preset_name, preset_kwargs);
  return std::make_shared<StandardImageModalityTransformer>(std::move(parts.router), std::move(parts.route_mapping));
}

// Fills in absent settings, builds the converters, joins labels to converters by name and builds
// the router last. A mapping from photo to cap and a converter named cap give a final mapping from
// photo to that converter.
std::shared_ptr<StandardImageModalityTransformer> StandardImageModalityTransformer::from_config(
    std::optional<schema::ConverterConfigMapping> converter_config, std::optional<schema::RouterConfig> router_config,
    const orva_core::Kwargs& /*kwargs*/) {
  if (!router_config) {
    logger()->info("Router config is not defined, will use default config");
    router_config = get_default_router_config();
  }
  if (!converter_config) {
    logger()->info("Converter config is not defined, will use default config");
    converter_config = get_default_converter_config();
  }
  schema::RouteNameMapping names = router_config->route_mapping;
  // An empty mapping counts as undefined, so it is replaced by a default and never means "no
  // routes".
  if (names.empty()) {
    logger()->info("Route mapping is not defined, will use default config");
    // preset_text has to be unset here because preset_value() lets it override the enumeration
    // member. With a preset_text the member does not name the preset in use, and the general
    // default applies.
    names = router_config->preset == ModalityTransformerRouterPreset::DOMAIN_SPECIFIC && !router_config->preset_text
                ? get_domain_specific_route_mapping()
                : get_default_route_mapping();
  }
  std::vector<std::pair<std::string, modality_converter::ConverterPtr>> converters;
  // Each configured converter is built, even one that no route names, so a bad configuration fails
  // here whether or not it is used.
  for (const auto& [name, config] : *converter_config) converters.emplace_back(name, schema::build_converter(config));
  std::vector<std::string> missing;
  RouteMapping final_mapping;
  for (const auto& [label, name] : names) {
    const modality_converter::ConverterPtr* converter = find_converter(converters, name);
    if (converter == nullptr) {
      // A name is noted once and the loop goes on, so a single refusal lists them all. If labels a
      // and b both name an unknown x, x is reported once.
      if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
    } else {
      // The pointer is copied, so two labels with the same converter name share one converter.
      final_mapping.emplace_back(label, *converter);
    }
  }
  if (!missing.empty()) {
    throw builder::helper::setting_refusal(kComponent, "route_mapping",
                                           "Missing converters: " + orva_core::py_set_repr(missing));
  }
  // Built after the check above, so a mapping with unknown converter names is refused before any
  // router is constructed.
  RouterPtr router = builder::helper::build_router(*router_config);
  return std::make_shared<StandardImageModalityTransformer>(std::move(router), std::move(final_mapping));
}

orva_core::Task<TransformResult> StandardImageModalityTransformer::_transform(TransformSource source,
                                                                              std::optional<std::string> query,
                                                                              orva_core::Kwargs kwargs) {
  // Both options are popped, not just read, because what is left in kwargs is passed on to the
  // converter.
  bool skip_routing = false;
  if (auto v = kwargs.pop("skip_routing")) skip_routing = orva_core::is_truthy(*v);
  std::pair<int, int> min_size = DEFAULT_MIN_IMAGE_SIZE;
  if (auto v = kwargs.pop("min_image_size")) min_size = read_min_image_size(*v);

  // Reading the file and decoding the image block: both run on the worker pool.
  orva_inference::Attachment attachment;
  // The bytes or the path are moved out of source into the closure, so the worker owns its input.
  // source must not be read after this.
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&source)) {
    attachment = co_await orva_core::asyncify([data = orva_inference::SharedBytes(std::move(*bytes))]() mutable {
      return orva_inference::Attachment::from_bytes(std::move(data));
    });
  } else {
    attachment = co_await orva_core::asyncify(
        [path = std::get<std::string>(std::move(source))] { return orva_inference::Attachment::from_path(path); });
  }
  // The image is measured, and enlarged when small, by the image library, whose refusal is the image's.
  orva_inference::Attachment resized = co_await orva_core::guard(
      detail::RESIZE_ERRORS(attachment.mime_type), orva_core::asyncify([&attachment, min_size] {
        // The closure refers to attachment in this coroutine's frame, so that local must stay
        // alive and unchanged until the await returns.
        return utils::resize_attachment(attachment, min_size.first, min_size.second);
      }));

  std::string selected_route;
  if (skip_routing) {
    // Neither prepare nor route runs on this path. The default label still goes through the lookup
    // below like a routed one.
    selected_route = default_route_of(router_);
    logger()->info("Skipping routing, using default route: " + selected_route);
  } else {
    // The router's preparation (the semantic router's index) first, so that a failure of it is told from
    // one of the image's own request.
    const detail::RoutingService service = detail::routing_service(*router_);
    const auto preparing = detail::ROUTING_ERRORS(service, detail::RoutingStep::prepare);
    co_await orva_core::guard(preparing, prepare_of(router_));
    const auto routing = detail::ROUTING_ERRORS(service, detail::RoutingStep::route, resized.mime_type);
    // The router sees the resized image, not the one loaded. It gets a copy because the converter
    // needs the same image afterwards.
    selected_route = co_await orva_core::guard(routing, route_of(router_, resized));
    logger()->info("Selected route: " + selected_route);
  }
  const modality_converter::ConverterPtr* converter = find_converter(route_mapping_, selected_route);
  // The constructor's check covers the router's valid routes only, so a default or selected label
  // outside them ends here.
  if (converter == nullptr) throw std::out_of_range(orva_core::py_repr(std::string_view(selected_route)));
  const modality_converter::ConverterPtr chosen = *converter;

  // The key is set even without a query, as a JSON null, so the converter finds it in either case.
  kwargs.set("query", query ? Json(*query) : Json(nullptr));
  const auto image = resized.data.span();
  const auto result =
      co_await chosen->convert_to_text_result(std::vector<std::uint8_t>(image.begin(), image.end()), std::move(kwargs));
  // The label goes in twice: the first becomes the record's route, the second steers the
  // extraction of captions.
  co_return detail::transform_result_of(result, selected_route, selected_route);
}

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer
