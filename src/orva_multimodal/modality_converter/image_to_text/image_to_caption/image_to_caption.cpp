/*
 * Turns an image into a caption result in a fixed order: the location is read from the image's
 * metadata, merged with the call's options into a validated Caption, handed to the subclass hook
 * _get_captions for the raw text, and passed through the formatter. The Caption is needed twice,
 * first as the hook's input and at the end as the options recorded in the result, so it must
 * outlive the hook call. Failures of the metadata read, of the options and of the formatter's
 * output are each translated into a media-family error that keeps its cause.
 */
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/image_to_caption.hpp"

#include <set>
#include <utility>

#include "../../../utils/detail/image_damage.hpp"
#include "../../../utils/detail/mime.hpp"
#include "../../converter_support.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/utils/image_metadata_utils.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption {

using exceptions::exception_debug_info;
using orva_core::Json;
using orva_core::Kwargs;
using orva_core::raise_from;

namespace {

// The location of the image, or a media-family error when its EXIF block cannot be read.
orva_core::Task<Json> read_location(SharedBytes image) {
  // Holds the failure past the handler, so that the block below can sort it by type and still pass
  // the same exception on as the cause.
  std::exception_ptr failure;
  try {
    // The lambda captures its own SharedBytes, so the span is taken from an object that lives as
    // long as the work does.
    co_return co_await orva_core::asyncify([image] { return utils::get_image_metadata(image.span()); });
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Rethrown only to sort it: a BaseError already has its final form and passes unchanged, a
    // cancellation does too, and other standard exceptions become MediaInputInvalidError.
    std::rethrow_exception(failure);
  } catch (const orva_core::BaseError&) {
    throw;
  } catch (const std::exception& e) {
    // This must come before the translation, or a cancelled call would be reported as a bad image.
    if (orva_core::is_cancellation(failure)) throw;
    // A reader that stops on a damaged container is no fault of the EXIF block: the damage is named instead.
    const auto damage = utils::detail::describe_image_damage(image.span());
    raise_from(exceptions::MediaInputInvalidError(
                   {.valid_input = damage ? "Provide an intact image: " + *damage + "."
                                          : "Provide an image whose EXIF metadata is readable, or pass "
                                            "use_metadata=False to skip the location.",
                    .debug_info = exception_debug_info(
                        e, detail::debug_context(detail::CONVERT, "decode", "image metadata", "image", "bytes"))}),
               failure);
  }
}

// Translates the two failures the caption options can end in. Both become
// MediaOperationConfigError with the original as cause; a failure of another type would leave the
// rethrow below as it is.
[[noreturn]] void raise_caption_options_error(const std::exception_ptr& failure) {
  const Json context = detail::debug_context(detail::CONVERT, "configure", "", "image", "bytes");
  try {
    std::rethrow_exception(failure);
  } catch (const orva_core::ValidationError& e) {
    // A set, so a field with several issues is named once and the names come out in a stable
    // order.
    std::set<std::string> paths;
    for (const auto& issue : e.errors()) {
      std::string path;
      for (const auto& part : issue.loc) {
        if (!path.empty()) path += '.';
        // Text parts are used bare and others as JSON, so a location of "multimodal_context" and 2
        // reads "multimodal_context.2".
        path += part.is_string() ? part.get<std::string>() : orva_core::dump_json(part);
      }
      if (!path.empty()) paths.insert(std::move(path));
    }
    std::string joined = detail::join_names(paths);
    // Issues without a location leave no path, and the message then needs a general phrase in
    // place of the field names.
    if (joined.empty()) joined = "caption options";
    raise_from(exceptions::MediaOperationConfigError(
                   {.component = "Image caption generation",
                    .parameter = "valid value(s) for " + joined,
                    .next_step = "Correct the listed Caption fields using their declared types, then retry the caption "
                                 "request.",
                    .debug_info = exception_debug_info(e, context)}),
               failure);
  } catch (const orva_core::TypeError& e) {
    // A TypeError carries no field locations here, so its message text decides which advice is
    // given. Rewording that message where it is thrown changes the branch taken.
    const bool context_items = std::string_view(e.what()).find("multimodal_context") != std::string_view::npos;
    raise_from(exceptions::MediaOperationConfigError(
                   {.component = "Image caption generation",
                    .parameter = context_items ? "valid multimodal_context items" : "valid caption options",
                    .next_step = context_items
                                     ? "Pass multimodal_context as a list of Attachment, bytes, or supported source "
                                       "strings."
                                     : "Check the Caption option types and pass values supported by the Caption model.",
                    .debug_info = exception_debug_info(e, context)}),
               failure);
  }
}

}  // namespace

const std::shared_ptr<BaseCaptionOutputFormatter>& BaseImageToCaption::DEFAULT_FORMATTER() {
  // A function-local static: built once, on the first call, even with several threads, and shared
  // by every converter that takes the default.
  static const std::shared_ptr<BaseCaptionOutputFormatter> formatter =
      std::make_shared<output_formatter::FreeTextCaptionOutputFormatter>();
  return formatter;
}

orva_core::Task<TextResult> BaseImageToCaption::_convert(SharedBytes image_binary, std::optional<std::string> filename,
                                                         Kwargs kwargs) {
  // An absent option counts as true. With a false one the image is not read for its location and
  // the metadata stays an empty object.
  const auto* use_metadata = kwargs.find("use_metadata");
  Json metadata = Json::object();
  if (use_metadata == nullptr || detail::is_truthy(*use_metadata)) metadata = co_await read_location(image_binary);

  std::optional<Caption> caption_data;
  std::exception_ptr failure;
  try {
    // The name is taken by the metadata set just below. As this is thrown inside the try, the
    // caller sees the translated configuration error and not the bare TypeError.
    if (kwargs.contains("media_metadata")) {
      throw orva_core::TypeError("Caption() got multiple values for keyword argument 'media_metadata'");
    }
    Kwargs options;
    options.set("media_metadata", std::move(metadata));
    // The options are copied, not moved, because kwargs is used again for the hook and for
    // formatter_kwargs.
    for (const auto& [key, value] : kwargs.items()) options.set_value(key, value);
    caption_data = co_await Caption::model_validate_async(std::move(options));
  } catch (const orva_core::ValidationError&) {
    failure = std::current_exception();
  } catch (const orva_core::TypeError&) {
    failure = std::current_exception();
  }
  // Raises from outside the handlers, and does not return, so caption_data holds a value from here
  // on.
  if (failure) raise_caption_options_error(failure);

  // Unlike the check on media_metadata, this one stands outside the try, so its TypeError reaches
  // the caller untranslated.
  if (kwargs.contains("caption_data")) {
    throw orva_core::TypeError("_get_captions() got multiple values for keyword argument 'caption_data'");
  }
  // The Caption is passed as a copy: the hook may move from its own, while this one is merged into
  // the result below.
  std::string result = co_await _get_captions(std::move(image_binary), std::move(filename), *caption_data, kwargs);

  Kwargs formatter_kwargs;
  if (const auto* fk = kwargs.find("formatter_kwargs")) {
    // Absent means no options; a value that is present must be a JSON object, so null, a list or a
    // native object is refused.
    const auto* j = std::get_if<Json>(fk);
    if (j == nullptr || !j->is_object()) {
      throw orva_core::TypeError("formatter_kwargs must be a mapping of formatter options");
    }
    formatter_kwargs = Kwargs::from_json(*j);
  }
  // A copy of the pointer, so the formatter in use stays alive through the call even if the member
  // is replaced.
  const auto current_formatter = formatter;
  TextResult formatter_result = current_formatter->format(result, formatter_kwargs);

  auto* caption_result = std::get_if<schema::CaptionResult>(&formatter_result.metadata);
  const bool usable = !orva_core::is_blank(formatter_result.result);
  if (!usable || caption_result == nullptr) {
    const std::invalid_argument cause(usable ? "The caption formatter returned no CaptionResult metadata."
                                             : "The caption formatter produced no usable caption text from the LM "
                                               "response.");
    raise_from(exceptions::MediaResultOperationError(
                   {.task = "image caption formatting",
                    .next_step = "The formatter produced no usable caption text. Check the LM response for non-empty "
                                 "captions and verify the formatter's caption field settings.",
                    .debug_info = exception_debug_info(
                        cause, detail::debug_context(detail::CONVERT, "result", "image caption formatter", "image",
                                                     "string"))}),
               std::make_exception_ptr(cause));
  }
  // The call's options replace the formatter's defaults; the captions stay the formatter's and the
  // context items never enter a result.
  schema::CaptionResult merged = std::move(*caption_result);
  // The formatter's context is set aside first, because the assignment through the Caption base
  // overwrites that field with the call's items. That assignment leaves what CaptionResult adds to
  // Caption, the captions among it, untouched.
  auto context = std::move(merged.multimodal_context);
  static_cast<Caption&>(merged) = std::move(*caption_data);
  merged.multimodal_context = std::move(context);
  formatter_result.metadata = std::move(merged);
  co_return formatter_result;
}

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption
