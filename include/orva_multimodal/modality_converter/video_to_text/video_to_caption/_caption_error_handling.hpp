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
#include "orva_multimodal/modality_converter/_invoker_request_error.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

// The wording of a model request's errors, shared with the hybrid flows and the image router.
using modality_converter::ErrorPtr;
using modality_converter::invoker_request_error;
using modality_converter::InvokerErrorScope;
using modality_converter::RETRY;

extern const InvokerErrorScope VIDEO_CAPTION_SCOPE;

// Closing sentence of the captioner's result errors (RETRY is the other).
inline constexpr std::string_view CHECK_FORMAT = "Check the model response format or choose another model.";

// The diagnostic contexts of a request and of building a preset (fresh copies).
orva_core::Json REQUEST_DEBUG_CONTEXT();
orva_core::Json PRESET_DEBUG_CONTEXT();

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

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
