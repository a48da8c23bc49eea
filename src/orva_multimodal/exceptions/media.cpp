/*
 * Builds the errors raised when an operation cannot take a media input or when a media input lacks
 * a track. For unsupported input, caller-supplied MIME types and input kinds are normalised first,
 * then turned into message values and diagnostics, and only then passed to the shared error base.
 * That work happens in a delegating constructor, so bad arguments throw std::invalid_argument
 * before any base or member exists. The cleaned lists of supported values stay in the error and
 * are added to its dictionary form.
 */
#include "orva_multimodal/exceptions/media.hpp"

#include <algorithm>
#include <array>

#include "../utils/detail/mime.hpp"
#include "../utils/detail/pcre.hpp"
#include "orva_core/text.hpp"

namespace orva_multimodal::exceptions {

namespace {

using orva_core::Json;

// Compared with already normalised text, so each entry must be lower case with underscores instead
// of spaces.
constexpr std::array<std::string_view, 8> kSupportedInputKinds = {"bytes", "base64",   "data_uri", "path",
                                                                  "url",   "http_url", "s3_uri",   "google_drive_url"};

const utils::detail::Pattern& mime_pattern_pattern() {
  static const utils::detail::Pattern p("(?:[a-z0-9!#$&^_.+-]+|\\*)/(?:[a-z0-9!#$&^_.+-]+|\\*)",
                                        utils::detail::Pattern::kWhole);
  return p;
}

// Before the first ";", trimmed, lower-cased, cut to 127 characters.
std::string base_mime_type(std::string_view value) {
  std::string mime = utils::detail::mime_base(value);
  mime.resize(orva_core::utf8::prefix(mime, MEDIA_MAX_MIME_TYPE_LENGTH).size());
  return mime;
}

std::optional<std::string> normalize_media_mime_type(std::string_view value) {
  std::string mime = base_mime_type(value);
  if (!utils::detail::is_mime_type(mime)) return std::nullopt;
  return mime;
}

// Accepts loosely written names: " Data URI " becomes "data_uri". Each inner space turns into its
// own underscore, so "data  uri" with two spaces becomes "data__uri" and yields nullopt.
std::optional<std::string> normalize_input_kind(std::string_view value) {
  std::string kind = orva_core::ascii_lower(orva_core::strip(value));
  std::replace(kind.begin(), kind.end(), ' ', '_');
  if (std::find(kSupportedInputKinds.begin(), kSupportedInputKinds.end(), kind) == kSupportedInputKinds.end()) {
    return std::nullopt;
  }
  return kind;
}

// std::unique drops only adjacent duplicates, so the sort must come first. It also makes the lists
// independent of the caller's order.
void sort_unique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Unusable entries are dropped silently, unlike the reported mime_type, which throws. The cap
// counts entries examined, not entries kept, so invalid ones use up places too.
std::vector<std::string> normalize_supported_mime_types(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  const std::size_t examined = std::min(values.size(), MAX_SUPPORTED_MIME_TYPES);
  for (std::size_t i = 0; i < examined; ++i) {
    std::string mime = base_mime_type(values[i]);
    if (!mime.empty() && mime.back() == '/') mime += '*';
    if (mime_pattern_pattern().full_match(mime)) out.push_back(std::move(mime));
  }
  sort_unique(out);
  return out;
}

std::vector<std::string> normalize_supported_input_kinds(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  // The limit for MIME types bounds this list as well.
  const std::size_t examined = std::min(values.size(), MAX_SUPPORTED_MIME_TYPES);
  for (std::size_t i = 0; i < examined; ++i) {
    if (auto kind = normalize_input_kind(values[i])) out.push_back(std::move(*kind));
  }
  sort_unique(out);
  return out;
}

std::string spaced(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

std::string join(const std::vector<std::string>& items, std::string_view sep, bool space_underscores = false) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += space_underscores ? spaced(item) : item;
  }
  return out;
}

}  // namespace

// Carries the result of one pass over the options to the private constructor, since the base and
// both member lists need values from the same computation.
struct MediaInputUnsupportedError::Prepared {
  ErrorInit init;
  std::vector<std::string> supported_mime_types;
  std::vector<std::string> supported_input_kinds;
};

MediaInputUnsupportedError::MediaInputUnsupportedError(InputUnsupportedOptions options)
    : MediaInputUnsupportedError([&] {
        Prepared p;
        p.supported_mime_types = normalize_supported_mime_types(options.supported_mime_types);
        p.supported_input_kinds = normalize_supported_input_kinds(options.supported_input_kinds);
        // nullopt means either "not given" or "not valid" here, so the checks below look at the
        // option again to tell the two apart.
        const auto mime = options.mime_type ? normalize_media_mime_type(*options.mime_type) : std::nullopt;
        const auto kind = options.input_kind ? normalize_input_kind(*options.input_kind) : std::nullopt;
        if (options.mime_type && !mime) {
          throw std::invalid_argument("mime_type must be a valid MIME type when reporting an unsupported media type.");
        }
        if (options.input_kind && !kind) {
          throw std::invalid_argument("input_kind must be a supported input form when reporting an unsupported input.");
        }
        // Invalid values have already thrown, so this is reached without a value only when the
        // caller gave neither option.
        if (!mime && !kind)
          throw std::invalid_argument("Provide mime_type or input_kind to identify the unsupported input.");

        // Both lists grow in step and are joined below. With MIME type "audio/ogg" and kind
        // "s3_uri", unsupported_input becomes "media type (MIME type audio/ogg) and s3 uri input
        // form".
        std::vector<std::string> unsupported;
        std::vector<std::string> guidance;
        if (mime) {
          unsupported.push_back("media type (MIME type " + *mime + ")");
          // Tests the normalised list, so a caller whose entries were all dropped gets the same
          // text as one who passed none.
          guidance.push_back(p.supported_mime_types.empty()
                                 ? std::string("No supported media types are configured for this operation. "
                                               "Configure accepted media types or select another operation.")
                                 : "Use one of these media types: " + join(p.supported_mime_types, ", ") + ".");
        }
        if (kind) {
          unsupported.push_back(spaced(*kind) + " input form");
          guidance.push_back(p.supported_input_kinds.empty()
                                 ? std::string("Check which input forms this operation accepts, or select another "
                                               "operation.")
                                 : "Use one of these input forms: " + join(p.supported_input_kinds, ", ", true) + ".");
        }
        DebugInfo diagnostics = detail::copy_debug_info(std::move(options.debug_info));
        // Written after the caller's debug info is copied, so the normalised values replace
        // entries of the same name.
        if (mime) diagnostics["mime_type"] = *mime;
        if (kind) diagnostics["input_kind"] = *kind;
        Json values = Json::object();
        values["unsupported_input"] = join(unsupported, " and ");
        values["supported_inputs"] = join(guidance, " ");
        p.init = ErrorInit{.debug_info = std::move(diagnostics), .message_values = std::move(values)};
        return p;
      }()) {}

MediaInputUnsupportedError::MediaInputUnsupportedError(Prepared prepared)
    : ConcreteError(detail::root, std::move(prepared.init)),
      supported_mime_types_(std::move(prepared.supported_mime_types)),
      supported_input_kinds_(std::move(prepared.supported_input_kinds)) {}

// A list that is empty after normalisation leaves its key out altogether instead of adding an
// empty array.
Json MediaInputUnsupportedError::to_safe_dict(SafeDictOptions options) const {
  Json out = ConcreteError::to_safe_dict(options);
  if (!supported_mime_types_.empty()) out["supported_mime_types"] = supported_mime_types_;
  if (!supported_input_kinds_.empty()) out["supported_input_kinds"] = supported_input_kinds_;
  return out;
}

namespace {

ErrorInit track_error_init(TrackMissingOptions options) {
  // The comparison is exact: "Audio" or " video" throws.
  if (options.track != "audio" && options.track != "video") {
    throw std::invalid_argument("track must be 'audio' or 'video'.");
  }
  DebugInfo diagnostics = detail::copy_debug_info(std::move(options.debug_info));
  // Must come before the track is moved into the message values below, which leaves options.track
  // unspecified.
  diagnostics["modality"] = options.track;
  Json values = Json::object();
  values["track"] = std::move(options.track);
  return ErrorInit{.debug_info = std::move(diagnostics), .message_values = std::move(values)};
}

}  // namespace

MediaTrackMissingError::MediaTrackMissingError(TrackMissingOptions options)
    : ConcreteError(detail::root, track_error_init(std::move(options))) {}

}  // namespace orva_multimodal::exceptions
