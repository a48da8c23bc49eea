// orva_multimodal/exceptions/media.hpp: errors about the media itself (invalid, unsupported,
// unidentifiable, or lacking a track). All four are value errors.
//   throw MediaInputUnsupportedError({.mime_type = "image/png", .supported_mime_types = {"video/*"}});
//   throw MediaTrackMissingError({.track = "audio"});
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orva_multimodal/exceptions/base.hpp"

namespace orva_multimodal::exceptions {

// Characters of a media type kept after normalisation.
inline constexpr std::size_t MEDIA_MAX_MIME_TYPE_LENGTH = 127;
// Entries of a supplied allow-list that are examined.
inline constexpr std::size_t MAX_SUPPORTED_MIME_TYPES = 32;

// Options of MediaInputInvalidError: the sentence naming the accepted inputs (a default when absent).
struct InputInvalidOptions {
  std::optional<std::string> valid_input = std::nullopt;
  DebugInfo debug_info = nullptr;
};

// No media could be loaded from the supplied input.
class MediaInputInvalidError : public detail::ConcreteError<MediaInputInvalidError, MediaError, std::invalid_argument> {
 public:
  static constexpr std::string_view kClassName = "MediaInputInvalidError";
  static constexpr std::string_view kCode = "ORVA-MM-MEDIA-INVALID-INPUT";
  static constexpr std::string_view kDefaultMessage = "No media could be loaded from the supplied input. {valid_input}";
  static constexpr MessageDefault kDefaults[] = {
      {"valid_input",
       "Provide media bytes, a base64-encoded media file, or an accessible file path, HTTP URL, S3 URI, or Google "
       "Drive URL."}};
  static constexpr MessageDefaults kOptionalMessageDefaults{kDefaults};

  explicit MediaInputInvalidError(InputInvalidOptions options = {})
      : ConcreteError(detail::root,
                      ErrorInit{.debug_info = std::move(options.debug_info),
                                .message_values = {{"valid_input", detail::optional_value(options.valid_input)}}}) {}
  using ConcreteError::ConcreteError;
};

// Options of MediaInputUnsupportedError: the rejected media type and/or input form (at least one), and
// what the operation accepts (media types or "type/*" patterns; input forms such as "path" or "HTTP URL").
struct InputUnsupportedOptions {
  std::optional<std::string> mime_type = std::nullopt;
  std::vector<std::string> supported_mime_types = {};
  std::optional<std::string> input_kind = std::nullopt;
  std::vector<std::string> supported_input_kinds = {};
  DebugInfo debug_info = nullptr;
};

// A valid input whose media type or input form this operation does not accept.
class MediaInputUnsupportedError
    : public detail::ConcreteError<MediaInputUnsupportedError, MediaError, std::invalid_argument> {
 public:
  static constexpr std::string_view kClassName = "MediaInputUnsupportedError";
  static constexpr std::string_view kCode = "ORVA-MM-MEDIA-UNSUPPORTED-INPUT";
  static constexpr std::string_view kDefaultMessage =
      "The input is valid, but this operation does not support {unsupported_input}. {supported_inputs}";
  static constexpr MessageDefault kDefaults[] = {
      {"supported_inputs", "Check the operation's accepted inputs or select another operation."}};
  static constexpr MessageDefaults kOptionalMessageDefaults{kDefaults};

  // Throws std::invalid_argument when a given media type or input form is unusable, or neither is given.
  explicit MediaInputUnsupportedError(InputUnsupportedOptions options);
  using ConcreteError::ConcreteError;

  // The accepted media types and patterns, normalised and sorted.
  [[nodiscard]] const std::vector<std::string>& supported_mime_types() const noexcept { return supported_mime_types_; }
  // The accepted input forms in their underscore spelling, sorted.
  [[nodiscard]] const std::vector<std::string>& supported_input_kinds() const noexcept {
    return supported_input_kinds_;
  }

  // The base mapping, then "supported_mime_types" and "supported_input_kinds" when not empty.
  [[nodiscard]] orva_core::Json to_safe_dict(SafeDictOptions options = {}) const override;

 private:
  struct Prepared;
  explicit MediaInputUnsupportedError(Prepared prepared);

  std::vector<std::string> supported_mime_types_;
  std::vector<std::string> supported_input_kinds_;
};

// Non-empty bytes whose media format cannot be identified. Built with the root options: diagnostics
// and, where the raiser knows more, a complete safe `_message`.
class MediaProfilingError : public detail::ConcreteError<MediaProfilingError, MediaError, std::invalid_argument> {
 public:
  static constexpr std::string_view kClassName = "MediaProfilingError";
  static constexpr std::string_view kCode = "ORVA-MM-MEDIA-PROFILE-FAILED";
  static constexpr std::string_view kDefaultMessage =
      "We could not identify a media format from the supplied bytes. Provide the bytes of a supported media file "
      "or try a different file.";

  explicit MediaProfilingError(ErrorInit init = {}) : ConcreteError(detail::root, std::move(init)) {}
  using ConcreteError::ConcreteError;
};

// Options of MediaTrackMissingError: `track` is "audio" or "video".
struct TrackMissingOptions {
  std::string track;
  DebugInfo debug_info = nullptr;
};

// The loaded media lacks a track that the operation needs.
class MediaTrackMissingError : public detail::ConcreteError<MediaTrackMissingError, MediaError, std::invalid_argument> {
 public:
  static constexpr std::string_view kClassName = "MediaTrackMissingError";
  static constexpr std::string_view kCode = "ORVA-MM-MEDIA-TRACK-MISSING";
  static constexpr std::string_view kDefaultMessage =
      "This media has no readable {track} track. Provide media with a readable {track} track or choose an "
      "operation that does not require one.";

  // Throws std::invalid_argument "track must be 'audio' or 'video'." for any other track.
  explicit MediaTrackMissingError(TrackMissingOptions options);
  using ConcreteError::ConcreteError;
};

}  // namespace orva_multimodal::exceptions
