#include "routing_errors.hpp"

#include <string>

#include "orva_core/exceptions.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/_invoker_request_error.hpp"
#if ORVA_WITH_PIPELINE
#include "orva_datastore/vector_data_store.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/encoders.hpp"
#endif

namespace orva_multimodal::modality_transformer::image_modality_transformer::detail {

namespace {

using orva_core::Json;
namespace ex = exceptions;
#if ORVA_WITH_PIPELINE
namespace semantic = orva_pipeline::router::aurelio_semantic_router;
#endif

constexpr const char* kTask = "image routing";

using modality_converter::InvokerErrorScope;

// The wording of a router's model requests; a time-out and a refused key name the service they concern.
InvokerErrorScope routing_scope(RoutingService service) {
  const bool embedding = service == RoutingService::embedding;
  return {.task = kTask,
          .component = "Image routing",
          .media = "image",
          .inputs = "the image",
          .provider = "routing model",
          .output = "usable embedding or label",
          .credential = embedding ? "embedding service credential" : "LM provider credential",
          .timeout_reason = embedding ? "the embedding service ran out of time" : "the routing model ran out of time",
          .timeout_next_step = embedding ? "Check that the embedding service is reachable, or give the router's "
                                           "embedding requests a longer time-out, then try again."
                                         : "Check that the routing model's provider is reachable, or give its "
                                           "requests a longer time-out, then try again."};
}

// The diagnostics of a routing failure: where it happened and the caught error's class.
Json routing_info(const std::exception_ptr& caught) {
  return Json{{"operation", "modality_transformer.transform"},
              {"stage", "route"},
              {"component", "image router"},
              {"modality", "image"},
              {"error_type", orva_core::type_name(caught)}};
}

// The rows of one service's routing step.
template <RoutingService Service>
orva_core::TranslationTable routing_rows() {
  static const InvokerErrorScope scope = routing_scope(Service);
  static const orva_core::Translation rows[] = {
    orva_core::on<orva_inference::BaseInvokerError>(
        [](const orva_inference::BaseInvokerError& e, const std::exception_ptr& caught) {
          return modality_converter::invoker_request_error(e, scope, routing_info(caught));
        }),
    orva_core::on<orva_core::TimeoutError>([](const orva_core::TimeoutError&, const std::exception_ptr& caught) {
      return ex::MediaOperationTimeoutError(
          {.task = kTask,
           .reason = "the router did not answer in time",
           .next_step = "Check that the routing model and its store are reachable, then try again.",
           .debug_info = routing_info(caught)});
    }),
#if ORVA_WITH_PIPELINE
    orva_core::on<orva_datastore::DataStoreError>(
        [](const orva_datastore::DataStoreError&, const std::exception_ptr& caught) {
          return ex::MediaOperationFailedError(
              {.task = kTask,
               .reason = "the router's vector store raised DataStoreError",
               .next_step = "Check the Elasticsearch address, index and credentials, then try again.",
               .debug_info = routing_info(caught)});
        }),
    // An image the encoder refuses; any other value error is the router's own, an unexpected one.
    orva_core::on<semantic::ImageTooLargeError>([](const auto&, const std::exception_ptr& caught) {
      return ex::MediaInputInvalidError(
          {.valid_input =
               "Provide an image of at most " + std::to_string(semantic::MAX_EMBEDDING_IMAGE_PIXELS) + " pixels.",
           .debug_info = routing_info(caught)});
    }),
    orva_core::on<semantic::EmbeddingImageError>([](const auto&, const std::exception_ptr& caught) {
      return ex::MediaInputInvalidError({.valid_input = "Provide an image the router's embedding service can take.",
                                         .debug_info = routing_info(caught)});
    }),
#endif
    orva_core::on<std::exception>([](const std::exception&, const std::exception_ptr& caught) {
      return ex::MediaUnexpectedOperationError({.error_type = orva_core::type_name(caught),
                                                .detail = "the router could not label the image",
                                                .component = kTask,
                                                .debug_info = routing_info(caught)});
    }),
  };
  return rows;
}

}  // namespace

RoutingService routing_service([[maybe_unused]] const orva_pipeline::router::BaseRouter& router) {
#if ORVA_WITH_PIPELINE
  if (dynamic_cast<const orva_pipeline::router::AurelioSemanticRouter*>(&router) != nullptr) {
    return RoutingService::embedding;
  }
#endif
  return RoutingService::model;
}

orva_core::TranslationTable ROUTING_ERRORS(RoutingService service) {
  return service == RoutingService::embedding ? routing_rows<RoutingService::embedding>()
                                              : routing_rows<RoutingService::model>();
}

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::detail
