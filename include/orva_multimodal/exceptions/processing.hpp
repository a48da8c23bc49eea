// orva_multimodal/exceptions/processing.hpp: failures of an operation on input it has accepted.
//   throw MediaOperationFailedError({.task = "frame extraction", .reason = "the decoder stopped"});
//   throw MediaOperationTimeoutError({.task = "audio extraction", .reason = "the pipeline did not finish in 300 s",
//                                     .next_step = "Try a shorter file or raise the time-out."});
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orva_multimodal/exceptions/base.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"

namespace orva_multimodal::exceptions {

// Options of MediaOperationFailedError; every value has a default.
struct OperationFailedOptions {
  std::optional<std::string> task = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::string> next_step = std::nullopt;
  DebugInfo debug_info = nullptr;
};

// The operation failed; a runtime error.
class MediaOperationFailedError
    : public detail::ConcreteError<MediaOperationFailedError, MediaOperationError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "MediaOperationFailedError";
  static constexpr std::string_view kCode = "ORVA-MM-OPERATION-FAILED";
  static constexpr std::string_view kDefaultMessage = "The {task} operation failed: {reason}. {next_step}";
  static constexpr MessageDefault kDefaults[] = {
      {"task", "media"},
      {"reason", "the cause is unknown"},
      {"next_step", "Check the media input and processing options, then try again."}};
  static constexpr MessageDefaults kOptionalMessageDefaults{kDefaults};

  explicit MediaOperationFailedError(OperationFailedOptions options = {})
      : ConcreteError(detail::root,
                      ErrorInit{.debug_info = std::move(options.debug_info),
                                .message_values = {{"task", detail::optional_value(options.task)},
                                                   {"reason", detail::optional_value(options.reason)},
                                                   {"next_step", detail::optional_value(options.next_step)}}}) {}
  using ConcreteError::ConcreteError;
};

// Options of MediaResultOperationError; both values have defaults.
struct ResultOperationOptions {
  std::optional<std::string> task = std::nullopt;
  std::optional<std::string> next_step = std::nullopt;
  DebugInfo debug_info = nullptr;
};

// The operation's result is missing or malformed; a value error.
class MediaResultOperationError
    : public detail::ConcreteError<MediaResultOperationError, MediaOperationError, std::invalid_argument> {
 public:
  static constexpr std::string_view kClassName = "MediaResultOperationError";
  static constexpr std::string_view kCode = "ORVA-MM-OPERATION-INVALID-RESULT";
  static constexpr std::string_view kDefaultMessage =
      "The {task} result is missing or has an unexpected format. {next_step}";
  static constexpr MessageDefault kDefaults[] = {
      {"task", "media operation"}, {"next_step", "Check the selected service or backend output, then try again."}};
  static constexpr MessageDefaults kOptionalMessageDefaults{kDefaults};

  explicit MediaResultOperationError(ResultOperationOptions options = {})
      : ConcreteError(detail::root,
                      ErrorInit{.debug_info = std::move(options.debug_info),
                                .message_values = {{"task", detail::optional_value(options.task)},
                                                   {"next_step", detail::optional_value(options.next_step)}}}) {}
  using ConcreteError::ConcreteError;
};

// Invalid or incomplete options of one call; a value error. Set-up faults are ComponentConfigError.
class MediaOperationConfigError
    : public detail::ConcreteError<MediaOperationConfigError, MediaOperationError, std::invalid_argument> {
 public:
  static constexpr std::string_view kClassName = "MediaOperationConfigError";
  static constexpr std::string_view kCode = "ORVA-MM-OPERATION-INVALID-CONFIG";
  static constexpr std::string_view kDefaultMessage = "{component} requires {parameter}. {next_step}";

  // Throws std::invalid_argument "<name> must have a non-empty value." for the first blank required value.
  explicit MediaOperationConfigError(ConfigErrorOptions options)
      : ConcreteError(detail::root, detail::config_error_init(std::move(options))) {}
  using ConcreteError::ConcreteError;

  // A new (not thrown) error of class `Self` naming the first issue of `error`; its next step reads
  // "Check the <subject>: <reason>.".
  template <class Self = MediaOperationConfigError>
  [[nodiscard]] static Self from_validation_error(const orva_core::ValidationError& error,
                                                  FromValidationOptions options) {
    return Self(detail::config_options_from_validation(error, std::move(options)));
  }
};

// Options of MediaOperationTimeoutError; the three texts are required.
struct OperationTimeoutOptions {
  std::string task;
  std::string reason;
  std::string next_step;
  DebugInfo debug_info = nullptr;
};

// The operation ran past its time limit; a time-out (and so an operating-system) error.
class MediaOperationTimeoutError
    : public detail::ConcreteError<MediaOperationTimeoutError, MediaOperationError, orva_core::TimeoutError> {
 public:
  static constexpr std::string_view kClassName = "MediaOperationTimeoutError";
  static constexpr std::string_view kCode = "ORVA-MM-OPERATION-TIMEOUT";
  static constexpr std::string_view kDefaultMessage =
      "The {task} operation failed due to timeout: {reason}. {next_step}";

  // Defined in this library (its standard kind is the platform's), so that a host which throws one needs the
  // public library alone.
  explicit MediaOperationTimeoutError(OperationTimeoutOptions options);
  using ConcreteError::ConcreteError;
};

}  // namespace orva_multimodal::exceptions
