/*
 * Turns failures of video captioning into the library's own errors, with one translation table for
 * a model request and one for building a captioner from a preset. The rows build their errors
 * through the helpers here, which attach debug details for the stage that failed.
 * raise_caption_failure is where a table is applied: an error that is already an
 * orva_core::BaseError keeps its type and only gains context, while anything else goes through the
 * table it is given.
 */
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/_caption_error_handling.hpp"

#include "../../converter_support.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

using orva_core::Json;
using namespace invoker_error_detail;

// Shared by the request rows and the preset guidance, so a change of wording here reaches both
// kinds of error.
const InvokerErrorScope VIDEO_CAPTION_SCOPE{.task = "video caption",
                                            .component = "Video captioning",
                                            .media = "video",
                                            .inputs = "the prompt, the video, or the multimodal context"};

// Built anew on each call, so request_info can add its own key without touching the details of
// another error.
Json REQUEST_DEBUG_CONTEXT() {
  return detail::debug_context(detail::CONVERT, "provider_call", "video caption generation", "video", "attachment");
}

Json PRESET_DEBUG_CONTEXT() {
  return detail::debug_context(detail::FROM_PRESET, "configure", "video caption preset", "video", "unknown");
}

namespace {

// The simple class name of a caught exception.
std::string simple_name(const std::exception_ptr& error) {
  return orva_core::type_name(error);
}

// The diagnostics of a translated request failure: the request's context and the caught error's class.
Json request_info(const std::exception_ptr& caught) {
  Json debug_info = REQUEST_DEBUG_CONTEXT();
  debug_info["error_type"] = simple_name(caught);
  return debug_info;
}

// Two paths end here: a validation error caught directly, and one found as the cause of an
// InvokerRuntimeError. Both therefore give the same advice.
exceptions::MediaResultOperationError schema_mismatch(Json debug_info) {
  return exceptions::MediaResultOperationError(
      {.task = "video caption",
       .next_step = "The model response does not match the expected schema. " + std::string(CHECK_FORMAT),
       .debug_info = std::move(debug_info)});
}

}  // namespace

orva_core::TranslationTable REQUEST_ERRORS() {
  // Static, so the rows outlive any table that refers to them.
  static const orva_core::Translation rows[] = {
      orva_core::on<orva_inference::BaseInvokerError>(
          [](const orva_inference::BaseInvokerError& e, const std::exception_ptr& caught) -> ErrorPtr {
            // A reply that does not fit the response schema reaches us as the invoker's runtime error caused by
            // the record's validation error: an invalid answer, asked for again.
            if (e.has_class("InvokerRuntimeError") && e.cause() && _holds<orva_core::ValidationError>(e.cause())) {
              // This row can yield two different error types, hence the ErrorPtr return type and
              // the explicit allocation; the other rows return their error by value.
              return std::make_unique<exceptions::MediaResultOperationError>(schema_mismatch(request_info(caught)));
            }
            return invoker_request_error(e, VIDEO_CAPTION_SCOPE, request_info(caught));
          }),
      orva_core::on<orva_core::TimeoutError>([](const orva_core::TimeoutError&, const std::exception_ptr& caught) {
        return _media_timeout_error(request_info(caught));
      }),
      orva_core::on<orva_core::ValidationError>(
          [](const orva_core::ValidationError&, const std::exception_ptr& caught) {
            return schema_mismatch(request_info(caught));
          }),
      orva_core::on<std::exception>([](const std::exception&, const std::exception_ptr& caught) {
        // Matches any standard exception. The reason carries only the class name of the caught
        // error, not its message.
        return exceptions::MediaOperationFailedError(
            {.task = "video caption",
             .reason = "the language model request raised " + simple_name(caught),
             .next_step = "Check the request processor and model configuration, then try again.",
             .debug_info = request_info(caught)});
      }),
  };
  return rows;
}

orva_core::TranslationTable PRESET_ERRORS() {
  // Must come before rows, whose initialiser copies its entries by index. If the number of entries
  // changes, the list below has to change with it.
  static const auto settings = orva_core::on_type_or_value_error(
      [](const std::exception&, const std::exception_ptr& caught) { return preset_error(caught); });
  static const orva_core::Translation rows[] = {
      orva_core::on<orva_inference::BaseInvokerError>(
          [](const orva_inference::BaseInvokerError&, const std::exception_ptr& caught) {
            return preset_error(caught);
          }),
      settings[0],
      settings[1],
      settings[2],
  };
  return rows;
}

// The failure must not be null, since rethrowing a null exception_ptr is undefined.
void raise_caption_failure(const std::exception_ptr& failure, orva_core::TranslationTable table, const Json& context) {
  try {
    std::rethrow_exception(failure);
  } catch (orva_core::BaseError& e) {
    // Adding context is best effort: an exception thrown while doing so is swallowed, so it cannot
    // replace the failure being reported.
    try {
      exceptions::add_multimodal_debug_context(e, context);
    } catch (...) {
    }
    // The inner handler has finished by now, so this rethrows the BaseError itself, with its type
    // kept and the table never consulted.
    throw;
  } catch (...) {
  }
  // Reached only by failures that are not a BaseError, after the empty handler above has let them
  // go.
  orva_core::translate_caught(failure, table);
}

exceptions::ComponentConfigError preset_error(const std::exception_ptr& error) {
  auto guidance = _invoker_config_guidance(_class_names(error), VIDEO_CAPTION_SCOPE);
  if (!guidance) {
    // The second text has no full stop because the next step is appended to it, giving "Check the
    // model ID, provider settings, and prompt builder options, then create the captioner again."
    guidance = std::pair<std::string, std::string>{"LM invoker configuration",
                                                   "Check the model ID, provider settings, and prompt builder options"};
  }
  // The caught error's sanitised text names the option at fault (a validation error by its issues' fields).
  return exceptions::ComponentConfigError(
      {.component = "Video caption preset",
       .parameter = std::move(guidance->first),
       .next_step = guidance->second + ", then create the captioner again.",
       .debug_info = exceptions::exception_debug_info(error, PRESET_DEBUG_CONTEXT())});
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
