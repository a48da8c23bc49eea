/*
 * Captions an image by sending it, with the prompt's variables and any context items, through an
 * LM request processor. An instance is built from its parts, from keyword options or from a named
 * preset, and the base class then calls _get_captions between validating the options and
 * formatting the text. Failures while building from a preset and failures of the request are
 * caught whole and handed to a shared translation, which must throw, since neither place has a
 * result to go on with.
 */
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "../../converter_support.hpp"
#include "../provider_images.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/modality_converter/lm_request_failure.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption {

using exceptions::exception_debug_info;
using orva_core::Json;
using orva_core::Kwargs;
using orva_core::raise_from;

namespace {

Json request_context() {
  return detail::debug_context(detail::CONVERT, "provider_call", "image caption generation", "image", "bytes");
}

}  // namespace

const std::shared_ptr<BaseCaptionOutputFormatter>& LMBasedImageToCaption::DEFAULT_FORMATTER() {
  // A static of its own, so the default here is a different object from the base class's default,
  // though of the same type.
  static const std::shared_ptr<BaseCaptionOutputFormatter> formatter =
      std::make_shared<output_formatter::FreeTextCaptionOutputFormatter>();
  return formatter;
}

LMBasedImageToCaption::LMBasedImageToCaption(
    std::shared_ptr<const orva_inference::LMRequestProcessor> lm_request_processor,
    std::shared_ptr<BaseCaptionOutputFormatter> formatter)
    : BaseImageToCaption(std::move(formatter)), lm_request_processor(std::move(lm_request_processor)) {}

// Reads the two constructor parameters by name. finish() closes the reading and so must follow the
// last read; a formatter that comes back null is replaced by the default.
std::shared_ptr<LMBasedImageToCaption> LMBasedImageToCaption::from_kwargs(const Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, parameters(), kwargs);
  auto processor = r.object<orva_inference::LMRequestProcessor>("lm_request_processor", "LMRequestProcessor");
  auto formatter = r.object<BaseCaptionOutputFormatter>("formatter");
  r.finish();
  return std::make_shared<LMBasedImageToCaption>(std::move(processor),
                                                 formatter ? std::move(formatter) : DEFAULT_FORMATTER());
}

std::shared_ptr<LMBasedImageToCaption> LMBasedImageToCaption::from_preset(std::optional<std::string> preset_name,
                                                                          Kwargs* lm_invoker_kwargs,
                                                                          Kwargs* prompt_builder_kwargs,
                                                                          const Kwargs& further) {
  // Null and empty names both select the preset called "default".
  const std::string name = preset_name && !preset_name->empty() ? *preset_name : "default";
  const auto preset = try_from_string<ImageCaptionPreset>(name);
  // An unknown name is refused before anything is built. The supported names are taken from the
  // enum's own members, so a new preset appears in the message without a change here.
  if (!preset) {
    std::vector<std::string_view> values;
    for (const auto& entry : members<ImageCaptionPreset>()) values.push_back(entry.value);
    const std::string names = detail::join_names(values);
    const std::invalid_argument cause("'" + name + "' is not a valid ImageCaptionPreset");
    raise_from(exceptions::ComponentConfigError(
                   {.component = "Image caption preset",
                    .parameter = "preset_name",
                    .next_step = "Choose a supported preset: " + names + ".",
                    .debug_info = exception_debug_info(
                        cause, detail::debug_context(detail::FROM_PRESET, "configure", "", "image", "unknown"))}),
               std::make_exception_ptr(cause));
  }
  const Json build_context =
      detail::debug_context(detail::FROM_PRESET, "configure", "image caption preset", "image", "unknown");
  std::exception_ptr failure;
  try {
    // The parts are built before the further options are looked at, so when both are bad the
    // failure of the preset is the one reported.
    auto parts = get_preset_image_to_caption(*preset, lm_invoker_kwargs, prompt_builder_kwargs);
    // The constructor's only other parameter is the formatter, which the preset fixes.
    for (const auto& key : further.keys()) {
      // The first key ends the call, so one option is named even when several were passed. The
      // error is thrown inside the try and goes through the same translation as a failed build.
      throw orva_core::TypeError(key == "formatter"
                                     ? "LMBasedImageToCaption() got multiple values for keyword argument 'formatter'"
                                     : "LMBasedImageToCaption() got an unexpected keyword argument '" + key + "'");
    }
    return from_lm_components(std::move(parts.prompt_builder), std::move(parts.lm_invoker), std::move(parts.formatter));
  } catch (...) {
    failure = std::current_exception();
  }
  // Only whether an api_key was passed is handed on, never its value. No return follows, so this
  // call has to throw.
  raise_preset_build_failure(failure,
                             {.component = "Image caption preset",
                              .context = build_context,
                              .api_key_given = lm_invoker_kwargs != nullptr && lm_invoker_kwargs->contains("api_key")});
}

// Takes the Caption by value and empties its context list into the request. The prompt variables
// must therefore be made first, since they may include a dump of that same context.
orva_core::Task<std::string> LMBasedImageToCaption::_get_captions(SharedBytes image_binary,
                                                                  std::optional<std::string> filename,
                                                                  Caption caption_data, Kwargs kwargs) {
  Json variables = detail::caption_prompt_variables(
      *lm_request_processor->prompt_builder(),
      filename && !filename->empty() ? *filename : std::string(ImageToTextConstants::NO_IMAGE_FILENAME), caption_data);

  // The main image first, then the context items (attachments, or texts) in their order.
  std::vector<orva_inference::MessageContent> attachments;
  // Room for the image and all context items: with two items the list is reserved for three and
  // does not reallocate while it is filled.
  attachments.reserve(1 + caption_data.multimodal_context.size());
  attachments.emplace_back(orva_inference::Attachment::from_bytes(std::move(image_binary)));
  for (auto& item : caption_data.multimodal_context) {
    // The item may hold any of its alternatives; the generic lambda moves whichever is there into
    // a message content, keeping the order.
    std::visit([&](auto& value) { attachments.emplace_back(std::move(value)); }, item);
  }
  // The invoker is passed along because the preparation depends on it. This stands before the try
  // below, so a failure here is not reported as a failed request.
  attachments = co_await images_for_provider(std::move(attachments), lm_request_processor->lm_invoker());
  auto event_emitter = kwargs.object<orva_inference::EventEmitter>("event_emitter");

  // Named by a failed request's error when the request itself ends on a missing variable.
  std::vector<std::string> missing =
      detail::missing_prompt_variables(*lm_request_processor->prompt_builder(), variables);
  std::optional<orva_inference::LMOutput> output;
  std::exception_ptr failure;
  try {
    // The variables are moved away here, which is why the missing names are worked out above.
    // Missing names do not stop the call by themselves; they only add detail if it fails.
    output = co_await lm_request_processor->process(std::move(variables), std::move(attachments), event_emitter);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every failure of the request comes here, a cancellation included. The call must not return,
  // because output is empty in that case and is dereferenced next.
  if (failure) {
    raise_lm_request_failure(
        failure, {.task = "image caption generation",
                  .context = request_context(),
                  .missing_prompt_keys = std::move(missing),
                  .missing_keys_next_step =
                      "Provide values for the listed variables in Caption or the prompt builder's defaults, then "
                      "retry."});
  }

  std::string text = std::move(output->text);
  // A blank reply is refused here, before the formatter sees it, so the error points at the prompt
  // and model and not at the formatter's settings. A usable reply is returned as it came,
  // untrimmed.
  if (orva_core::is_blank(text)) {
    const std::invalid_argument cause("The LM response contained no caption text.");
    raise_from(exceptions::MediaResultOperationError(
                   {.task = "image caption generation",
                    .next_step = "The LM returned no caption text. Check the caption prompt and confirm that the "
                                 "selected model returns text for image input, then retry.",
                    .debug_info = exception_debug_info(
                        cause, detail::debug_context(detail::CONVERT, "result", "image caption generation", "image",
                                                     "bytes"))}),
               std::make_exception_ptr(cause));
  }
  co_return text;
}

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption
