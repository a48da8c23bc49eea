// orva_multimodal/exceptions/configuration.hpp: invalid component configuration and model preparation errors.
//   throw ComponentConfigError({.component = "Audio transcription", .parameter = "model_name",
//                               .next_step = "Configure a supported model name and try again."});
//   auto err = ComponentConfigError::from_validation_error(e, {.component = "GstFrameSamplingProcessor",
//       .subject = "GstFrameSamplingConfig options", .default_parameter = "config"});
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions/base.hpp"

namespace orva_multimodal::exceptions {

// Options of ComponentConfigError and MediaOperationConfigError; the three texts are required.
struct ConfigErrorOptions {
  std::string component;
  std::string parameter;
  std::string next_step;
  DebugInfo debug_info = nullptr;
};

// Options of from_validation_error: `subject` names what the user should check; `default_parameter`
// is reported when the failure is not tied to one valid field.
struct FromValidationOptions {
  std::string component;
  std::string subject;
  std::string default_parameter;
  DebugInfo debug_info = nullptr;
};

namespace detail {
// Root options of a configuration error: diagnostics gain "component" and "parameter".
ErrorInit config_error_init(ConfigErrorOptions options);
// The options a configuration error is built with from a validation failure.
ConfigErrorOptions config_options_from_validation(const orva_core::ValidationError& error,
                                                  FromValidationOptions options);
}  // namespace detail

// A missing or invalid option or setting of a component; a value error.
class ComponentConfigError : public detail::ConcreteError<ComponentConfigError, ComponentError, std::invalid_argument> {
 public:
  static constexpr std::string_view kClassName = "ComponentConfigError";
  static constexpr std::string_view kCode = "ORVA-MM-INVALID-CONFIG";
  static constexpr std::string_view kDefaultMessage = "{component} needs a valid {parameter}. {next_step}";

  // Throws std::invalid_argument "<name> must have a non-empty value." for the first blank required value.
  explicit ComponentConfigError(ConfigErrorOptions options)
      : ConcreteError(detail::root, detail::config_error_init(std::move(options))) {}
  using ConcreteError::ConcreteError;

  // A new (not thrown) error of class `Self` naming the first issue of `error`; its next step reads
  // "Check the <subject>: <reason>.".
  template <class Self = ComponentConfigError>
  [[nodiscard]] static Self from_validation_error(const orva_core::ValidationError& error,
                                                  FromValidationOptions options) {
    return Self(detail::config_options_from_validation(error, std::move(options)));
  }
};

// One supported model-preparation failure: the category and the two message values it selects.
struct ModelFailure {
  std::string_view failure;
  std::string_view problem;
  std::string_view next_step;
};

// Options of ComponentModelError: a safe model identifier and a failure category.
struct ComponentModelOptions {
  std::string model;
  std::string failure;
  DebugInfo debug_info = nullptr;
};

// Model weights that could not be obtained or prepared; a runtime error.
class ComponentModelError : public detail::ConcreteError<ComponentModelError, ComponentError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "ComponentModelError";
  static constexpr std::string_view kCode = "ORVA-MM-COMPONENT-MODEL";
  static constexpr std::string_view kDefaultMessage = "The {model} model could not be prepared: {problem}. {next_step}";
  static constexpr ModelFailure kFailureTable[] = {
      {"download", "its weights could not be downloaded", "Check the model source and network, then retry."},
      {"cache", "its weights could not be written to the cache", "Check cache permissions and free space, then retry."},
      {"lock", "the model cache remained locked", "Wait for the other download to finish, then retry."},
      {"size_limit", "its weights exceed the allowed download size",
       "Choose a smaller model or ask the application owner to raise the download limit."},
      {"integrity", "its weights failed integrity verification",
       "Retry the download; if it repeats, ask the application owner to verify the model artifact."},
      {"local_file", "its local weights file is missing or unreadable",
       "Provide a readable model file or select a built-in model."},
  };
  // The supported failure categories.
  static constexpr std::span<const ModelFailure> kFailures{kFailureTable};

  // Throws std::invalid_argument when `model` is not 1-64 of [A-Za-z0-9_.-] or `failure` is unknown.
  explicit ComponentModelError(ComponentModelOptions options) : ComponentModelError(std::move(options), kFailures) {}
  using ConcreteError::ConcreteError;

 protected:
  // For a subclass with failure categories of its own.
  ComponentModelError(ComponentModelOptions options, std::span<const ModelFailure> failures);
};

}  // namespace orva_multimodal::exceptions
