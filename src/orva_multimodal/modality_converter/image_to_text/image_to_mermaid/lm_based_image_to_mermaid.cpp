/*
 * Has a language model turn image bytes into Mermaid text through an LMRequestProcessor. An
 * instance comes either from a ready processor in the kwargs or from a preset that builds one. A
 * conversion reduces the record to the variables the prompt knows, prepares the image for the
 * provider, sends the request and rejects a blank reply; other replies are returned unchanged,
 * code fence included. Build and request failures are captured first and translated outside the
 * catch block, while a cancelled request passes through as it is.
 */
#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid/lm_based_image_to_mermaid.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "../../converter_support.hpp"
#include "../provider_images.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/modality_converter/lm_request_failure.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid {

using orva_core::Json;
using orva_core::Kwargs;

namespace {

constexpr std::string_view kTask = "image mermaid generation";

// The default stage marks a failure of the model call itself; the blank-reply check passes
// "result", so debug output can tell a failed request from an empty answer.
Json request_context(std::string_view stage = "provider_call") {
  return detail::debug_context(detail::CONVERT, stage, kTask, "image", "bytes");
}

}  // namespace

std::shared_ptr<LMBasedImageToMermaid> LMBasedImageToMermaid::from_kwargs(const Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, parameters(), kwargs);
  auto processor = r.object<orva_inference::LMRequestProcessor>("lm_request_processor", "LMRequestProcessor");
  r.finish();
  return std::make_shared<LMBasedImageToMermaid>(std::move(processor));
}

std::shared_ptr<LMBasedImageToMermaid> LMBasedImageToMermaid::from_preset(std::optional<std::string> preset_name,
                                                                          Kwargs* lm_invoker_kwargs,
                                                                          Kwargs* prompt_builder_kwargs,
                                                                          const Kwargs& further) {
  const std::string name = preset_name && !preset_name->empty() ? *preset_name : "default";
  // This check stands outside the try below, so its config error reaches the caller directly and
  // is not reworked by raise_preset_build_failure. An empty name has already become "default";
  // "foo" is rejected here.
  if (name != "default") {
    const std::invalid_argument cause("'" + name + "' is not a valid image mermaid preset");
    orva_core::raise_from(
        exceptions::ComponentConfigError(
            {.component = "Image mermaid preset",
             .parameter = "preset_name",
             .next_step = "Choose a supported preset: default.",
             .debug_info = exceptions::exception_debug_info(
                 cause, detail::debug_context(detail::FROM_PRESET, "configure", "", "image", "unknown"))}),
        std::make_exception_ptr(cause));
  }
  std::exception_ptr failure;
  try {
    // The preset is built before further is looked at, so a build failure is reported ahead of a
    // stray keyword. The loop throws on the first key it meets, and that TypeError also goes
    // through the handler below.
    auto [lm_invoker, prompt_builder] = get_preset_image_to_mermaid(name, lm_invoker_kwargs, prompt_builder_kwargs);
    // The constructor's only parameter is the request processor, which the preset makes.
    for (const auto& key : further.keys()) {
      throw orva_core::TypeError(key == "lm_request_processor"
                                     ? "LMBasedImageToMermaid() got multiple values for keyword argument "
                                       "'lm_request_processor'"
                                     : "LMBasedImageToMermaid() got an unexpected keyword argument '" + key + "'");
    }
    return from_lm_components(std::move(prompt_builder), std::move(lm_invoker));
  } catch (...) {
    failure = std::current_exception();
  }
  // Only whether an api_key was given is passed on, not its value. This call has to throw, since
  // no converter exists to return at this point.
  raise_preset_build_failure(
      failure,
      {.component = "Image mermaid preset",
       .context = detail::debug_context(detail::FROM_PRESET, "configure", "image mermaid preset", "image", "unknown"),
       .api_key_given = lm_invoker_kwargs != nullptr && lm_invoker_kwargs->contains("api_key")});
}

orva_core::Task<std::string> LMBasedImageToMermaid::_get_mermaid(SharedBytes image_binary, Mermaid mermaid_data,
                                                                 Kwargs kwargs) {
  const auto& key_set = lm_request_processor->prompt_builder()->prompt_key_set();
  Json variables = Json::object();
  Json dumped = mermaid_data.model_dump();
  for (auto& [key, value] : dumped.items()) {
    // Record fields without a matching prompt key are dropped, so the processor receives only
    // variables the prompt can use. The rest of the record still reaches the caller as result
    // metadata.
    if (key_set.contains(key)) variables[key] = std::move(value);
  }
  std::vector<orva_inference::MessageContent> contents;
  contents.emplace_back(orva_inference::Attachment::from_bytes(std::move(image_binary)));
  // Stands outside the try, so an error while preparing the image is not reported as a failed
  // model request.
  contents = co_await images_for_provider(std::move(contents), lm_request_processor->lm_invoker());
  auto event_emitter = kwargs.object<orva_inference::EventEmitter>("event_emitter");

  std::optional<orva_inference::LMOutput> output;
  std::exception_ptr failure;
  try {
    output = co_await lm_request_processor->process(std::move(variables), std::move(contents), event_emitter);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation is not a provider error: logging or wrapping it would hide it from code that
    // waits for the task to stop.
    if (orva_core::is_cancellation(failure)) std::rethrow_exception(failure);
    // The error's type and its redacted text only: a provider's text can echo keys or addresses.
    _logger()->error("Failed to generate mermaid syntax. error_type=%s, error=%s", orva_core::type_name(failure),
                     utils::redact_text(
                         exceptions::safe_exception_diagnostics(failure)["original_message"].get<std::string>(), 500));
    // Has to throw, because output is still empty on this path and is dereferenced below.
    raise_lm_request_failure(failure, {.task = kTask, .context = request_context()});
  }

  // The "Unsupported" answer that the preset prompt asks for is not blank, so it comes back as an
  // ordinary result and not as an error.
  if (orva_core::is_blank(output->text)) {
    const std::invalid_argument cause("The LM response contained no mermaid text.");
    orva_core::raise_from(
        exceptions::MediaResultOperationError(
            {.task = std::string(kTask),
             .next_step = "The LM returned no text. Check that the selected model supports image input and returns "
                          "a text response, then retry.",
             .debug_info = exceptions::exception_debug_info(cause, request_context("result"))}),
        std::make_exception_ptr(cause));
  }
  co_return std::move(output->text);
}

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid
