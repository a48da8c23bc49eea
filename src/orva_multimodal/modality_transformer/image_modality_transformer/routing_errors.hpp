// Private: how a failure of a transformer's router reaches its caller.
//   selected_route = co_await orva_core::guard(detail::ROUTING_ERRORS(), route_of(router_, resized));
#pragma once

#include "orva_core/error_guard.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer::detail {

// The guard table of the routing step: every failure of a router (its models, its store, its image
// preparation) becomes one error of the taxonomy, chosen by the caught error's class, never by its text;
// the caught error stays the cause. An invoker error is worded as any model request's
// (`invoker_request_error`: time-out, configuration, an answer of no use, or a failed request); a
// time-out MediaOperationTimeoutError; the vector store's failure MediaOperationFailedError; an image the
// router refuses MediaInputInvalidError; anything else MediaUnexpectedOperationError.
orva_core::TranslationTable ROUTING_ERRORS();

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::detail
