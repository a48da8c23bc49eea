// orva_multimodal/modality_converter/video_to_text/video_to_caption/_caption_error_handling.hpp: failures of
// a language-model request, or of building a captioner's preset, as errors of the taxonomy.
//   catch (...) { failure = std::current_exception(); }
//   if (failure) raise_caption_failure(failure, REQUEST_ERRORS(), REQUEST_DEBUG_CONTEXT());
//   auto e = invoker_request_error(invoker_error, VIDEO_CAPTION_SCOPE, REQUEST_DEBUG_CONTEXT());
// Invoker errors are matched by the names of their class and its bases, never by their text: no provider
// word, key or address reaches a message or debug_info. Each function returns the error (the caller raises
// it with the caught one as cause); none throws.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "orva_core/error_guard.hpp"
#include "orva_core/json.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/exceptions/base.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

// The wording of the errors of one language-model operation.
struct InvokerErrorScope {
  std::string task;                         // named by result and failure errors ("video caption")
  std::string component;                    // named by configuration errors; lower-cased it is the {operation}
  std::string media;                        // the input the model must accept ("video")
  std::string inputs;                       // what to reduce when the input limit is exceeded
  std::string provider = "language model";  // the kind of provider a failure names ("the <provider> provider")
  std::string output = "text output";       // what a reply without a usable answer lacks
  std::string credential = "LM provider credential";  // what a refused key is ("a valid <credential>")
  // What a refused request (ProviderInvalidArgsError) lacked ("Image routing requires <refused_request>.")
  // and what to check; empty: a language-model request's parameters and prompt variables.
  std::string refused_request;
  std::string refused_request_step;
  // What a time-out says: its reason ("the embedding service ran out of time") and next step. Without a
  // reason, the captioners' own media-processing time-out message.
  std::string timeout_reason;
  std::string timeout_next_step;
  bool operator==(const InvokerErrorScope&) const = default;
};

extern const InvokerErrorScope VIDEO_CAPTION_SCOPE;

// Closing sentences of the captioner's result errors.
inline constexpr std::string_view CHECK_FORMAT = "Check the model response format or choose another model.";
inline constexpr std::string_view RETRY = "Retry or choose another model.";

// The diagnostic contexts of a request and of building a preset (fresh copies).
orva_core::Json REQUEST_DEBUG_CONTEXT();
orva_core::Json PRESET_DEBUG_CONTEXT();

using ErrorPtr = std::unique_ptr<exceptions::MultimodalError>;

// An invoker error of one operation: a time-out (by name, or caused by a standard time-out) is
// MediaOperationTimeoutError, worded by the scope's time-out reason when it has one; a configuration class
// MediaOperationConfigError; a missing output MediaResultOperationError; anything else MediaOperationFailedError naming
// the class. `debug_info` is passed on as given.
ErrorPtr invoker_request_error(const orva_inference::BaseInvokerError& error, const InvokerErrorScope& scope,
                               const orva_core::Json& debug_info);
// A value, type or invoker error while the preset's parts were built.
exceptions::ComponentConfigError preset_error(const std::exception_ptr& error);

// The guard tables (orva_core/error_guard.hpp) of the captioner's request and of building its preset. Their
// rows read the class names of the caught error, never its text (no provider word reaches a message or
// debug_info); the caught error stays the cause. A request's rows: an invoker error by
// `invoker_request_error` (a reply that missed the response schema is the schema error), a time-out,
// a validation error (schema), anything else MediaOperationFailedError naming its class. The preset's:
// an invoker, value or type error as `preset_error`; anything else passes.
orva_core::TranslationTable REQUEST_ERRORS();
orva_core::TranslationTable PRESET_ERRORS();
// A failure of the captioner: a taxonomy error passes on with `context` added to its diagnostics (as does a
// cancellation, unchanged); anything else is translated by `table`.
[[noreturn]] void raise_caption_failure(const std::exception_ptr& failure, orva_core::TranslationTable table,
                                        const orva_core::Json& context);

namespace caption_error_detail {
// The simple names of the error's class and of every base (an invoker error's own list, the standard
// kinds of anything else).
std::set<std::string, std::less<>> _class_names(const std::exception_ptr& error);
// The filled (setting, action) of the first configuration row among `names`, if any.
std::optional<std::pair<std::string, std::string>> _invoker_config_guidance(
    const std::set<std::string, std::less<>>& names, const InvokerErrorScope& scope);
}  // namespace caption_error_detail

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
