// orva_multimodal/utils/source_utils.hpp: readers of local files and web URLs, and log-safe source labels.
//   auto bytes = get_file_from_file_path("/data/cat.png");          // std::nullopt: not a local path
//   auto body = co_await get_file_from_url("https://host/cat.png");  // typed source error on failure
//   logger->debug("reading %s", describe_source(text));             // "https://host", "cat.png", ...
// Readers answer std::nullopt when a text is not their kind of source; everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/url.hpp"

namespace orva_clients {
class HttpSession;
}

namespace orva_multimodal::utils {

// Media content as raw bytes.
using MediaBytes = std::vector<std::uint8_t>;

// The longest file name, in characters, that a source label shows.
inline constexpr std::size_t MAX_LOGGED_NAME_LENGTH = 64;
// The longest text, in characters, that looks_like_missing_path treats as a path.
inline constexpr std::size_t MAX_PATH_LENGTH = 4096;
// The longest path component, in characters, that looks_like_missing_path accepts.
inline constexpr std::size_t MAX_NAME_LENGTH = 255;
// The longest texts a reader takes, from the limits of what they name; longer text is no source of that
// kind and is refused before any work. A URL: 8000 octets, what RFC 9110 asks every party to accept. A
// local path: PATH_MAX (4096 bytes with its terminating NUL). S3 (in s3_utils) and Drive ids (in
// gdrive_utils) have their own.
inline constexpr std::size_t MAX_URL_BYTES = 8000;
inline constexpr std::size_t MAX_PATH_BYTES = 4095;
// No reader takes a text longer than this: the loader tries none of them.
inline constexpr std::size_t MAX_SOURCE_TEXT_BYTES = MAX_URL_BYTES;

// URL text is read by orva_core's one URL reader (orva_core/url.hpp).
using orva_core::split_url;
using orva_core::UrlParts;

// The number of characters (code points) of UTF-8 text.
std::size_t text_length(std::string_view text) noexcept;

// A short log-safe label: "<bytes len=N>", "scheme://host", a bare file name (of a text with a separator
// or an extension), a Drive file id, or else "<string len=N>": any other text shows its length only.
std::string describe_source(std::string_view source);
std::string describe_source(std::span<const std::uint8_t> source);

// The bytes of the local file `source` names; std::nullopt when the text is blank, starts with a URL
// scheme and "://", or names nothing while not looking like a path. Only regular files are read.
// Throws the typed source errors (not found, access denied, read failure).
std::optional<MediaBytes> get_file_from_file_path(std::string_view source);

// How long a media download from a URL may take, in seconds, unless its caller says otherwise (the media
// loader, profile_media).
inline constexpr int URL_TIMEOUT_SECONDS = 30;

// Downloads `file_source` when it is an http(s) URL with a host (std::nullopt otherwise). `timeout`
// bounds the whole request in seconds. A given `session` is used and left open; without one the call
// makes and closes its own. Throws the typed source errors for a status other than 200 or a failure.
orva_core::Task<std::optional<MediaBytes>> get_file_from_url(std::string file_source, int timeout = URL_TIMEOUT_SECONDS,
                                                             std::shared_ptr<orva_clients::HttpSession> session = {});

// True when `source` looks like a local path (a separator or an extension) that does not exist.
bool looks_like_missing_path(std::string_view source);

// Standard base64 (RFC 4648, padded, no line breaks).
std::string encode_file_to_base64(std::span<const std::uint8_t> file_binary);

namespace detail {
// The whole content of the regular file at `path`. Directories, devices and pipes are refused before any
// read (orva_core::OSError); other failures are std::system_error with the errno. No text names the path.
MediaBytes read_regular_file(const std::string& path);

// The limits of a URL download given `timeout` seconds: the whole request within the time-out (at least
// 1 s), and, once the answer has begun, the HTTP layer's progress floor over the layer's own window, so an
// answer that falls silent ends after that window even when the time-out allows a large file an hour.
struct WebSourceLimits {
  std::chrono::milliseconds total;
  std::chrono::milliseconds progress_window;
};
[[nodiscard]] WebSourceLimits web_source_limits(int timeout);
}  // namespace detail

}  // namespace orva_multimodal::utils
