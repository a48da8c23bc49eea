/*
 * Builds the tables that turn failures of image routing and resizing into the library's media
 * errors. routing_service works out from the router's concrete type which kind of service it asks
 * and what messages call it. ROUTING_ERRORS passes that to routing_scope for the wording and keeps
 * the result in its handlers, while RESIZE_ERRORS shares the MIME check and the diagnostics but
 * handles just the image library's error. Without ORVA_WITH_PIPELINE, routing_service always
 * reports an unnamed model, and the routing table has no datastore or encoder entries.
 */
#include "routing_errors.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vips/vips8>

#include "../../utils/detail/mime.hpp"
#include "../../utils/detail/pixel_limit.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/_invoker_request_error.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_text.hpp"
#if ORVA_WITH_PIPELINE
#include "orva_datastore/vector_data_store.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/encoders.hpp"
#include "orva_pipeline/router/lm_based_router.hpp"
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

// The wording of a router's model requests; a time-out and a refused key name the service they concern, and
// a request the embedding service refuses the request it was.
InvokerErrorScope routing_scope(const RoutingService& service, RoutingStep step) {
  const bool embedding = service.kind == RoutingService::embedding;
  // For an embedding service named "TwelveLabs", provider becomes "TwelveLabs embedding" and
  // credential "embedding service credential (TwelveLabs refused the key it was given)". With no
  // name they are "embedding" and "embedding service credential". A model's provider stays
  // "routing model" whatever its name, which then shows in the credential alone.
  InvokerErrorScope scope{
      .task = kTask,
      .component = "Image routing",
      .media = "image",
      .inputs = "the image",
      .provider =
          embedding ? (service.provider.empty() ? "embedding" : service.provider + " embedding") : "routing model",
      .output = "usable embedding or label",
      .credential = embedding ? "embedding service credential" : "LM provider credential",
      .timeout_reason = embedding ? "the embedding service ran out of time" : "the routing model ran out of time",
      .timeout_next_step = embedding ? "Check that the embedding service is reachable, or give the router's "
                                       "embedding requests a longer time-out, then try again."
                                     : "Check that the routing model's provider is reachable, or give its "
                                       "requests a longer time-out, then try again."};
  if (!service.provider.empty()) scope.credential += " (" + service.provider + " refused the key it was given)";
  if (embedding && step == RoutingStep::prepare) {
    scope.refused_request =
        "an embedding service that takes its index requests: the embedding service refused the request that "
        "embeds the route utterances";
    // No image is involved while the index is prepared, so the advice keeps to the model ID and
    // the address.
    scope.refused_request_step = "Check the embedding model ID and the embedding service's address";
  } else if (embedding) {
    // This is the route step, the one other value of RoutingStep. A model router enters neither
    // branch and keeps the scope's initial values for these two fields.
    scope.refused_request =
        "an image the embedding service takes: the embedding service refused the request that embeds the image";
    scope.refused_request_step = "Check the image's format and size, and the embedding model ID";
  }
  return scope;
}

// The diagnostics of a failure before or in routing: where it happened and the caught error's class.
Json routing_info(const std::exception_ptr& caught, std::string_view stage = "route") {
  // The error is recorded by class name and not by message, so its text does not enter the
  // diagnostics. RESIZE_ERRORS replaces the default stage with "resize".
  return Json{{"operation", "modality_transformer.transform"},
              {"stage", std::string(stage)},
              {"component", "image router"},
              {"modality", "image"},
              {"error_type", orva_core::type_name(caught)}};
}

// The service behind a router's model as a message names it, from the provider of its model ID; empty for a
// provider no router here speaks to.
[[maybe_unused]] std::string service_of(const orva_inference::ModelId& id) {
  // Providers are matched by the whole string, so "openai" and "openai-chat-completions" are
  // separate entries. The second column is more than wording: ROUTING_ERRORS compares it with
  // "Google" to recognise a missing key, so changing that text here would switch the case off.
  static constexpr std::pair<std::string_view, std::string_view> kServices[] = {
      {"twelvelabs", "TwelveLabs"},
      {"google", "Google"},
      {"openai", "OpenAI"},
      {"openai-chat-completions", "the chat-completions endpoint"},
  };
  for (const auto& [provider, service] : kServices) {
    if (id.provider == provider) return std::string(service);
  }
  return {};
}

// Whether `error` is a plain value error (std::invalid_argument, not one of the library's own).
bool holds_value_error(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the class behind an exception_ptr is read. The pointer must not be null,
    // as rethrowing a null one is undefined; the caller tests e.cause() first. BaseError is caught
    // ahead of std::invalid_argument so that a library error deriving from both counts as the
    // library's own.
    std::rethrow_exception(error);
  } catch (const orva_core::BaseError&) {
    return false;
  } catch (const std::invalid_argument&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Whether the image converters take an image of this type (parameters after ';' and letter case aside).
bool is_converter_image_type(std::string_view mime_type) {
  const std::string base = utils::detail::mime_base(mime_type);
  const auto& supported = modality_converter::image_to_text::SUPPORTED_IMAGE_MIME_TYPES;
  // The comparison is exact once mime_base has run, so entries of the supported list must be
  // written in the form mime_base returns.
  return std::find(supported.begin(), supported.end(), base) != supported.end();
}

std::vector<std::string> converter_image_types() {
  const auto& supported = modality_converter::image_to_text::SUPPORTED_IMAGE_MIME_TYPES;
  return {supported.begin(), supported.end()};
}

// An image of a type no image converter takes, refused as a converter refuses it.
ex::MediaInputUnsupportedError unsupported_image_type(const std::string& mime_type, Json debug_info) {
  return ex::MediaInputUnsupportedError(ex::InputUnsupportedOptions{
      .mime_type = mime_type, .supported_mime_types = converter_image_types(), .debug_info = std::move(debug_info)});
}

}  // namespace

std::vector<orva_core::Translation> ROUTING_ERRORS(const RoutingService& service, RoutingStep step,
                                                   const std::optional<std::string>& image_mime_type) {
  // The handlers hold their own copies of the scope, the service and the MIME type, so the table
  // stays valid after the arguments are gone, as when a coroutine runs under it. Entries go from
  // narrow to broad and end with std::exception, the fallback; a new entry for a specific class
  // belongs above that one.
  return {
    orva_core::on<orva_inference::OperationUnsupportedError>(
        [scope = routing_scope(service, step), image_mime_type](
            const orva_inference::OperationUnsupportedError& e,
            const std::exception_ptr& caught) -> modality_converter::ErrorPtr {
          // The image is blamed only when its type is known and no converter takes it. With no
          // type given, or with a supported one, the refusal counts as the model's and gets the
          // general invoker wording.
          if (image_mime_type && !is_converter_image_type(*image_mime_type)) {
            return std::make_unique<ex::MediaInputUnsupportedError>(
                unsupported_image_type(*image_mime_type, routing_info(caught)));
          }
          return modality_converter::invoker_request_error(e, scope, routing_info(caught));
        }),
        orva_core::on<orva_inference::BaseInvokerError>(
            [scope = routing_scope(service, step), service](
                const orva_inference::BaseInvokerError& e,
                const std::exception_ptr& caught) -> modality_converter::ErrorPtr {
              // The Google invoker that found no key when it was made refuses every request before sending
              // it (a value error its runtime error holds): the key is what is missing, not a model setting.
              if (service.kind == RoutingService::model && service.provider == "Google" &&
                  e.has_class("InvokerRuntimeError") && e.cause() && holds_value_error(e.cause())) {
                // Reached only for a model service named "Google" whose InvokerRuntimeError has a
                // plain value error as its cause. An embedding service of the same name, or a
                // runtime error with another cause, falls through to the general wording below.
                return std::make_unique<ex::MediaOperationConfigError>(ex::ConfigErrorOptions{
                    .component = "Image routing",
                    .parameter = "Gemini API key for the routing model",
                    .next_step = "Pass the key as credentials in the router configuration's model_params, or set "
                                 "GOOGLE_API_KEY, then try again.",
                    .debug_info = routing_info(caught)});
              }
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
          // The bound comes from the encoder's own constant, so the message follows any change to
          // it. It is a separate constant from the kMaxImagePixels that RESIZE_ERRORS reports.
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
          // Only the class name of the caught error is passed on; the detail is fixed text, so a
          // router's own message is not shown as the explanation.
          return ex::MediaUnexpectedOperationError({.error_type = orva_core::type_name(caught),
                                                    .detail = "the router could not label the image",
                                                    .component = kTask,
                                                    .debug_info = routing_info(caught)});
        }),
  };
}

std::vector<orva_core::Translation> RESIZE_ERRORS(const std::optional<std::string>& image_mime_type) {
  return {orva_core::on<vips::VError>(
      [image_mime_type](const vips::VError&, const std::exception_ptr& caught) -> modality_converter::ErrorPtr {
        // Built once and moved by whichever branch returns; the first one returns before the
        // second could use it.
        Json info = routing_info(caught, "resize");
        // Unlike the routing table, this also asks for an "image/" type. A caller's
        // "application/pdf" is no image format at all, so it gets the message below that asks for
        // a readable image, as does an image with no type given or with a supported one.
        if (image_mime_type && utils::detail::mime_base(*image_mime_type).starts_with("image/") &&
            !is_converter_image_type(*image_mime_type)) {
          return std::make_unique<ex::MediaInputUnsupportedError>(
              unsupported_image_type(*image_mime_type, std::move(info)));
        }
        std::vector<std::string> sorted = converter_image_types();
        // Sorting a copy keeps the order in the message independent of the order in which the
        // converters list their types.
        std::sort(sorted.begin(), sorted.end());
        std::string types;
        // The separator is chosen before the append, while types is still empty for the first
        // entry, so two types a and b give "a, b" with no leading comma.
        for (const auto& type : sorted) types += (types.empty() ? "" : ", ") + type;
        return std::make_unique<ex::MediaInputInvalidError>(ex::InputInvalidOptions{
            .valid_input = "Provide a readable image of at most " + std::to_string(utils::detail::kMaxImagePixels) +
                           " pixels, of one of these media types: " + types + ".",
            .debug_info = std::move(info)});
      })};
}

RoutingService routing_service([[maybe_unused]] const orva_pipeline::router::BaseRouter& router) {
#if ORVA_WITH_PIPELINE
  if (const auto* semantic = dynamic_cast<const orva_pipeline::router::AurelioSemanticRouter*>(&router)) {
    const auto& encoder = semantic->options().encoder;
    // A missing encoder or invoker leaves only the name empty. The kind is still embedding, so the
    // wording stays that of an embedding service.
    return {RoutingService::embedding,
            encoder && encoder->em_invoker() ? service_of(encoder->em_invoker()->model_id()) : std::string()};
  }
  if (const auto* by_model = dynamic_cast<const orva_pipeline::router::LMBasedRouter*>(&router)) {
    return {RoutingService::model, by_model->invoker() ? service_of(by_model->invoker()->model_id()) : std::string()};
  }
#endif
  // Any other router is described as a model with no name, so messages speak of "the routing
  // model" and add no service to the credential.
  return {RoutingService::model, {}};
}

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::detail
