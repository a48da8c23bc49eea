// Private: how a failure of a transformer's router reaches its caller.
//   const auto service = detail::routing_service(*router_);
//   co_await orva_core::guard(detail::ROUTING_ERRORS(service, detail::RoutingStep::prepare), router_->prepare());
//   selected_route = co_await orva_core::guard(detail::ROUTING_ERRORS(service), route_of(router_, resized));
//   resized = co_await orva_core::guard(detail::RESIZE_ERRORS(attachment.mime_type), asyncify(resize));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orva_core/error_guard.hpp"

namespace orva_pipeline::router {
class BaseRouter;
}  // namespace orva_pipeline::router

namespace orva_multimodal::modality_transformer::image_modality_transformer::detail {

// What a router asks to label an image: an embedding service (the semantic router) or a model, and the
// service that holds its key as messages name it ("TwelveLabs"; empty when unknown).
struct RoutingService {
  enum Kind { embedding, model } kind = model;
  std::string provider;
};
RoutingService routing_service(const orva_pipeline::router::BaseRouter& router);

// The router's one-time preparation (the semantic router's index of its utterances) or the routing of one
// image.
enum class RoutingStep { prepare, route };

// The guard table of the routing step: every failure of a router (its models, its store, its image
// preparation) becomes one error of the taxonomy, chosen by the caught error's class, never by its text;
// the caught error stays the cause. An invoker error is worded as any model request's
// (`invoker_request_error`: configuration, an answer of no use, or a failed request), its time-out as the
// `service` running out of time (MediaOperationTimeoutError); another time-out MediaOperationTimeoutError;
// the vector store's failure MediaOperationFailedError; an image the router's encoder refuses
// MediaInputInvalidError (one above its pixel bound naming the bound); anything else, another value error
// included, MediaUnexpectedOperationError. A refused key names the service that refused it; a request the
// embedding service refuses says which request it was (the index's, or the image's). A router's model that
// refuses the image's type (OperationUnsupportedError) while `image_mime_type` is none the image converters
// take is the image's fault, not the model's: MediaInputUnsupportedError naming the type and those the
// converters take, as a converter itself refuses it. A Google routing model made without a key is
// MediaOperationConfigError naming the key and where it goes.
std::vector<orva_core::Translation> ROUTING_ERRORS(const RoutingService& service, RoutingStep step = RoutingStep::route,
                                                   const std::optional<std::string>& image_mime_type = std::nullopt);

// The guard table of the image's measuring and enlarging before it is routed: the image library's refusal
// (vips::VError) is MediaInputUnsupportedError for an image of a type the image converters do not take
// (`image_mime_type`, the caller's image's: SVG, HEIC, ...), as the routing step and a converter refuse it, and
// MediaInputInvalidError for anything else (bytes that are no image, an image cut short, an enlarged size beyond
// the pixel bound). The image library's error stays the cause; its text reaches no message.
std::vector<orva_core::Translation> RESIZE_ERRORS(const std::optional<std::string>& image_mime_type);

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::detail
