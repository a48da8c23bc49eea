// orva_multimodal/utils/media_profiler.hpp: what kind of media a byte string holds, from its content alone.
//   auto profile = profile_media(bytes);                      // MIME type, modality, size: one libmagic sniff
//   auto rich = profile_media(attachment, /*include_rich_metadata=*/true);
//   if (auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(rich)) use(video->duration_seconds());
// Synchronous and stateless; safe to call from any thread. Rich facts read only headers, in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "orva_core/json.hpp"
#include "orva_inference/schema/attachment.hpp"

namespace orva_multimodal::utils {

// Largest byte string the rich probe inspects (64 MiB); larger input is profiled without rich facts, but for an MPEG
// transport stream, which is read whatever its size.
inline constexpr std::size_t MAX_PROBE_INPUT_BYTES = 67108864;
// Largest accepted width or height, in pixels.
inline constexpr std::int64_t MAX_MEDIA_DIMENSION = 100000;
// Largest accepted frame rate.
inline constexpr double MAX_FRAME_RATE_FPS = 1000;

// The profile of media of any other family ("text", "application", "unknown", ...). Immutable: fields are
// read through accessors, and a profile equals only a profile of the same kind with equal fields.
class MediaProfile {
 public:
  MediaProfile(std::string mime_type, std::string modality, std::int64_t size_bytes);
  virtual ~MediaProfile() = default;
  MediaProfile& operator=(const MediaProfile&) = delete;

  // Normalised MIME type detected from the content bytes.
  [[nodiscard]] const std::string& mime_type() const noexcept { return mime_type_; }
  // Top-level MIME family ("image", "video", ...); "unknown" for generic "application/octet-stream".
  [[nodiscard]] const std::string& modality() const noexcept { return modality_; }
  // Length of the inspected byte string.
  [[nodiscard]] std::int64_t size_bytes() const noexcept { return size_bytes_; }

  // The record's own class name.
  [[nodiscard]] virtual std::string_view class_name() const noexcept { return "MediaProfile"; }
  // The fields beyond the base three, in declaration order, each its value or null.
  [[nodiscard]] virtual orva_core::Json rich_fields() const { return orva_core::Json::object(); }

  // "mime_type", "modality", "size_bytes" and, with `include_rich_metadata`, every further field that is set.
  [[nodiscard]] orva_core::Json to_debug_info(bool include_rich_metadata = false) const;

  [[nodiscard]] std::size_t hash() const noexcept;
  friend bool operator==(const MediaProfile& a, const MediaProfile& b);

 protected:
  MediaProfile(const MediaProfile&) = default;

 private:
  std::string mime_type_;
  std::string modality_;
  std::int64_t size_bytes_;
};

// The profile of an image.
class ImageMediaProfile : public MediaProfile {
 public:
  ImageMediaProfile(std::string mime_type, std::string modality, std::int64_t size_bytes,
                    std::optional<std::int64_t> width = std::nullopt,
                    std::optional<std::int64_t> height = std::nullopt);
  ImageMediaProfile(const ImageMediaProfile&) = default;

  [[nodiscard]] std::optional<std::int64_t> width() const noexcept { return width_; }
  [[nodiscard]] std::optional<std::int64_t> height() const noexcept { return height_; }

  [[nodiscard]] std::string_view class_name() const noexcept override { return "ImageMediaProfile"; }
  [[nodiscard]] orva_core::Json rich_fields() const override;

 private:
  std::optional<std::int64_t> width_;
  std::optional<std::int64_t> height_;
};

// The profile of a video.
class VideoMediaProfile : public MediaProfile {
 public:
  VideoMediaProfile(std::string mime_type, std::string modality, std::int64_t size_bytes,
                    std::optional<double> duration_seconds = std::nullopt, std::optional<double> fps = std::nullopt,
                    std::optional<std::int64_t> width = std::nullopt,
                    std::optional<std::int64_t> height = std::nullopt);
  VideoMediaProfile(const VideoMediaProfile&) = default;

  [[nodiscard]] std::optional<double> duration_seconds() const noexcept { return duration_seconds_; }
  [[nodiscard]] std::optional<double> fps() const noexcept { return fps_; }
  [[nodiscard]] std::optional<std::int64_t> width() const noexcept { return width_; }
  [[nodiscard]] std::optional<std::int64_t> height() const noexcept { return height_; }

  [[nodiscard]] std::string_view class_name() const noexcept override { return "VideoMediaProfile"; }
  [[nodiscard]] orva_core::Json rich_fields() const override;

 private:
  std::optional<double> duration_seconds_;
  std::optional<double> fps_;
  std::optional<std::int64_t> width_;
  std::optional<std::int64_t> height_;
};

// The profile of audio.
class AudioMediaProfile : public MediaProfile {
 public:
  AudioMediaProfile(std::string mime_type, std::string modality, std::int64_t size_bytes,
                    std::optional<double> duration_seconds = std::nullopt,
                    std::optional<std::int64_t> sample_rate_hz = std::nullopt,
                    std::optional<std::int64_t> channels = std::nullopt);
  AudioMediaProfile(const AudioMediaProfile&) = default;

  [[nodiscard]] std::optional<double> duration_seconds() const noexcept { return duration_seconds_; }
  [[nodiscard]] std::optional<std::int64_t> sample_rate_hz() const noexcept { return sample_rate_hz_; }
  [[nodiscard]] std::optional<std::int64_t> channels() const noexcept { return channels_; }

  [[nodiscard]] std::string_view class_name() const noexcept override { return "AudioMediaProfile"; }
  [[nodiscard]] orva_core::Json rich_fields() const override;

 private:
  std::optional<double> duration_seconds_;
  std::optional<std::int64_t> sample_rate_hz_;
  std::optional<std::int64_t> channels_;
};

using MediaProfilePtr = std::shared_ptr<const MediaProfile>;

// Profiles media bytes: libmagic sniffs the MIME type; with `include_rich_metadata` the header probe adds
// dimensions, duration, frame rate, sample rate and channels where it can read them (input up to 64 MiB, an MPEG
// transport stream of any size).
// Throws MediaInputInvalidError for empty input and MediaProfilingError when no MIME type can be detected.
MediaProfilePtr profile_media(std::span<const std::uint8_t> media, bool include_rich_metadata = false);
// The same for an attachment: its `data` is profiled; its declared `mime_type` only enters error diagnostics.
// An attachment without a buffer raises MediaInputInvalidError.
MediaProfilePtr profile_media(const orva_inference::Attachment& media, bool include_rich_metadata = false);

namespace detail {

// The bounded facts the rich probe read; each is absent unless it passed its conversion and bounds.
struct RichMetadata {
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration_seconds;
  std::optional<double> fps;
  std::optional<std::int64_t> sample_rate_hz;
  std::optional<std::int64_t> channels;

  // The facts present, in the order width, height, duration_seconds, fps, sample_rate_hz, channels.
  [[nodiscard]] orva_core::Json to_json() const;
  [[nodiscard]] bool empty() const noexcept { return to_json().empty(); }
  bool operator==(const RichMetadata&) const = default;
};

// A time span, as container parsers report durations.
using TimeSpan = std::chrono::duration<double>;
// One container field's value: none, an integer, a real, text or a time span.
using MetadataValue = std::variant<std::monostate, std::int64_t, double, std::string, TimeSpan>;

// Read-only view of a container parser's result. `has` and `get` report a missing key by throwing
// std::out_of_range, a wrong type by orva_core::TypeError and an invalid value by std::invalid_argument.
class ContainerMetadata {
 public:
  virtual ~ContainerMetadata() = default;
  [[nodiscard]] virtual bool has(std::string_view field) const = 0;
  [[nodiscard]] virtual MetadataValue get(std::string_view field) const = 0;
};

// The rich probe: image header first for "image/" types, else (or when that yields nothing) the container.
RichMetadata extract_rich_media_metadata(std::span<const std::uint8_t> media_bytes, std::string_view mime_type);
// What profiling runs on: the MIME detector (throws when it fails) and the rich probe.
struct ProfilerBackends {
  std::function<std::string(std::span<const std::uint8_t>)> sniff;
  std::function<RichMetadata(std::span<const std::uint8_t>, std::string_view)> extract_rich;
};
// libmagic (the process's shared detectors, orva_inference::sniff_mime_type) and extract_rich_media_metadata.
const ProfilerBackends& default_profiler_backends();

// profile_media over explicit backends. `media` is none for an attachment without a buffer;
// `declared_mime_type` is the attachment's own, already normalised; `source_kind` "bytes" or "attachment".
MediaProfilePtr profile_media_with(std::optional<std::span<const std::uint8_t>> media,
                                   const std::optional<std::string>& declared_mime_type, std::string_view source_kind,
                                   bool include_rich_metadata, const ProfilerBackends& backends);

// Diagnostics of a failed profiling: stage, modality, source_kind, then size_bytes (when known) and the
// declared MIME type with its source (when given). Never the content.
orva_core::Json profile_debug_info(std::optional<std::size_t> size_bytes,
                                   const std::optional<std::string>& declared_mime_type, std::string_view source_kind,
                                   std::string_view stage);

// Width and height from the image header (no pixel decoding), both or neither.
RichMetadata extract_image_dimensions(std::span<const std::uint8_t> media_bytes);
// The container parser's facts; empty when the parser is unavailable or reads nothing.
RichMetadata probe_stream_metadata(std::span<const std::uint8_t> media_bytes);
// The container parser's length of the first video track in seconds, or none: MediaInfo's, with no edit list
// taken off, so not the time played (`duration_seconds` of the profile is that). It ends before the file's
// duration when the sound runs on past the last picture.
std::optional<double> probe_video_track_seconds(std::span<const std::uint8_t> media_bytes);
// Whether the container parser may be used (the optional package "mediainfo", linked in by default).
bool container_parser_available();
// Opens the container parser over `media_bytes` (read in place: no file, no decoding) and hands its result
// to `read`; false, without calling `read`, when no format matches. The parser is closed on every path;
// errors of the parser and of `read` propagate. Availability is the caller's check.
bool read_container(std::span<const std::uint8_t> media_bytes,
                    const std::function<void(const ContainerMetadata&)>& read);
// The six bounded copies from a parser result; errors other than a field's missing key, wrong type or
// invalid value propagate.
RichMetadata read_container_metadata(const ContainerMetadata& parsed);
// A field's value, or none when absent or unreadable.
MetadataValue metadata_value(const ContainerMetadata& parsed, std::string_view field);
// A whole number from an integer, a real (truncated) or decimal text; none otherwise.
std::optional<std::int64_t> metadata_int(const MetadataValue& value);
// A finite real with 0 < value <= maximum, or none.
std::optional<double> positive_float(const MetadataValue& value, double maximum);

}  // namespace detail

}  // namespace orva_multimodal::utils

namespace std {
template <>
struct hash<orva_multimodal::utils::MediaProfile> {
  size_t operator()(const orva_multimodal::utils::MediaProfile& p) const noexcept { return p.hash(); }
};
template <>
struct hash<orva_multimodal::utils::ImageMediaProfile> : hash<orva_multimodal::utils::MediaProfile> {};
template <>
struct hash<orva_multimodal::utils::VideoMediaProfile> : hash<orva_multimodal::utils::MediaProfile> {};
template <>
struct hash<orva_multimodal::utils::AudioMediaProfile> : hash<orva_multimodal::utils::MediaProfile> {};
}  // namespace std
