// orva_inference/exceptions.hpp: the errors a language-model invoker raises.
//   try { co_await processor.process(vars); }
//   catch (const orva_inference::ProviderRateLimitError& e) { e.class_name(); e.message(); e.status_code(); }
//   catch (const orva_inference::BaseInvokerError& e) { e.has_class("ProviderAuthError"); e.cause(); }
// The errors are std::runtime_errors and deliberately do NOT derive from orva_core::BaseError: callers
// translate them into their own taxonomy. Their texts are written by this library and never hold a
// credential or the provider's own words; the provider's error body is kept as data (provider_body()).
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/json.hpp"

namespace orva_inference {

// Root of the invoker errors. what() is the text form: "[<invoker>] <message>" when the invoker is known,
// else the message alone.
class BaseInvokerError : public std::runtime_error {
 public:
  struct Details {
    std::optional<std::string> message;  // this library's own words; none gives the class default
    std::string invoker;                 // the invoker's class name ("GoogleLMInvoker"), may be empty
    std::optional<long> status_code;     // the HTTP status, when the provider answered
    orva_core::Json provider_body;       // the provider's error body as it came (null when none)
    std::exception_ptr cause;            // the failure that led to this one
  };

  BaseInvokerError() : BaseInvokerError(Details{}) {}
  explicit BaseInvokerError(Details details);
  explicit BaseInvokerError(std::string message) : BaseInvokerError(Details{.message = std::move(message)}) {}

  // The exact name of the error's own class ("ProviderAuthError").
  [[nodiscard]] virtual std::string_view class_name() const noexcept { return "BaseInvokerError"; }
  // The names of the error's class and of each of its bases up to "BaseInvokerError", most derived first.
  [[nodiscard]] virtual std::vector<std::string_view> class_names() const { return {"BaseInvokerError"}; }
  // Whether `name` is the class's name or one of its bases' names.
  [[nodiscard]] bool has_class(std::string_view name) const;
  // Throws the error as its own dynamic type.
  [[noreturn]] virtual void raise() const { throw *this; }

  [[nodiscard]] const std::optional<std::string>& message() const noexcept { return details_.message; }
  [[nodiscard]] const std::string& invoker() const noexcept { return details_.invoker; }
  [[nodiscard]] std::optional<long> status_code() const noexcept { return details_.status_code; }
  [[nodiscard]] const orva_core::Json& provider_body() const noexcept { return details_.provider_body; }
  [[nodiscard]] std::exception_ptr cause() const noexcept { return details_.cause; }
  // Safe diagnostics: the class, the invoker, the status and the provider's status code ("RESOURCE_EXHAUSTED"),
  // never the provider's free text.
  [[nodiscard]] orva_core::Json debug_info() const;

 protected:
  // Used by the subclasses, which fill in their default message.
  BaseInvokerError(Details details, std::string_view default_message);

 private:
  static std::string text_form(const Details& details, std::string_view default_message);
  Details details_;
};

namespace detail {
// True for a provider's machine-readable status in its documented form: words of one letter case joined
// by "_" or "." ("RESOURCE_EXHAUSTED", "invalid_api_key", "invalid_request_error"), at most 64 characters.
// Anything else (a key a hostile or broken provider echoes there) is never kept in a text or diagnostics.
bool is_provider_code(std::string_view text) noexcept;

// `body` with every occurrence of each non-empty `secret` in its texts (keys and values) masked.
orva_core::Json mask_secrets(orva_core::Json body, const std::vector<std::string>& secrets);

// The constructors of an invoker error class: `Self` (an orva_core::ConcreteError, which gives its name,
// name list and raise()) below `Base`, with `Self::kDefaultMessage` when no message is given.
template <class Self, class Base>
class InvokerErrorKind : public orva_core::ConcreteError<Self, Base> {
  using Concrete = orva_core::ConcreteError<Self, Base>;

 public:
  using Details = BaseInvokerError::Details;
  InvokerErrorKind() : InvokerErrorKind(Details{}) {}
  explicit InvokerErrorKind(Details details) : Concrete(std::move(details), Self::kDefaultMessage) {}
  explicit InvokerErrorKind(std::string message) : InvokerErrorKind(Details{.message = std::move(message)}) {}

 protected:
  InvokerErrorKind(Details details, std::string_view default_message)
      : Concrete(std::move(details), default_message) {}
};
}  // namespace detail

// One line per class: its name, its parent and its default message.
#define ORVA_INVOKER_ERROR(Name, Base, Default)                   \
  class Name : public detail::InvokerErrorKind<Name, Base> {      \
   public:                                                        \
    static constexpr std::string_view kClassName = #Name;         \
    static constexpr std::string_view kDefaultMessage = Default;  \
    using detail::InvokerErrorKind<Name, Base>::InvokerErrorKind; \
  };

// The request ran out of time (a single attempt, or the whole retry budget).
ORVA_INVOKER_ERROR(APITimeoutError, BaseInvokerError, "The request to the model provider timed out.")
// The provider could not be reached (refused connection, name resolution, TLS, a dropped transfer).
ORVA_INVOKER_ERROR(APIConnectionError, BaseInvokerError, "The model provider could not be reached.")
// The credentials were refused (401/403, an invalid API key).
ORVA_INVOKER_ERROR(ProviderAuthError, BaseInvokerError, "The model provider refused the credentials.")
// The request was refused as malformed or unsupported (400, an attachment type the provider cannot take).
ORVA_INVOKER_ERROR(ProviderInvalidArgsError, BaseInvokerError, "The model provider rejected the request arguments.")
// The input is longer than the model accepts.
ORVA_INVOKER_ERROR(ContextOverflowError, BaseInvokerError, "The input exceeds the model's context limit.")
// The model (or deployment) does not exist or is not available to the credentials (404).
ORVA_INVOKER_ERROR(ModelNotFoundError, BaseInvokerError, "The model was not found at the provider.")
// Too many requests (429) after every allowed retry.
ORVA_INVOKER_ERROR(ProviderRateLimitError, BaseInvokerError, "The model provider is rate-limiting requests.")
// The provider is overloaded (503, 529) after every allowed retry.
ORVA_INVOKER_ERROR(ProviderOverloadedError, BaseInvokerError, "The model provider is overloaded.")
// The provider failed internally (500 and other 5xx) after every allowed retry.
ORVA_INVOKER_ERROR(ProviderInternalError, BaseInvokerError, "The model provider reported an internal error.")
// The request conflicts with the provider's state (409).
ORVA_INVOKER_ERROR(ProviderConflictError, BaseInvokerError, "The request conflicts with the model provider's state.")
// The provider answered without the output asked for: no candidate, empty text, or a reply cut off.
ORVA_INVOKER_ERROR(MissingOutputItemError, BaseInvokerError, "The model returned no usable output.")
// The invoker cannot do what was asked (a content kind or feature this provider does not offer).
ORVA_INVOKER_ERROR(OperationUnsupportedError, BaseInvokerError, "The operation is not supported by this invoker.")
// Any other failure inside the invoker; the failure it wraps is its cause() (a JSON parse failure, a
// validation error of a reply that does not fit the response schema, a missing credential).
ORVA_INVOKER_ERROR(InvokerRuntimeError, BaseInvokerError, "The model invocation failed.")

#undef ORVA_INVOKER_ERROR

}  // namespace orva_inference
