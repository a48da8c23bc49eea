// orva_multimodal/exceptions/_diagnostics.hpp: the allow-list sanitiser of error diagnostics and the
// description of caught exceptions.
//   catch (const std::exception& e) {
//     orva_core::raise_from(MediaSourceReadTimeoutError({.source_path = label,
//         .debug_info = exception_debug_info(e, {{"operation", "resolve_media_input"}, {"stage", "source_read"}})}),
//         std::current_exception()); }
// Pure functions over read-only tables built once; safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "orva_core/exceptions.hpp"
#include "orva_core/json.hpp"

namespace orva_multimodal::exceptions {

using orva_core::DebugInfo;

inline constexpr std::int64_t HTTP_STATUS_MIN = 100;
inline constexpr std::int64_t HTTP_STATUS_MAX = 599;
inline constexpr std::size_t MAX_ERROR_TYPE_LENGTH = 128;
inline constexpr std::size_t MAX_MIME_TYPE_LENGTH = 127;
inline constexpr std::int64_t MAX_PROFILE_SIZE_BYTES = 9223372036854775807;
inline constexpr std::size_t MAX_MEDIA_PROFILES = 8;
inline constexpr std::int64_t MAX_MEDIA_PROFILE_INDEX = 2147483647;
inline constexpr std::int64_t MAX_VALIDATION_LOCATION_INDEX = 2147483647;
inline constexpr std::int64_t MAX_MEDIA_DIMENSION = 100000;
inline constexpr double MAX_MEDIA_DURATION_SECONDS = 1000000000;
inline constexpr double MAX_MEDIA_FRAME_RATE_FPS = 1000;
inline constexpr std::int64_t MAX_MEDIA_SAMPLE_RATE_HZ = 768000;
inline constexpr std::int64_t MAX_MEDIA_CHANNELS = 64;
inline constexpr std::string_view LOWER_LEVEL_MESSAGE_OMITTED = "Lower-level error text omitted for safety.";
inline constexpr std::int64_t MAX_DIAGNOSTIC_TEXT_LENGTH = 2000;
inline constexpr std::int64_t MAX_TRACEBACK_LENGTH = 8000;
inline constexpr std::size_t MAX_VALIDATION_ERRORS = 5;

// The allowed values of each context key, in key order: operation, stage, modality, source_kind,
// backend, mime_type_source, input_kind.
[[nodiscard]] const orva_core::Json& diagnostic_context_values();

// A new mapping holding only allow-listed, bounded diagnostics of `supplied` (an object, a list of
// [key, value] pairs, or anything else, which counts as empty). Always holds class_name, error_type,
// original_message, operation, stage, modality and source_kind. Never throws on bad candidates.
[[nodiscard]] DebugInfo safe_debug_info(std::string_view error_class_name, const orva_core::Json& supplied,
                                        std::string_view safe_message);

// The text stored as original_message: `candidate` when redaction leaves it unchanged, else `safe_message`
// (or the omitted-text notice when `error_type` names a lower-level error whose text was not supplied).
[[nodiscard]] std::string _safe_original_message(const orva_core::Json& candidate, std::string_view error_type,
                                                 std::string_view error_class_name, std::string_view safe_message);

// A media type without parameters, trimmed and lower-cased, when it is a valid "type/subtype" of at
// most 127 characters; otherwise nullopt.
[[nodiscard]] std::optional<std::string> _safe_mime_type(const orva_core::Json& value);

// The rich media fields of `values` (width, height, sample_rate_hz, channels, duration_seconds, fps,
// video_codec, audio_codec, container_format) that pass their checks.
[[nodiscard]] orva_core::Json _safe_rich_media_fields(const orva_core::Json& values);

// Either an empty object or {"media_profiles": [...], "media_profiles_truncated": bool}.
[[nodiscard]] orva_core::Json _safe_media_profiles(const orva_core::Json& value, const orva_core::Json& truncated);

// True for a non-boolean integer from 100 to 599.
[[nodiscard]] bool is_http_status(const orva_core::Json& value) noexcept;

// {"error_type", "original_message"[, "traceback"]}: the class name, the text redacted and cut at 2000
// characters (a validation error is summarised by its issues' locations and type codes instead), and the
// redacted stack trace cut at 8000 characters when the exception carries one. The exception_ptr form also
// serves errors that are not std::exceptions (a BaseError thrown as such, or any other thrown value).
[[nodiscard]] orva_core::Json safe_exception_diagnostics(const std::exception& error);
[[nodiscard]] orva_core::Json safe_exception_diagnostics(const std::exception_ptr& error);

// safe_exception_diagnostics(error) with every entry of `context` set over it, in order; not yet
// sanitised: pass it as the debug_info of the error raised in its place.
[[nodiscard]] DebugInfo exception_debug_info(const std::exception& error, const orva_core::Json& context = {});
[[nodiscard]] DebugInfo exception_debug_info(const std::exception_ptr& error, const orva_core::Json& context = {});

// Rebuilds the diagnostics of a taxonomy error that is passed on unchanged, with `context` added and the
// error's own type, text and stack trace as error_type, original_message and traceback. Only
// `error.debug_info` is replaced.
void add_multimodal_debug_context(orva_core::BaseError& error, const orva_core::Json& context = {});

}  // namespace orva_multimodal::exceptions
