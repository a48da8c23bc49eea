// orva_multimodal/modality_converter/_invoker_request_error.hpp (private): an invoker error of one
// language-model operation (a video caption, a hybrid flow's transcript or frame caption, an image route) as
// one error of the taxonomy, worded by the operation's scope.
//   const InvokerErrorScope scope{.task = "video caption", .component = "Video captioning", .media = "video",
//                                 .inputs = "the prompt, the video, or the multimodal context"};
//   return invoker_request_error(invoker_error, scope, debug_info);   // the caller raises it, caught as cause
// Invoker errors are matched by the names of their class and its bases, never by their text: no provider
// word, key or address reaches a message or debug_info. None of these throws.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "orva_core/json.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/exceptions/base.hpp"

namespace orva_multimodal::modality_converter {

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
  // reason, the media-processing time-out message (invoker_error_detail::_media_timeout_error).
  std::string timeout_reason;
  std::string timeout_next_step;
  bool operator==(const InvokerErrorScope&) const = default;
};

using ErrorPtr = std::unique_ptr<exceptions::MultimodalError>;

// Closing sentence of a result error.
inline constexpr std::string_view RETRY = "Retry or choose another model.";

// An invoker error of one operation: a time-out (by name, or caused by a standard time-out) is
// MediaOperationTimeoutError, worded by the scope's time-out reason when it has one; a redirect or a
// configuration class MediaOperationConfigError; a missing output MediaResultOperationError; anything else
// MediaOperationFailedError naming the class. `debug_info` is passed on as given.
ErrorPtr invoker_request_error(const orva_inference::BaseInvokerError& error, const InvokerErrorScope& scope,
                               const orva_core::Json& debug_info);

namespace invoker_error_detail {
// Whether `error` holds an exception of type T (or of a class derived from it).
template <class T>
bool _holds(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const T&) {
    return true;
  } catch (...) {
    return false;
  }
}
// The simple names of the error's class and of every base (an invoker error's own list, the standard
// kinds of anything else).
std::set<std::string, std::less<>> _class_names(const std::exception_ptr& error);
// The filled (setting, action) of the first configuration row among `names`, if any.
std::optional<std::pair<std::string, std::string>> _invoker_config_guidance(
    const std::set<std::string, std::less<>>& names, const InvokerErrorScope& scope);
// MediaOperationTimeoutError with the media-processing time-out message.
ErrorPtr _media_timeout_error(const orva_core::Json& debug_info);
}  // namespace invoker_error_detail

}  // namespace orva_multimodal::modality_converter
