#include "routing_errors.hpp"

#include <stdexcept>
#include <string>

#include "orva_core/exceptions.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/_caption_error_handling.hpp"
#if ORVA_WITH_PIPELINE
#include "orva_datastore/vector_data_store.hpp"
#endif

namespace orva_multimodal::modality_transformer::image_modality_transformer::detail {

namespace {

using orva_core::Json;
namespace ex = exceptions;

constexpr const char* kTask = "image routing";

const modality_converter::video_to_text::video_to_caption::InvokerErrorScope& routing_scope() {
  static const modality_converter::video_to_text::video_to_caption::InvokerErrorScope scope{
      .task = kTask,
      .component = "Image routing",
      .media = "image",
      .inputs = "the image",
      .provider = "routing model",
      .output = "usable embedding or label"};
  return scope;
}

// The diagnostics of a routing failure: where it happened and the caught error's class.
Json routing_info(const std::exception_ptr& caught) {
  return Json{{"operation", "modality_transformer.transform"},
              {"stage", "route"},
              {"component", "image router"},
              {"modality", "image"},
              {"error_type", orva_core::type_name(caught)}};
}

}  // namespace

orva_core::TranslationTable ROUTING_ERRORS() {
  static const orva_core::Translation rows[] = {
    orva_core::on<orva_inference::BaseInvokerError>(
        [](const orva_inference::BaseInvokerError& e, const std::exception_ptr& caught) {
          return modality_converter::video_to_text::video_to_caption::invoker_request_error(e, routing_scope(),
                                                                                            routing_info(caught));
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
#endif
    orva_core::on<std::invalid_argument>([](const std::invalid_argument&, const std::exception_ptr& caught) {
      return ex::MediaInputInvalidError(
          {.valid_input = "Provide an image the router can decode, of at most 89,478,485 pixels.",
           .debug_info = routing_info(caught)});
    }),
    orva_core::on<std::exception>([](const std::exception&, const std::exception_ptr& caught) {
      return ex::MediaUnexpectedOperationError({.error_type = orva_core::type_name(caught),
                                                .detail = "the router could not label the image",
                                                .component = kTask,
                                                .debug_info = routing_info(caught)});
    }),
  };
  return rows;
}

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::detail
