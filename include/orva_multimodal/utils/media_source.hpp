// orva_multimodal/utils/media_source.hpp: a caller's media source, parsed once.
//   ParsedSource source(std::string("s3://media/cat.png"));
//   source.kind();     // SourceKind::s3_uri
//   source.url();      // the text split as a URL, once
//   source.label();    // "s3://media": the log-safe label, made once on first use
// Every reader, loader and converter input step takes a ParsedSource instead of splitting or labelling the
// caller's text again. Parsing reads nothing from the file system or the network. A ParsedSource is a
// value (its text shared, its bytes moved in); one instance is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_multimodal::utils {

// A caller's media source: raw bytes, text, or a path.
using MediaSource = std::variant<MediaBytes, std::string, std::filesystem::path>;

// What a source is by its form alone. `text` is anything else: a local path, base64 data, a Drive file id.
enum class SourceKind {
  bytes,        // raw bytes
  blank,        // text that is empty or only white space
  data_uri,     // "data:..." (after leading white space, any letter case)
  http_url,     // an http(s) URL with a host (not one below)
  gdrive_url,   // an http(s) URL of the Drive web host
  youtube_url,  // a YouTube link (is_youtube_url)
  s3_uri,       // "s3://..."
  other_url,    // another scheme followed by "://"
  text,
};

class ParsedSource {
 public:
  explicit ParsedSource(MediaSource source);

  [[nodiscard]] SourceKind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_bytes() const noexcept { return text_ == nullptr; }
  // The bytes of a byte source (empty for text); the caller may move them out.
  [[nodiscard]] MediaBytes& bytes() noexcept { return bytes_; }
  [[nodiscard]] const MediaBytes& bytes() const noexcept { return bytes_; }
  // The text of a text or path source, as given (empty for bytes); shared with the readers' jobs.
  [[nodiscard]] const std::string& text() const noexcept;
  [[nodiscard]] std::shared_ptr<const std::string> shared_text() const noexcept { return text_; }
  // The text split as a URL (RFC 3986 generic syntax); none for bytes, for text longer than any reader
  // takes (MAX_SOURCE_TEXT_BYTES) and for text whose authority is malformed (see url_malformed).
  [[nodiscard]] const std::optional<UrlParts>& url() const noexcept { return url_; }
  // True when the text is short enough to be a URL but its authority cannot be split (an unbalanced or
  // misplaced bracket, a bracketed host that is no IPv6 address).
  [[nodiscard]] bool url_malformed() const noexcept { return url_malformed_; }
  // The log-safe label of the source (describe_source), made on first use and kept.
  [[nodiscard]] const std::string& label() const;
  // "str" or "bytes": the name of the source's type in the converters' log lines.
  [[nodiscard]] std::string_view type_name() const noexcept { return is_bytes() ? "bytes" : "str"; }
  // "string" or "bytes": the source kind of the diagnostics.
  [[nodiscard]] std::string_view source_kind() const noexcept { return is_bytes() ? "bytes" : "string"; }
  // The source as the caller gave it (text or bytes), moved out.
  [[nodiscard]] MediaSource release() &&;

 private:
  MediaBytes bytes_;
  std::shared_ptr<std::string> text_;
  std::optional<UrlParts> url_;
  bool url_malformed_ = false;
  SourceKind kind_ = SourceKind::bytes;
  mutable std::optional<std::string> label_;
};

// True when the whole text has the form of a YouTube link: optional http(s) scheme, optional "www." or
// "m.", the main or short-link host, then an optional path. Reads nothing from the network.
bool is_youtube_url(std::string_view source);

}  // namespace orva_multimodal::utils
