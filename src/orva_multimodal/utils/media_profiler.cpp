#include "orva_multimodal/utils/media_profiler.hpp"

#include <MediaInfo/MediaInfo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "detail/avi_timing.hpp"
#include "detail/byte_patch.hpp"
#include "detail/iso_media.hpp"
#include "detail/matroska.hpp"
#include "detail/matroska_tail.hpp"
#include "detail/sound_length.hpp"
#include "detail/transport_stream.hpp"
#include "detail/video_frame_size.hpp"
#include "detail/vips_support.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/media.hpp"

namespace orva_multimodal::utils {

using orva_core::Json;

namespace {

constexpr double kMaxDurationSeconds = 1000000000;
// How far a Matroska Duration may state past where its streams are read to end before it gives way to them: the
// rounding of block times to the clock's millisecond ticks, and a last sound frame its encoder cut short (beside a
// sound track's CodecDelay, which ffmpeg counts in the Duration it writes).
constexpr double kStatedSlackSeconds = 0.005;
// How far an MP4's stated length may lie from where its sample tables show its streams ending (the rounding of its
// headers' times and of an edit's and a last sample's durations by their writer).
constexpr double kIsoStatedSlackSeconds = 0.05;
constexpr std::int64_t kMaxSampleRateHz = 768000;
constexpr std::int64_t kMaxChannels = 64;
// Name under which the container parser is declared as an optional component.
constexpr std::string_view kContainerParserPackage = "mediainfo";

Json optional_json(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json optional_json(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

void hash_combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Drops one leading '+'; false when nothing, or another sign, follows.
bool strip_plus(std::string_view& text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  return !text.empty();
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = orva_core::strip(text);
  if (!strip_plus(text)) return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<double> parse_decimal(std::string_view text) {
  text = orva_core::strip(text);
  // from_chars reads no leading '+' (a decimal reading allows one) and no hexadecimal in general format.
  if (!strip_plus(text)) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// ---- media-container metadata parser -----------------------------------------------------------------

std::string narrow(const MediaInfoLib::String& s) {
  std::string out;
  out.reserve(s.size());
  for (auto c : s) out += (c >= 0 && c < 128) ? static_cast<char>(c) : '?';
  return out;
}

// Presents a MediaInfo result under the six field names the probe asks for, and "video_duration" (the first
// video track's own length, which ends before "duration" when the sound runs on past the pictures).
// "duration" is the time a player shows: an ISO media file's length less the time its edit lists leave empty
// before all of its tracks (MediaInfo counts it; ffmpeg starts its clock after it and plays the rest).
// An MPEG transport stream's times are read from its packets (detail::read_transport_stream_timing): MediaInfo
// counts its length from the first picture it can decode, so a recording that starts in the middle of a group of
// pictures comes out short, and it names no picture rate for H.264 in it. A compressed WAVE's and an AMR file's
// length are read from their bytes too (detail::sound_file_seconds): MediaInfo divides a WAVE's data by the byte
// rate its header states, which ffmpeg's IMA ADPCM states twice too high, and names no length for AMR. An FLV file's
// length is read from its tags (detail::read_flv_timing): MediaInfo counts it from 0 on the tags' clock, where ffmpeg
// counts from the earliest picture or sound shown (a picture a second behind x264's B-pictures starts 2 s in: 12.0 s
// for 10; pictures at 0, 1 and 9 s, shown 9 s after their decoding starts: 13.5 s for 10). An AVI file's length is
// read from its chunks (detail::read_avi_timing): MediaInfo takes its stream headers' lengths, which count the empty
// chunks ffmpeg's writer leaves in a sound stream (pictures at 0, 1 and 9 s under 3 s of MP3: 12 s for 10).
// Where MediaInfo names no picture rate but the codec's own (HEVC's timing in Matroska with B-frames, whose block
// times it takes for a variable rate), the codec's is the rate. Where it names neither (H.264 with B-frames in
// ffmpeg's Matroska at 120 pictures a second, or 60 beside Opus, whose millisecond block times it takes the same
// way), the rate is the one the video track states (its DefaultDuration, as ffmpeg reads it), when the first pictures'
// times keep to it (detail::matroska_video_frame_ns): a variable rate, or a stated one the pictures contradict, stays
// unknown.
class MediaInfoMetadata final : public detail::ContainerMetadata {
 public:
  MediaInfoMetadata(MediaInfoLib::MediaInfo& mi, std::span<const std::uint8_t> bytes)
      : mi_(mi),
        bytes_(bytes),
        stream_(detail::read_transport_stream_timing(bytes)),
        flv_(detail::read_flv_timing(bytes)),
        avi_(detail::read_avi_timing(bytes)),
        sound_seconds_(detail::sound_file_seconds(bytes)),
        track_frame_rate_(stated_frame_rate()),
        tail_(matroska_tail()),
        iso_ends_(iso_media_ends()) {}

  [[nodiscard]] bool has(std::string_view field) const override {
    return stream_time(field).has_value() || !raw(field).empty() || (field == "duration" && unstated_seconds());
  }

  [[nodiscard]] detail::MetadataValue get(std::string_view field) const override {
    if (const auto seconds = stream_time(field)) {
      if (field == "frame_rate") return *seconds;
      return detail::TimeSpan(*seconds);
    }
    const std::string text = raw(field);
    if (text.empty() && field == "duration" && unstated_seconds()) return detail::TimeSpan(*unstated_seconds());
    if (text.empty()) throw std::out_of_range(std::string(field));
    if (field == "duration" || field == "video_duration") {
      // MediaInfo reports durations in milliseconds.
      const auto ms = parse_decimal(text);
      if (!ms) return text;
      if (field == "video_duration") {
        // A picture track lasts as long as its pictures play, whatever the headers state (a Matroska Duration, an
        // MP4's track header): to the last picture's end.
        std::optional<double> pictures;
        double slack = kStatedSlackSeconds;
        if (tail_ && tail_->pictures_end_ns) pictures = static_cast<double>(*tail_->pictures_end_ns) / 1e9;
        if (iso_ends_ && iso_ends_->pictures) {
          pictures = *iso_ends_->pictures;
          slack = kIsoStatedSlackSeconds;
        }
        if (pictures && std::abs(*ms / 1000.0 - *pictures) > slack) return detail::TimeSpan(*pictures);
        return detail::TimeSpan(*ms / 1000.0);
      }
      if (const auto streams = matroska_seconds(*ms / 1000.0, tail_ ? tail_->streams_end_ns : std::nullopt)) {
        return detail::TimeSpan(*streams);
      }
      // An MP4's headers' length is a claim too: where its sample tables show its streams ending elsewhere, a
      // player plays them to there.
      double stated = *ms / 1000.0;
      if (iso_ends_ && std::abs(stated - iso_ends_->streams) > kIsoStatedSlackSeconds) stated = iso_ends_->streams;
      return detail::TimeSpan(std::max(0.0, stated - detail::iso_media_start_seconds(bytes_)));
    }
    if (auto whole = parse_whole_number(text)) return *whole;
    if (auto real = parse_decimal(text)) return *real;
    return text;
  }

 private:
  [[nodiscard]] std::string first_of(MediaInfoLib::stream_t kind, std::initializer_list<const wchar_t*> params) const {
    if (mi_.Count_Get(kind) == 0) return {};
    for (const auto* p : params) {
      auto v = narrow(mi_.Get(kind, 0, p));
      if (!v.empty()) return v;
    }
    return {};
  }

  [[nodiscard]] std::string raw(std::string_view field) const {
    using namespace MediaInfoLib;
    if (field == "width" || field == "height") {
      const wchar_t* p = field == "width" ? L"Width" : L"Height";
      auto v = first_of(Stream_Video, {p});
      return v.empty() ? first_of(Stream_Image, {p}) : v;
    }
    if (field == "duration") return first_of(Stream_General, {L"Duration"});
    if (field == "video_duration") return first_of(Stream_Video, {L"Duration"});
    if (field == "frame_rate") {
      return first_of(Stream_Video, {L"FrameRate", L"FrameRate_Nominal", L"FrameRate_Original"});
    }
    if (field == "sample_rate") return first_of(Stream_Audio, {L"SamplingRate"});
    if (field == "nb_channel") return first_of(Stream_Audio, {L"Channel(s)"});
    throw std::out_of_range(std::string(field));
  }

  // The file's own reading of a field, when it has one: a transport stream's times, a sound file's length.
  [[nodiscard]] std::optional<double> stream_time(std::string_view field) const {
    if (field == "duration" && sound_seconds_) return sound_seconds_;
    if (field == "frame_rate" && track_frame_rate_) return track_frame_rate_;
    if (flv_ && field == "duration") return flv_->seconds;
    if (flv_ && field == "video_duration") return flv_->pictures_end;
    if (avi_ && field == "duration") return avi_->seconds;
    if (avi_ && field == "video_duration") return avi_->pictures_end;
    if (!stream_) return std::nullopt;
    if (field == "duration") return stream_->seconds;
    if (field == "video_duration") return stream_->pictures_end;
    if (field == "frame_rate" && raw(field).empty()) return stream_->frame_rate;  // MediaInfo's where it has one
    return std::nullopt;
  }

  // The picture rate a Matroska or WebM video track states, read only where MediaInfo names none.
  [[nodiscard]] std::optional<double> stated_frame_rate() const {
    const std::string format = narrow(mi_.Get(MediaInfoLib::Stream_General, 0, L"Format"));
    if ((format != "Matroska" && format != "WebM") || mi_.Count_Get(MediaInfoLib::Stream_Video) == 0 ||
        !raw("frame_rate").empty()) {
      return std::nullopt;
    }
    const auto frame_ns = detail::matroska_video_frame_ns(detail::read_from(bytes_));
    if (!frame_ns) return std::nullopt;
    return std::round(1e12 / static_cast<double>(*frame_ns)) / 1000;  // to the thousandth, as MediaInfo's
  }

  // What the blocks at the end of a Matroska or WebM file hold (detail::matroska_tail).
  [[nodiscard]] std::optional<detail::MatroskaTail> matroska_tail() const {
    const std::string format = narrow(mi_.Get(MediaInfoLib::Stream_General, 0, L"Format"));
    if (format != "Matroska" && format != "WebM") return std::nullopt;
    return detail::matroska_tail(bytes_.first(std::min<std::size_t>(bytes_.size(), 64U << 10U)),
                                 detail::read_from(bytes_), bytes_.size());
  }

  // A Matroska Duration is a claim the streams decide, either way: where a block starts after it, or the streams end
  // before it, their end is the length (a player plays them to there). Where their end cannot be told, a Duration
  // after the last block's start stands (that block may last seconds: a slide of a slide show).
  [[nodiscard]] std::optional<double> matroska_seconds(double stated, const std::optional<std::uint64_t>& end) const {
    if (!tail_) return std::nullopt;
    const double last = static_cast<double>(tail_->last_block_ns) / 1e9;
    const double slack = kStatedSlackSeconds + static_cast<double>(tail_->codec_delay_ns) / 1e9;
    if (end && (stated < last || stated > static_cast<double>(*end) / 1e9 + slack)) {
      return static_cast<double>(*end) / 1e9;
    }
    if (stated < last) return last;
    return std::nullopt;
  }

  // Where the streams of an ISO media file (MP4, MOV) end, as their sample tables show them.
  [[nodiscard]] std::optional<detail::IsoMediaStreamsEnd> iso_media_ends() const {
    const std::string format = narrow(mi_.Get(MediaInfoLib::Stream_General, 0, L"Format"));
    if (format != "MPEG-4" && format != "QuickTime") return std::nullopt;
    return detail::iso_media_streams_end(bytes_);
  }

  // How long a Matroska or WebM file that states no Duration lasts (a live recorder's, which never comes back to its
  // head): where its streams end, or where its last block starts when that end cannot be told.
  [[nodiscard]] std::optional<double> unstated_seconds() const {
    if (!tail_) return std::nullopt;
    return static_cast<double>(tail_->streams_end_ns.value_or(tail_->last_block_ns)) / 1e9;
  }

  MediaInfoLib::MediaInfo& mi_;
  std::span<const std::uint8_t> bytes_;
  std::optional<detail::TransportStreamTiming> stream_;
  std::optional<detail::FlvTiming> flv_;
  std::optional<detail::AviTiming> avi_;
  std::optional<double> sound_seconds_;
  std::optional<double> track_frame_rate_;
  std::optional<detail::MatroskaTail> tail_;
  std::optional<detail::IsoMediaStreamsEnd> iso_ends_;
};

// Feeds the buffer to MediaInfo as it asks for it: headers first, jumping wherever the format says the
// metadata lies (an MP4 index at the end, for instance), so only the parts it needs are read. Blocks start
// small and double: MediaInfo parses all of a block before it says it has enough, and for a stream of
// small frames (MPEG audio) a first block of 64 KiB meant parsing four times the frames it needed.
bool parse_container(MediaInfoLib::MediaInfo& mi, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kFirstChunk = std::size_t{4} * 1024;
  constexpr std::size_t kMaxChunk = std::size_t{1024} * 1024;
  const auto total = static_cast<ZenLib::int64u>(bytes.size());
  mi.Option(L"ParseSpeed", L"0");
  // Only the raw fields are read, never the human-readable "/String" texts MediaInfo would otherwise build
  // for every field (about 40 % of its parse time on a short MP4); the raw values are the same either way.
  mi.Option(L"ReadByHuman", L"0");
  mi.Open_Buffer_Init(total, 0);
  // A cut file is read as what it holds, as the pipelines read it: a block that holds a patched field goes
  // in as a patched copy.
  const auto patches = detail::cut_short_patches(bytes);
  std::vector<std::uint8_t> patched;
  std::size_t pos = 0;
  std::size_t chunk = kFirstChunk;
  std::size_t guard = 0;
  while (pos < bytes.size() && ++guard < 100000) {
    const std::size_t n = std::min(chunk, bytes.size() - pos);
    const std::uint8_t* block = bytes.data() + pos;
    if (std::any_of(patches.begin(), patches.end(),
                    [&](const detail::BytePatch& p) { return p.at + p.bytes.size() > pos && p.at < pos + n; })) {
      patched.assign(block, block + n);
      detail::apply_patches(patched, pos, patches);
      block = patched.data();
    }
    const std::size_t status = mi.Open_Buffer_Continue(block, n);
    pos += n;
    chunk = std::min(chunk * 2, kMaxChunk);
    if ((status & 0x08) != 0) break;  // finalised: it needs nothing more
    const ZenLib::int64u next = mi.Open_Buffer_Continue_GoTo_Get();
    if (next != static_cast<ZenLib::int64u>(-1)) {
      if (next >= total) break;
      pos = static_cast<std::size_t>(next);
      chunk = kFirstChunk;
      mi.Open_Buffer_Init(total, next);
    }
  }
  mi.Open_Buffer_Finalize();
  return mi.Count_Get(MediaInfoLib::Stream_General) > 0 &&
         !narrow(mi.Get(MediaInfoLib::Stream_General, 0, L"Format")).empty();
}

void copy_metadata_int(const detail::ContainerMetadata& parsed, std::string_view field,
                       std::optional<std::int64_t>& target, std::int64_t maximum) {
  const auto value = detail::metadata_int(detail::metadata_value(parsed, field));
  if (value && *value > 0 && *value <= maximum) target = *value;
}

void copy_duration(const detail::ContainerMetadata& parsed, detail::RichMetadata& target) {
  auto value = detail::metadata_value(parsed, "duration");
  if (const auto* span = std::get_if<detail::TimeSpan>(&value)) value = span->count();
  target.duration_seconds = detail::positive_float(value, kMaxDurationSeconds);
}

void copy_frame_rate(const detail::ContainerMetadata& parsed, detail::RichMetadata& target) {
  target.fps = detail::positive_float(detail::metadata_value(parsed, "frame_rate"), MAX_FRAME_RATE_FPS);
}

void copy_channel_count(const detail::ContainerMetadata& parsed, detail::RichMetadata& target) {
  copy_metadata_int(parsed, "nb_channel", target.channels, kMaxChannels);
}

}  // namespace

// ---- records -------------------------------------------------------------------------------------------

MediaProfile::MediaProfile(std::string mime_type, std::string modality, std::int64_t size_bytes)
    : mime_type_(std::move(mime_type)), modality_(std::move(modality)), size_bytes_(size_bytes) {}

Json MediaProfile::to_debug_info(bool include_rich_metadata) const {
  Json out = Json::object();
  out["mime_type"] = mime_type_;
  out["modality"] = modality_;
  out["size_bytes"] = size_bytes_;
  if (include_rich_metadata) {
    const Json rich = rich_fields();
    for (const auto& [key, value] : rich.items()) {
      if (!value.is_null()) out[key] = value;
    }
  }
  return out;
}

std::size_t MediaProfile::hash() const noexcept {
  std::size_t seed = std::hash<std::string_view>{}(class_name());
  hash_combine(seed, std::hash<std::string>{}(mime_type_));
  hash_combine(seed, std::hash<std::string>{}(modality_));
  hash_combine(seed, std::hash<std::int64_t>{}(size_bytes_));
  try {
    hash_combine(seed, std::hash<std::string>{}(orva_core::dump_json(rich_fields())));
  } catch (...) {
    // dump() cannot fail for finite numbers and nulls; hashing must not throw regardless.
  }
  return seed;
}

bool operator==(const MediaProfile& a, const MediaProfile& b) {
  return a.class_name() == b.class_name() && a.mime_type_ == b.mime_type_ && a.modality_ == b.modality_ &&
         a.size_bytes_ == b.size_bytes_ && a.rich_fields() == b.rich_fields();
}

ImageMediaProfile::ImageMediaProfile(std::string mime_type, std::string modality, std::int64_t size_bytes,
                                     std::optional<std::int64_t> width, std::optional<std::int64_t> height)
    : MediaProfile(std::move(mime_type), std::move(modality), size_bytes), width_(width), height_(height) {}

Json ImageMediaProfile::rich_fields() const {
  Json out = Json::object();
  out["width"] = optional_json(width_);
  out["height"] = optional_json(height_);
  return out;
}

VideoMediaProfile::VideoMediaProfile(std::string mime_type, std::string modality, std::int64_t size_bytes,
                                     std::optional<double> duration_seconds, std::optional<double> fps,
                                     std::optional<std::int64_t> width, std::optional<std::int64_t> height)
    : MediaProfile(std::move(mime_type), std::move(modality), size_bytes),
      duration_seconds_(duration_seconds),
      fps_(fps),
      width_(width),
      height_(height) {}

Json VideoMediaProfile::rich_fields() const {
  Json out = Json::object();
  out["duration_seconds"] = optional_json(duration_seconds_);
  out["fps"] = optional_json(fps_);
  out["width"] = optional_json(width_);
  out["height"] = optional_json(height_);
  return out;
}

AudioMediaProfile::AudioMediaProfile(std::string mime_type, std::string modality, std::int64_t size_bytes,
                                     std::optional<double> duration_seconds, std::optional<std::int64_t> sample_rate_hz,
                                     std::optional<std::int64_t> channels)
    : MediaProfile(std::move(mime_type), std::move(modality), size_bytes),
      duration_seconds_(duration_seconds),
      sample_rate_hz_(sample_rate_hz),
      channels_(channels) {}

Json AudioMediaProfile::rich_fields() const {
  Json out = Json::object();
  out["duration_seconds"] = optional_json(duration_seconds_);
  out["sample_rate_hz"] = optional_json(sample_rate_hz_);
  out["channels"] = optional_json(channels_);
  return out;
}

// ---- profiling -----------------------------------------------------------------------------------------

namespace detail {

const ProfilerBackends& default_profiler_backends() {
  static const ProfilerBackends backends{
      .sniff = [](std::span<const std::uint8_t> bytes) { return orva_inference::sniff_mime_type(bytes); },
      .extract_rich = &extract_rich_media_metadata,
  };
  return backends;
}

Json profile_debug_info(std::optional<std::size_t> size_bytes, const std::optional<std::string>& declared_mime_type,
                        std::string_view source_kind, std::string_view stage) {
  std::string modality = "unknown";
  if (declared_mime_type) {
    const std::string family = declared_mime_type->substr(0, declared_mime_type->find('/'));
    if (family == "image" || family == "video" || family == "audio") modality = family;
  }
  Json out = Json::object();
  out["stage"] = stage;
  out["modality"] = modality;
  out["source_kind"] = source_kind;
  if (size_bytes) out["size_bytes"] = *size_bytes;
  if (declared_mime_type) {
    out["mime_type"] = *declared_mime_type;
    out["mime_type_source"] = "declared";
  }
  return out;
}

namespace {

exceptions::MediaProfilingError profiling_error(std::size_t size_bytes, const std::optional<std::string>& declared,
                                                std::string_view source_kind, std::string message) {
  return exceptions::MediaProfilingError(exceptions::ErrorInit{
      .debug_info = profile_debug_info(size_bytes, declared, source_kind, "sniff"),
      ._message = std::move(message),
  });
}

// libmagic names a Matroska file by its document type ("video/webm", "video/x-matroska"), an ASF file as video
// ("video/x-ms-asf") and an MXF file as video ("video/mxf", the library's magic) whatever they hold; one whose
// tracks hold sound and no picture (a browser's recording of a microphone, a WMA file, an editing system's MXF of
// one sound track) is audio.
bool tracks_hold_audio_only(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_PROBE_INPUT_BYTES || !container_parser_available()) return false;
  try {
    MediaInfoLib::MediaInfo mi;  // closes itself when it goes
    if (!parse_container(mi, bytes)) return false;
    return mi.Count_Get(MediaInfoLib::Stream_Video) == 0 && mi.Count_Get(MediaInfoLib::Stream_Image) == 0 &&
           mi.Count_Get(MediaInfoLib::Stream_Audio) > 0;
  } catch (const std::exception&) {
    return false;  // unreadable tracks leave the name libmagic gave
  }
}

}  // namespace

MediaProfilePtr profile_media_with(std::optional<std::span<const std::uint8_t>> media,
                                   const std::optional<std::string>& declared_mime_type, std::string_view source_kind,
                                   bool include_rich_metadata, const ProfilerBackends& backends) {
  if (!media) {
    throw exceptions::MediaInputInvalidError({
        .valid_input = "Provide media bytes or an attachment containing bytes.",
        .debug_info = profile_debug_info(std::nullopt, declared_mime_type, source_kind, "validate"),
    });
  }
  const auto bytes = *media;
  if (bytes.empty()) {
    throw exceptions::MediaInputInvalidError({
        .valid_input = "Provide a non-empty media file and try again.",
        .debug_info = profile_debug_info(0, declared_mime_type, source_kind, "validate"),
    });
  }

  std::string detected;
  try {
    detected = backends.sniff(bytes);
  } catch (...) {
    orva_core::raise_from(
        profiling_error(
            bytes.size(), declared_mime_type, source_kind,
            "We could not inspect the media bytes to identify their format. Check the input and try again."),
        std::current_exception());
  }
  auto mime_type = exceptions::_safe_mime_type(Json(detected));
  if (!mime_type) {
    profiling_error(bytes.size(), declared_mime_type, source_kind,
                    "We could not determine a valid media format from these bytes. Provide the bytes of a supported "
                    "media file or try a different file.")
        .raise();
  }

  // libmagic names every ISO media file by its brand (an MP4 of AAC alone reads "video/mp4"); a file whose
  // index holds sound and no picture is audio.
  if ((*mime_type == "video/mp4" || *mime_type == "video/3gpp" || *mime_type == "video/3gpp2") &&
      iso_media_has_audio_only(bytes)) {
    mime_type = "audio/" + mime_type->substr(6);
  } else if ((*mime_type == "video/webm" || *mime_type == "video/x-matroska" || *mime_type == "video/mxf") &&
             tracks_hold_audio_only(bytes)) {
    mime_type = "audio/" + mime_type->substr(6);
  } else if (*mime_type == "video/x-ms-asf" && tracks_hold_audio_only(bytes)) {
    mime_type = "audio/x-ms-wma";  // the name players and systems give sound alone in ASF
  }
  const std::string modality = *mime_type == "application/octet-stream"
                                   ? std::string("unknown")
                                   : mime_type->substr(0, mime_type->find('/')).substr(0, 32);

  RichMetadata rich;
  if (include_rich_metadata) {
    try {
      rich = backends.extract_rich(bytes, *mime_type);
    } catch (const std::exception&) {
      // Rich facts are a bonus: a probe failure leaves them unknown and the profile stands.
      rich = {};
    }
  }

  const auto size = static_cast<std::int64_t>(bytes.size());
  if (modality == "image") {
    return std::make_shared<const ImageMediaProfile>(*mime_type, modality, size, rich.width, rich.height);
  }
  if (modality == "video") {
    return std::make_shared<const VideoMediaProfile>(*mime_type, modality, size, rich.duration_seconds, rich.fps,
                                                     rich.width, rich.height);
  }
  if (modality == "audio") {
    return std::make_shared<const AudioMediaProfile>(*mime_type, modality, size, rich.duration_seconds,
                                                     rich.sample_rate_hz, rich.channels);
  }
  return std::make_shared<const MediaProfile>(*mime_type, modality, size);
}

}  // namespace detail

MediaProfilePtr profile_media(std::span<const std::uint8_t> media, bool include_rich_metadata) {
  return detail::profile_media_with(media, std::nullopt, "bytes", include_rich_metadata,
                                    detail::default_profiler_backends());
}

MediaProfilePtr profile_media(const orva_inference::Attachment& media, bool include_rich_metadata) {
  const auto declared = media.mime_type ? exceptions::_safe_mime_type(Json(*media.mime_type)) : std::nullopt;
  std::optional<std::span<const std::uint8_t>> bytes;
  if (media.data.has_value()) bytes = media.data.span();
  return detail::profile_media_with(bytes, declared, "attachment", include_rich_metadata,
                                    detail::default_profiler_backends());
}

// ---- rich probe ----------------------------------------------------------------------------------------

namespace detail {

Json RichMetadata::to_json() const {
  Json out = Json::object();
  if (width) out["width"] = *width;
  if (height) out["height"] = *height;
  if (duration_seconds) out["duration_seconds"] = *duration_seconds;
  if (fps) out["fps"] = *fps;
  if (sample_rate_hz) out["sample_rate_hz"] = *sample_rate_hz;
  if (channels) out["channels"] = *channels;
  return out;
}

RichMetadata extract_rich_media_metadata(std::span<const std::uint8_t> media_bytes, std::string_view mime_type) {
  // A transport stream of any size is read: its probes take its first and last packets and follow its clock
  // through it packet by packet, which keeps nothing that grows with it (a day of a dashcam's recordings joined
  // by `cat` is gigabytes long).
  if (media_bytes.empty() ||
      (media_bytes.size() > MAX_PROBE_INPUT_BYTES &&
       !transport_stream_layout(media_bytes.first(std::min(media_bytes.size(), kTransportStreamHeadBytes))))) {
    return {};
  }
  if (mime_type.starts_with("image/")) {
    auto dims = extract_image_dimensions(media_bytes);
    if (!dims.empty()) return dims;
  }
  return probe_stream_metadata(media_bytes);
}

RichMetadata extract_image_dimensions(std::span<const std::uint8_t> media_bytes) {
  try {
    // Opening from a buffer reads the header only; pixels would be decoded on first access, which never comes.
    const vips::VImage image = open_image(media_bytes);
    const std::int64_t width = image.width();
    const std::int64_t height = image.height();
    if (width > 0 && width <= MAX_MEDIA_DIMENSION && height > 0 && height <= MAX_MEDIA_DIMENSION) {
      RichMetadata out;
      out.width = width;
      out.height = height;
      return out;
    }
  } catch (const std::exception&) {
    // The image path only ever narrows the facts; the container path gets its chance.
  }
  return {};
}

bool container_parser_available() {
  try {
    orva_core::check_optional_packages({std::string(kContainerParserPackage)}, "video");
  } catch (const orva_core::ImportError&) {
    return false;
  }
  return true;
}

bool read_container(std::span<const std::uint8_t> media_bytes,
                    const std::function<void(const ContainerMetadata&)>& read) {
  MediaInfoLib::MediaInfo mi;  // closes itself when it goes
  if (!parse_container(mi, media_bytes)) return false;
  read(MediaInfoMetadata(mi, media_bytes));
  return true;
}

RichMetadata probe_stream_metadata(std::span<const std::uint8_t> media_bytes) {
  if (!container_parser_available()) return {};
  try {
    RichMetadata result;
    read_container(media_bytes, [&](const ContainerMetadata& parsed) { result = read_container_metadata(parsed); });
    return result;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<double> probe_video_track_seconds(std::span<const std::uint8_t> media_bytes) {
  if (!container_parser_available()) return std::nullopt;
  try {
    std::optional<double> seconds;
    read_container(media_bytes, [&](const ContainerMetadata& parsed) {
      auto value = metadata_value(parsed, "video_duration");
      if (const auto* span = std::get_if<TimeSpan>(&value)) value = span->count();
      seconds = positive_float(value, kMaxDurationSeconds);
    });
    return seconds;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RichMetadata read_container_metadata(const ContainerMetadata& parsed) {
  RichMetadata out;
  copy_metadata_int(parsed, "width", out.width, MAX_MEDIA_DIMENSION);
  copy_metadata_int(parsed, "height", out.height, MAX_MEDIA_DIMENSION);
  copy_duration(parsed, out);
  copy_frame_rate(parsed, out);
  copy_metadata_int(parsed, "sample_rate", out.sample_rate_hz, kMaxSampleRateHz);
  copy_channel_count(parsed, out);
  return out;
}

MetadataValue metadata_value(const ContainerMetadata& parsed, std::string_view field) {
  try {
    if (!parsed.has(field)) return std::monostate{};
    return parsed.get(field);
  } catch (const std::out_of_range&) {
  } catch (const orva_core::TypeError&) {
  } catch (const std::invalid_argument&) {
  }
  return std::monostate{};
}

std::optional<std::int64_t> metadata_int(const MetadataValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) {
    if (!std::isfinite(*d)) return std::nullopt;
    const double t = std::trunc(*d);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  if (const auto* s = std::get_if<std::string>(&value)) return parse_whole_number(*s);
  return std::nullopt;
}

std::optional<double> positive_float(const MetadataValue& value, double maximum) {
  std::optional<double> out;
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out = static_cast<double>(*i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    out = *d;
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    out = parse_decimal(*s);
  }
  if (!out || !std::isfinite(*out) || *out <= 0 || *out > maximum) return std::nullopt;
  return out;
}

}  // namespace detail

}  // namespace orva_multimodal::utils
