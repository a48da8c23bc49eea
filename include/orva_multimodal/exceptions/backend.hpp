// orva_multimodal/exceptions/backend.hpp: a backend or provider library that cannot be loaded or started.
//   throw MediaBackendUnavailableError({.backend = "GStreamer",
//                                       .next_step = "Install the GStreamer bindings and plugins."});
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orva_multimodal/exceptions/base.hpp"

namespace orva_multimodal::exceptions {

// Options of MediaBackendUnavailableError; an absent or blank value takes the class default.
struct BackendUnavailableOptions {
  std::optional<std::string> backend = std::nullopt;
  std::optional<std::string> next_step = std::nullopt;
  DebugInfo debug_info = nullptr;
};

// The selected backend (bindings, encoder, muxer, plugin, SDK) is unavailable; a runtime error.
class MediaBackendUnavailableError
    : public detail::ConcreteError<MediaBackendUnavailableError, ComponentError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "MediaBackendUnavailableError";
  static constexpr std::string_view kCode = "ORVA-MM-BACKEND-UNAVAILABLE";
  static constexpr std::string_view kDefaultMessage = "The selected {backend} backend is unavailable. {next_step}";
  static constexpr MessageDefault kDefaults[] = {
      {"backend", "media"}, {"next_step", "Check that it is installed, or select another backend."}};
  static constexpr MessageDefaults kOptionalMessageDefaults{kDefaults};

  explicit MediaBackendUnavailableError(BackendUnavailableOptions options = {})
      : ConcreteError(detail::root,
                      ErrorInit{.debug_info = std::move(options.debug_info),
                                .message_values = {{"backend", detail::optional_value(options.backend)},
                                                   {"next_step", detail::optional_value(options.next_step)}}}) {}
  using ConcreteError::ConcreteError;
};

}  // namespace orva_multimodal::exceptions
