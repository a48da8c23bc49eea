// orva_multimodal/utils/media_utils.hpp: the media loader, which turns any media source into checked bytes.
//   auto [bytes, name] = co_await get_media_binary(std::string("s3://media/cat.png"), {{"image/png"}});
//   auto media = co_await get_media_binary(MediaBytes{...});   // raw bytes: name is std::nullopt
// Sources: raw bytes, strict base64 text, a local path, an http(s) URL, an S3 URI, a Google Drive link or
// file id. The content is always checked by libmagic against the allow-list ("image/", "video/" by
// default). Failures are taxonomy errors; blocking reads run on orva_core's worker pool.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/utils/media_source.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_multimodal::utils {

// MIME entries that admit a detected type equal to them or beginning with them; absent means the default.
using AllowedMimeTypes = std::optional<std::vector<std::string>>;

// The loaded media and the file name its source gives (none for bytes and base64).
struct MediaBinary {
  MediaBytes bytes;
  std::optional<std::string> filename;
};

// The allow-list used when a caller passes none.
inline constexpr std::array<std::string_view, 2> DEFAULT_ALLOWED_MIME_PREFIXES = {"image/", "video/"};
// Length bound of the source text that reaches the debug log.
inline constexpr std::size_t MAX_SOURCE_HINT_LENGTH = 512;

// Resolves `media_source` into admitted media bytes and a file name. Throws MediaInputInvalidError,
// MediaInputUnsupportedError and the typed source errors of the readers.
orva_core::Task<MediaBinary> get_media_binary(MediaSource media_source,
                                              AllowedMimeTypes allowed_mime_types = std::nullopt);
// The same for a source already parsed (ParsedSource): what every converter's input step awaits.
orva_core::Task<MediaBinary> load_media(ParsedSource source, AllowedMimeTypes allowed_mime_types = std::nullopt);

// Raw bytes or strict base64 text whose content is admitted; std::nullopt otherwise. Throws
// MediaInputUnsupportedError for content of a recognised type outside the allow-list.
std::optional<MediaBinary> _get_media_from_binary_or_base64(MediaSource media_source,
                                                            const AllowedMimeTypes& allowed_mime_types = std::nullopt);

// An external source (URL, S3, Drive, local path) whose content is admitted; std::nullopt otherwise.
orva_core::Task<std::optional<MediaBinary>> _get_media_from_external_source(
    MediaSource media_source, AllowedMimeTypes allowed_mime_types = std::nullopt);

// True when the content's detected MIME type is admitted; never throws.
bool is_valid_binary_data(std::span<const std::uint8_t> media_binary_data,
                          const AllowedMimeTypes& allowed_mime_types = std::nullopt);

// Throws MediaInputUnsupportedError when the content has a recognised type the allow-list does not admit.
void _raise_if_unsupported_mime_type(std::span<const std::uint8_t> media_binary,
                                     const AllowedMimeTypes& allowed_mime_types);

// The decoded bytes of strict base64 text whose content is admitted; std::nullopt otherwise; never throws.
std::optional<MediaBytes> get_media_from_base64(std::string_view media_source,
                                                const AllowedMimeTypes& allowed_mime_types = std::nullopt);

// Strict base64 (standard alphabet, exact "=" padding, nothing else); std::nullopt when not base64.
std::optional<MediaBytes> decode_strict_base64(std::string_view text);

// The trimmed, non-empty entries without repeats, in first-seen order.
std::vector<std::string> get_unique_non_empty_strings(const std::vector<std::string>& texts);
// The trimmed, non-blank entries joined by "\n", repeats kept.
std::string combine_strings(const std::vector<std::string>& texts);

}  // namespace orva_multimodal::utils
