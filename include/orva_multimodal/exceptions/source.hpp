// orva_multimodal/exceptions/source.hpp: a media source that could not be read, named by a safe label.
//   throw MediaSourceNotFoundError({.source_path = "clip.mp4"});   // "We could not find clip.mp4. ..."
// The label is shown as given: pass a label that is safe for the user (never a full URL or local folder).
// Each class's constructor is defined in this library (its standard kind is the platform's), so that a
// host which throws one needs the public library alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orva_multimodal/exceptions/base.hpp"

namespace orva_multimodal::exceptions {

// Options of the source errors; an absent or blank label reads "the media source".
struct SourceErrorOptions {
  std::optional<std::string> source_path = std::nullopt;
  DebugInfo debug_info = nullptr;
};

namespace detail {

// The constructor and the optional `source_path` shared by the four source errors.
template <class Derived, class Kind>
class SourcePathMessage : public ConcreteError<Derived, MediaError, Kind> {
  using Base = ConcreteError<Derived, MediaError, Kind>;

 public:
  static constexpr MessageDefault kSourceDefaults[] = {{"source_path", "the media source"}};
  static constexpr MessageDefaults kOptionalMessageDefaults{kSourceDefaults};

  explicit SourcePathMessage(SourceErrorOptions options = {})
      : Base(root, ErrorInit{.debug_info = std::move(options.debug_info),
                             .message_values = {{"source_path", optional_value(options.source_path)}}}) {}
  explicit SourcePathMessage(BareInit init) : Base(std::move(init)) {}
};

}  // namespace detail

// The source does not exist; a file-not-found error.
class MediaSourceNotFoundError
    : public detail::SourcePathMessage<MediaSourceNotFoundError, orva_core::FileNotFoundError> {
 public:
  static constexpr std::string_view kClassName = "MediaSourceNotFoundError";
  static constexpr std::string_view kCode = "ORVA-MM-SOURCE-NOT-FOUND";
  static constexpr std::string_view kDefaultMessage =
      "We could not find {source_path}. Check that it exists and is available to this application.";
  using SourcePathMessage::SourcePathMessage;
  explicit MediaSourceNotFoundError(SourceErrorOptions options = {});
};

// The application may not access the source; a permission error.
class MediaSourceAccessDeniedError
    : public detail::SourcePathMessage<MediaSourceAccessDeniedError, orva_core::PermissionError> {
 public:
  static constexpr std::string_view kClassName = "MediaSourceAccessDeniedError";
  static constexpr std::string_view kCode = "ORVA-MM-SOURCE-ACCESS-DENIED";
  static constexpr std::string_view kDefaultMessage =
      "We could not access {source_path}. Check the application's permissions.";
  using SourcePathMessage::SourcePathMessage;
  explicit MediaSourceAccessDeniedError(SourceErrorOptions options = {});
};

// Reading the source ran past its time limit; a time-out error.
class MediaSourceReadTimeoutError
    : public detail::SourcePathMessage<MediaSourceReadTimeoutError, orva_core::TimeoutError> {
 public:
  static constexpr std::string_view kClassName = "MediaSourceReadTimeoutError";
  static constexpr std::string_view kCode = "ORVA-MM-SOURCE-READ-TIMEOUT";
  static constexpr std::string_view kDefaultMessage =
      "Reading {source_path} timed out. Retry later if repeating the read is safe.";
  using SourcePathMessage::SourcePathMessage;
  explicit MediaSourceReadTimeoutError(SourceErrorOptions options = {});
};

// Reading the source failed otherwise; an operating-system error.
class MediaSourceReadError : public detail::SourcePathMessage<MediaSourceReadError, orva_core::OSError> {
 public:
  static constexpr std::string_view kClassName = "MediaSourceReadError";
  static constexpr std::string_view kCode = "ORVA-MM-SOURCE-READ-FAILED";
  static constexpr std::string_view kDefaultMessage =
      "We could not read {source_path}. Check the source address, credentials, and connection, then try again.";
  using SourcePathMessage::SourcePathMessage;
  explicit MediaSourceReadError(SourceErrorOptions options = {});
};

}  // namespace orva_multimodal::exceptions
