// orva_multimodal/exceptions/unexpected.hpp: one fallback error per family for unclassified failures.
//   throw MediaUnexpectedOperationError({.error_type = "runtime_error", .detail = "frame decoding stopped",
//                                        .component = "frame extraction"});
// Pass the lower-level type's name and a safe summary of your own, never the lower-level text; put the
// caught error's details into debug_info (exception_debug_info), where they are sanitised.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "orva_multimodal/exceptions/base.hpp"

namespace orva_multimodal::exceptions {

// Options of the fallback errors: `error_type` and `detail` are required.
struct UnexpectedErrorOptions {
  std::string error_type;
  std::string detail;
  std::optional<std::string> component = std::nullopt;
  std::optional<std::string> next_step = std::nullopt;
  DebugInfo debug_info = nullptr;
};

namespace detail {

// The constructor and the optional `component` and `next_step` shared by the three fallbacks.
// They add no standard kind; plain std::exception keeps them visible to `catch (const std::exception&)`.
template <class Derived, class Family>
class UnexpectedErrorMessage : public ConcreteError<Derived, Family, std::exception> {
  using Base = ConcreteError<Derived, Family, std::exception>;

 public:
  static constexpr MessageDefault kUnexpectedDefaults[] = {
      {"component", "media"},
      {"next_step",
       "Check the media input and processing options. If the issue persists, contact the application owner."}};
  static constexpr MessageDefaults kOptionalMessageDefaults{kUnexpectedDefaults};

  explicit UnexpectedErrorMessage(UnexpectedErrorOptions options)
      : Base(root, ErrorInit{.debug_info = std::move(options.debug_info),
                             .message_values = {{"error_type", std::move(options.error_type)},
                                                {"detail", std::move(options.detail)},
                                                {"component", optional_value(options.component)},
                                                {"next_step", optional_value(options.next_step)}}}) {}
  explicit UnexpectedErrorMessage(BareInit init) : Base(std::move(init)) {}
};

}  // namespace detail

// An unclassified failure about media input or its source.
class MediaUnexpectedError : public detail::UnexpectedErrorMessage<MediaUnexpectedError, MediaError> {
 public:
  static constexpr std::string_view kClassName = "MediaUnexpectedError";
  static constexpr std::string_view kCode = "ORVA-MM-MEDIA-UNKNOWN";
  static constexpr std::string_view kDefaultMessage = "The media input failed with {error_type}: {detail}. {next_step}";
  using UnexpectedErrorMessage::UnexpectedErrorMessage;
};

// An unclassified failure while a media operation runs.
class MediaUnexpectedOperationError
    : public detail::UnexpectedErrorMessage<MediaUnexpectedOperationError, MediaOperationError> {
 public:
  static constexpr std::string_view kClassName = "MediaUnexpectedOperationError";
  static constexpr std::string_view kCode = "ORVA-MM-OPERATION-UNKNOWN";
  static constexpr std::string_view kDefaultMessage =
      "The {component} operation failed with {error_type}: {detail}. {next_step}";
  using UnexpectedErrorMessage::UnexpectedErrorMessage;
};

// An unclassified failure of component set-up or availability.
class ComponentUnexpectedError : public detail::UnexpectedErrorMessage<ComponentUnexpectedError, ComponentError> {
 public:
  static constexpr std::string_view kClassName = "ComponentUnexpectedError";
  static constexpr std::string_view kCode = "ORVA-MM-COMPONENT-UNKNOWN";
  static constexpr std::string_view kDefaultMessage = "The {component} failed with {error_type}: {detail}. {next_step}";
  static constexpr MessageDefault kComponentDefaults[] = {
      {"component", "multimodal component"},
      {"next_step",
       "Check component configuration and installation, then contact the application owner if it persists."}};
  static constexpr MessageDefaults kOptionalMessageDefaults{kComponentDefaults};
  using UnexpectedErrorMessage::UnexpectedErrorMessage;
};

}  // namespace orva_multimodal::exceptions
