// Private: how a failure of a transformer's router reaches its caller.
//   const auto table = detail::ROUTING_ERRORS(detail::routing_service(*router_));
//   selected_route = co_await orva_core::guard(table, route_of(router_, resized));
#pragma once

#include "orva_core/error_guard.hpp"

namespace orva_pipeline::router {
class BaseRouter;
}  // namespace orva_pipeline::router

namespace orva_multimodal::modality_transformer::image_modality_transformer::detail {

// What a router asks to label an image: an embedding service (the semantic router) or a model.
enum class RoutingService { embedding, model };
RoutingService routing_service(const orva_pipeline::router::BaseRouter& router);

// The guard table of the routing step: every failure of a router (its models, its store, its image
// preparation) becomes one error of the taxonomy, chosen by the caught error's class, never by its text;
// the caught error stays the cause. An invoker error is worded as any model request's
// (`invoker_request_error`: configuration, an answer of no use, or a failed request), its time-out as the
// `service` running out of time (MediaOperationTimeoutError); another time-out MediaOperationTimeoutError;
// the vector store's failure MediaOperationFailedError; an image the router's encoder refuses
// MediaInputInvalidError (one above its pixel bound naming the bound); anything else, another value error
// included, MediaUnexpectedOperationError.
orva_core::TranslationTable ROUTING_ERRORS(RoutingService service);

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::detail
