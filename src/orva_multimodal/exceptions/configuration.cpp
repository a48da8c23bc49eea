/*
 * Prepares the debug info and template values for configuration errors, from explicit options, a
 * validation error or a failed model preparation. Each path returns plain data that an error
 * constructor then turns into the message.
 */
#include "orva_multimodal/exceptions/configuration.hpp"

#include "../utils/detail/pcre.hpp"
#include "orva_multimodal/exceptions/_validation.hpp"

namespace orva_multimodal::exceptions {

namespace detail {

ErrorInit config_error_init(ConfigErrorOptions options) {
  DebugInfo diagnostics = copy_debug_info(std::move(options.debug_info));
  // Copied here because both strings are moved into the message values below; the order matters.
  // They replace entries of the same name in the caller's debug info.
  diagnostics["component"] = options.component;
  diagnostics["parameter"] = options.parameter;
  orva_core::Json values = orva_core::Json::object();
  values["component"] = std::move(options.component);
  values["parameter"] = std::move(options.parameter);
  values["next_step"] = std::move(options.next_step);
  return ErrorInit{.debug_info = std::move(diagnostics), .message_values = std::move(values)};
}

ConfigErrorOptions config_options_from_validation(const orva_core::ValidationError& error,
                                                  FromValidationOptions options) {
  auto [parameter, reason] = describe_validation_error(error, options.default_parameter);
  return ConfigErrorOptions{.component = std::move(options.component),
                            .parameter = std::move(parameter),
                            .next_step = "Check the " + options.subject + ": " + reason + ".",
                            .debug_info = std::move(options.debug_info)};
}

}  // namespace detail

namespace {

ErrorInit model_error_init(ComponentModelOptions options, std::span<const ModelFailure> failures) {
  static const utils::detail::Pattern kSafeModel("[A-Za-z0-9_.-]{1,64}", utils::detail::Pattern::kWhole);
  if (!kSafeModel.full_match(options.model)) {
    throw std::invalid_argument("model must be a safe identifier of at most 64 characters.");
  }
  const ModelFailure* found = nullptr;
  for (const auto& f : failures) {
    // There is no early exit, so the last entry wins if a failure is listed twice. found points
    // into the caller's span, and its texts are copied out before returning.
    if (f.failure == options.failure) found = &f;
  }
  if (found == nullptr) throw std::invalid_argument("failure must identify a supported model preparation failure.");
  DebugInfo diagnostics = detail::copy_debug_info(std::move(options.debug_info));
  // These fixed values override the caller's; the model name goes into the message values alone.
  diagnostics["component"] = "model weights";
  diagnostics["stage"] = "configure";
  orva_core::Json values = orva_core::Json::object();
  values["model"] = std::move(options.model);
  values["problem"] = std::string(found->problem);
  values["next_step"] = std::string(found->next_step);
  return ErrorInit{.debug_info = std::move(diagnostics), .message_values = std::move(values)};
}

}  // namespace

// The failure table is read only during construction, so it need not outlive the call.
ComponentModelError::ComponentModelError(ComponentModelOptions options, std::span<const ModelFailure> failures)
    : ConcreteError(detail::root, model_error_init(std::move(options), failures)) {}

}  // namespace orva_multimodal::exceptions
