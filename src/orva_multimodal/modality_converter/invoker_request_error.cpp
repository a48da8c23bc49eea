/*
 * Maps an invoker error to the media error a caller should see, with wording filled in from the
 * scope. The tests run from the most specific to the most general: timeout, redirect, refused
 * request, configuration, missing output, and last a general failure. They work on the error's set
 * of class names, so an error can match through a base class name too, and the order of the tests
 * decides which match counts.
 */
#include "orva_multimodal/modality_converter/_invoker_request_error.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "orva_core/exceptions.hpp"
#include "orva_multimodal/exceptions.hpp"

namespace orva_multimodal::modality_converter {

using orva_core::Json;
using Names = std::set<std::string, std::less<>>;

namespace {

constexpr std::string_view kTimeoutMessage =
    "Media processing exceeded its time limit. Reduce media size or adjust the processing limit.";

// One configuration fault. `setting` completes the phrase "a valid ...", and `action` is a
// sentence without its end, because the caller appends ", then try again.". Both may hold the
// placeholders that `fill()` knows.
struct ConfigRow {
  std::string_view class_name;
  std::string_view setting;
  std::string_view action;
};
// The first row among an error's class names wins, whatever the order of its bases.
constexpr std::array<ConfigRow, 6> kConfigRows{{
    {"ProviderAuthError", "{credential}",
     "Check that the configured credentials are valid and can access the selected model"},
    {"APITimeoutError", "LM request timeout setting", "Set a timeout suitable for the provider"},
    {"ProviderInvalidArgsError", "set of LM request parameters",
     "Check the prompt variables and parameters supported by the selected model"},
    {"ModelNotFoundError", "model ID for the configured provider", "Check the model ID and provider deployment"},
    {"OperationUnsupportedError", "model and provider for {operation}",
     "Select a model and provider that accept {media} input and return text"},
    {"ContextOverflowError", "prompt and context within the model input limit",
     "Reduce {inputs}, or choose a model with a larger input limit"},
}};

// Next steps for failures that are not configuration faults. As above, the first row found among
// the names wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNextSteps{{
    {"APIConnectionError", "Check network access and provider availability, then try again."},
    {"ProviderRateLimitError", "Wait before retrying and check the provider account quota."},
    {"ProviderOverloadedError", "Retry after a short wait or choose another model."},
    {"ProviderInternalError", "Retry, and if it persists, check the provider status."},
    {"ProviderConflictError", "Check the provider deployment or request state, then try again."},
}};

// Replaces placeholders in a single pass from left to right. With the component "Image
// Captioning", "model and provider for {operation}" becomes "model and provider for image
// captioning". Inserted values are not scanned again, so braces inside them stay as they are, and
// an unknown placeholder is copied literally.
std::string fill(std::string_view text, const InvokerErrorScope& scope) {
  std::string operation = scope.component;
  // `std::tolower` is undefined for negative values, so the bytes have to arrive as `unsigned
  // char`.
  std::transform(operation.begin(), operation.end(), operation.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [key, value] :
         {std::pair<std::string_view, const std::string&>{"{operation}", operation},
          std::pair<std::string_view, const std::string&>{"{media}", scope.media},
          std::pair<std::string_view, const std::string&>{"{inputs}", scope.inputs},
          std::pair<std::string_view, const std::string&>{"{credential}", scope.credential}}) {
      // `substr` shortens the piece near the end of the text, so a long key cannot read past it;
      // it simply fails to match. No two keys can match at the same place.
      if (text.substr(i, key.size()) == key) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

namespace invoker_error_detail {

// An invoker error contributes all the names it reports, while anything else contributes just its
// own type name. The pointer must not be null, as `std::rethrow_exception` requires.
Names _class_names(const std::exception_ptr& error) {
  Names names;
  try {
    std::rethrow_exception(error);
  } catch (const orva_inference::BaseInvokerError& e) {
    for (const auto name : e.class_names()) names.emplace(name);
  } catch (...) {
    names.emplace(orva_core::type_name(error));
  }
  return names;
}

// The table is walked, not the names, so priority comes from row order: a set with both
// "ModelNotFoundError" and "ProviderAuthError" gets the credential row. Returns `nullopt` when no
// row applies, which callers read as "not a configuration fault".
std::optional<std::pair<std::string, std::string>> _invoker_config_guidance(const Names& names,
                                                                            const InvokerErrorScope& scope) {
  for (const auto& row : kConfigRows) {
    if (names.contains(row.class_name)) return std::pair{fill(row.setting, scope), fill(row.action, scope)};
  }
  return std::nullopt;
}

ErrorPtr _media_timeout_error(const Json& debug_info) {
  return std::make_unique<exceptions::MediaOperationTimeoutError>(
      exceptions::MediaOperationTimeoutError::_from_message(std::string(kTimeoutMessage), debug_info));
}

}  // namespace invoker_error_detail

using namespace invoker_error_detail;

ErrorPtr invoker_request_error(const orva_inference::BaseInvokerError& error, const InvokerErrorScope& scope,
                               const Json& debug_info) {
  Names names;
  for (const auto name : error.class_names()) names.emplace(name);
  // Tested first, so a timeout is reported as one whatever else the names contain. The second half
  // finds a timeout that the invoker wrapped as the cause of another error; the cause is checked
  // for null before it is inspected.
  if (names.contains("APITimeoutError") || (error.cause() && _holds<orva_core::TimeoutError>(error.cause()))) {
    // A scope without its own reason gets the fixed message; otherwise the scope supplies task,
    // reason and next step.
    if (scope.timeout_reason.empty()) return _media_timeout_error(debug_info);
    return std::make_unique<exceptions::MediaOperationTimeoutError>(
        exceptions::OperationTimeoutOptions{.task = scope.task,
                                            .reason = scope.timeout_reason,
                                            .next_step = scope.timeout_next_step,
                                            .debug_info = debug_info});
  }
  // Covers 300 to 399 and comes before the name tests, so a 302 is reported as an endpoint problem
  // even if the class name would match a configuration row.
  if (const auto status = error.status_code(); status && *status >= 300 && *status < 400) {
    // A redirect the invoker does not follow: the endpoint is what needs checking, not the request.
    return std::make_unique<exceptions::MediaOperationConfigError>(exceptions::ConfigErrorOptions{
        .component = scope.component,
        .parameter = "a model provider endpoint that answers without a redirect (it answered HTTP " +
                     std::to_string(*status) + ", a redirect the client does not follow)",
        .next_step = "Check the provider's endpoint address, then try again.",
        .debug_info = debug_info});
  }
  // Must stay ahead of the table lookup: the table's row for the same class talks about prompt
  // variables, which would mislead here.
  if (names.contains("ProviderInvalidArgsError") && !scope.refused_request.empty()) {
    // A request that holds no prompt (an embedding's): the scope says what was refused.
    return std::make_unique<exceptions::MediaOperationConfigError>(
        exceptions::ConfigErrorOptions{.component = scope.component,
                                       .parameter = scope.refused_request,
                                       .next_step = scope.refused_request_step + ", then try again.",
                                       .debug_info = debug_info});
  }
  // For "ModelNotFoundError" this reads "a valid model ID for the configured provider" and "Check
  // the model ID and provider deployment, then try again."
  if (auto guidance = _invoker_config_guidance(names, scope)) {
    return std::make_unique<exceptions::MediaOperationConfigError>(
        exceptions::ConfigErrorOptions{.component = scope.component,
                                       .parameter = "a valid " + guidance->first,
                                       .next_step = guidance->second + ", then try again.",
                                       .debug_info = debug_info});
  }
  // The request itself went through, so this is a result error and not a failed operation.
  if (names.contains("MissingOutputItemError")) {
    return std::make_unique<exceptions::MediaResultOperationError>(exceptions::ResultOperationOptions{
        .task = scope.task,
        .next_step = "The model returned no " + scope.output + ". " + std::string(RETRY),
        .debug_info = debug_info});
  }
  // Stands unless a row below replaces it, so every remaining error has some advice.
  std::string next_step = "Check the selected model and provider settings, then try again.";
  for (const auto& [name, step] : kNextSteps) {
    if (names.contains(name)) {
      next_step = std::string(step);
      break;
    }
  }
  return std::make_unique<exceptions::MediaOperationFailedError>(exceptions::OperationFailedOptions{
      .task = scope.task,
      .reason = "the " + scope.provider + " provider raised " + std::string(error.class_name()),
      .next_step = std::move(next_step),
      .debug_info = debug_info});
}

}  // namespace orva_multimodal::modality_converter
