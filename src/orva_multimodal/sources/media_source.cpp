/*
 * Sorts a media source, given as bytes, text or path, by its form. The ParsedSource constructor
 * turns a path into text, splits that text as a URL once and derives the kind from the result, so
 * later readers need not parse it again. Byte sources stop before the text steps and leave the
 * text pointer null; text() and label() allow for both forms, and release() gives the content
 * back.
 */
#include "orva_multimodal/utils/media_source.hpp"

#include <utility>

#include "orva_core/text.hpp"
#include "orva_multimodal/utils/gdrive_utils.hpp"

namespace orva_multimodal::utils {

namespace {

using orva_core::ascii_lower;

// The prefix must be given in lower case, since only the text is folded.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// The order of the tests settles overlaps: a YouTube link is also an http URL, and one without a
// scheme, such as youtu.be/x, would otherwise count as text.
SourceKind kind_of(std::string_view text, const std::optional<UrlParts>& url) {
  if (orva_core::is_blank(text)) return SourceKind::blank;
  if (iequals_prefix(orva_core::strip(text), "data:")) return SourceKind::data_uri;
  if (is_youtube_url(text)) return SourceKind::youtube_url;
  if (!url) return SourceKind::text;
  if (url->scheme == "s3") return SourceKind::s3_uri;
  if (url->scheme == "http" || url->scheme == "https") {
    return url->host == GDRIVE_WEB_HOST ? SourceKind::gdrive_url : SourceKind::http_url;
  }
  if (!url->scheme.empty() && url->authority) return SourceKind::other_url;
  return SourceKind::text;
}

}  // namespace

ParsedSource::ParsedSource(MediaSource source) {
  if (auto* path = std::get_if<std::filesystem::path>(&source)) source = path->string();
  if (auto* bytes = std::get_if<MediaBytes>(&source)) {
    bytes_ = std::move(*bytes);
    return;
  }
  text_ = std::make_shared<std::string>(std::move(std::get<std::string>(source)));
  // No URL, path, S3 reference or Drive id is longer than this: such text is never split.
  if (text_->size() <= MAX_SOURCE_TEXT_BYTES) {
    url_ = split_url(*text_);
    url_malformed_ = !url_;
  }
  kind_ = kind_of(*text_, url_);
}

const std::string& ParsedSource::text() const noexcept {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

// The label is built on first use and kept, so even this const call may write to the object.
const std::string& ParsedSource::label() const {
  if (!label_) label_ = is_bytes() ? describe_source(std::span<const std::uint8_t>(bytes_)) : describe_source(*text_);
  return *label_;
}

MediaSource ParsedSource::release() && {
  if (is_bytes()) return std::move(bytes_);
  // Moved out when no reader's job still shares it.
  if (text_.use_count() == 1) return std::move(*text_);
  return *text_;
}

bool is_youtube_url(std::string_view source) {
  std::string_view rest = source;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (iequals_prefix(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  for (std::string_view prefix : {"www.", "m."}) {
    if (iequals_prefix(rest, prefix)) {
      // The prefix is optional: keep it only when a known host follows it.
      const std::string_view after = rest.substr(prefix.size());
      if (iequals_prefix(after, "youtube.com") || iequals_prefix(after, "youtu.be")) rest = after;
      break;
    }
  }
  std::string_view path;
  bool host_matched = false;
  for (std::string_view host : {"youtube.com", "youtu.be"}) {
    if (iequals_prefix(rest, host)) {
      path = rest.substr(host.size());
      host_matched = true;
      break;
    }
  }
  if (!host_matched) return false;
  if (path.empty()) return true;
  // A longer host is refused here: youtube.com.example/x leaves .example/x, which does not begin
  // with a slash.
  return path.front() == '/' && path.find('\n') == std::string_view::npos;
}

}  // namespace orva_multimodal::utils
