// orva_core/url.hpp: the one reader of URL text (RFC 3986 generic syntax, no percent-decoding).
//   auto parts = orva_core::split_url("https://user@Host:8080/a/b.png?x=1");  // host "host", path "/a/b.png"
//   auto origin = orva_core::url_origin("s3://key:secret@bucket/k");          // scheme "s3", authority "bucket"
//   if (!orva_core::has_scheme_separator(text)) text = "https://" + text;    // a link written without scheme
// Every layer that reads an address (redaction, HTTP, S3, model ids, attachments, media sources) goes
// through here instead of splitting at "://" itself. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orva_core {

// A text read as a URL.
struct UrlParts {
  std::string scheme;                    // lower-cased; empty when the text has none
  std::optional<std::string> authority;  // after "//", as written; absent without "//"
  std::string host;                      // lower-cased, without user information, port and brackets
  std::string path;                      // up to "?" or "#"
  std::string query;                     // after "?", without it
  std::string fragment;                  // after "#", without it

  // The path without ";parameters" of its last segment (the http and https reading of a path).
  [[nodiscard]] std::string path_without_params() const;
  // The text of the path after its last "/".
  [[nodiscard]] std::string final_path_segment() const;
};

// Splits `text` as a URL; std::nullopt when its authority holds unbalanced square brackets or a
// bracketed host that is not an IPv6 address.
std::optional<UrlParts> split_url(std::string_view text);

// Where the first "://" of `text` is (std::string_view::npos: nowhere). The lenient reading of the
// helpers below: whatever precedes it is the scheme.
std::size_t find_scheme_separator(std::string_view text) noexcept;
inline bool has_scheme_separator(std::string_view text) noexcept {
  return find_scheme_separator(text) != std::string_view::npos;
}
// What follows the first "://"; std::nullopt without one.
std::optional<std::string_view> after_scheme_separator(std::string_view text) noexcept;

// The scheme (as written) and the authority of a text holding "://": the authority runs up to the first
// of `ends` and loses its user information (up to the last "@"). std::nullopt without "://".
struct UrlOrigin {
  std::string_view scheme;
  std::string_view authority;
};
std::optional<UrlOrigin> url_origin(std::string_view text, std::string_view ends = "/?#") noexcept;

}  // namespace orva_core
