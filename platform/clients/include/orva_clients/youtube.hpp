// orva_clients/youtube.hpp: a client of the transcripts YouTube publishes for its videos.
//   auto session = std::make_shared<orva_clients::HttpSession>();
//   orva_clients::YouTubeTranscriptClient client(orva_clients::session_request_operation(session), proxy_url);
//   for (const auto& t : client.list("dQw4w9WgXcQ")) { ... t.language_code, t.is_generated ... }
//   auto snippets = client.fetch("dQw4w9WgXcQ", {"en"});   // text, start, duration (seconds)
// It reads the watch page (answering the consent page with its cookie when asked), the player data
// (playability, caption tracks) and the chosen track's timedtext XML (libxml2, no DTD, no external
// entities). Every request goes through one request operation, so a wrapper of it changes them all.
// Failures: the YouTubeTranscriptError kinds below (a refused request, or a redirect the HTTP layer did
// not follow, is the base class with its status as the underlying HttpStatusError; a reply past its bound
// is YouTubeReplyTooLarge, naming the document and the bound); the HTTP layer's other request failures
// (time-out, transport) pass through unchanged; a malformed transcript document is XmlParseError.
// Every call blocks.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_clients/errors.hpp"
#include "orva_clients/http.hpp"

namespace orva_clients {

// The generic failure: a transcript of `video_id()` could not be retrieved. Its kinds tell why.
// `underlying()` is the error it was raised while handling (an HttpStatusError for refused requests).
class YouTubeTranscriptError : public orva_core::ConcreteError<YouTubeTranscriptError, NamedError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "YouTubeTranscriptError";
  YouTubeTranscriptError(const std::string& message, std::string video_id, std::exception_ptr underlying = nullptr);
  [[nodiscard]] const std::string& video_id() const noexcept { return video_id_; }
  [[nodiscard]] const std::exception_ptr& underlying() const noexcept { return underlying_; }
  // The HTTP status of the underlying error, when it is a refused request.
  [[nodiscard]] std::optional<long> underlying_status() const;

 private:
  std::string video_id_;
  std::exception_ptr underlying_;
};

ORVA_CONCRETE_ERROR(YouTubeVideoUnavailable, YouTubeTranscriptError)     // the video does not exist or was removed
ORVA_CONCRETE_ERROR(YouTubeInvalidVideoId, YouTubeTranscriptError)       // the id is not a video id (checked before any request)
ORVA_CONCRETE_ERROR(YouTubeVideoUnplayable, YouTubeTranscriptError)      // playback refused for another reason
ORVA_CONCRETE_ERROR(YouTubeAgeRestricted, YouTubeTranscriptError)        // playback needs a signed-in adult
ORVA_CONCRETE_ERROR(YouTubeTranscriptsDisabled, YouTubeTranscriptError)  // the video has no caption tracks
ORVA_CONCRETE_ERROR(YouTubeNoTranscriptFound, YouTubeTranscriptError)    // none in the requested languages
ORVA_CONCRETE_ERROR(YouTubeIpBlocked, YouTubeTranscriptError)            // 429, a captcha page, or a bot check
ORVA_CONCRETE_ERROR(YouTubeConsentCookieError, YouTubeTranscriptError)   // the consent page could not be answered
ORVA_CONCRETE_ERROR(YouTubePageDataUnparsable, YouTubeTranscriptError)   // the page or player data is not what it should be

// A reply longer than its bound (orva_clients/reply_bounds.hpp): document() is what it was ("watch page",
// "player data", "caption track"), limit() the bound in bytes; underlying() is the HTTP layer's
// HttpResponseTooLargeError. The message names both: "The YouTube caption track was larger than the limit
// of 4 MiB."
class YouTubeReplyTooLarge : public orva_core::ConcreteError<YouTubeReplyTooLarge, YouTubeTranscriptError> {
 public:
  static constexpr std::string_view kClassName = "YouTubeReplyTooLarge";
  YouTubeReplyTooLarge(std::string document, std::size_t limit, std::string video_id,
                       std::exception_ptr underlying = nullptr);
  [[nodiscard]] const std::string& document() const noexcept { return document_; }
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

 private:
  std::string document_;
  std::size_t limit_;
};

// A transcript document that is not well-formed XML (or declares a document type, which is refused).
ORVA_CONCRETE_ERROR(XmlParseError, NamedError, std::runtime_error)

// One listed transcript.
struct TranscriptInfo {
  std::string language_code;
  std::string language;  // the track's display name
  bool is_generated = false;
};

struct TranscriptSnippet {
  std::string text;
  double start = 0;
  double duration = 0;
};

// The request operation a client sends every request through.
using RequestOperation = std::function<HttpResponse(const HttpRequest&)>;
// `session`'s send as a request operation (the session lives as long as the operation).
RequestOperation session_request_operation(std::shared_ptr<HttpSession> session);

// The site the client reads (https://www.youtube.com unless a test overrides it).
std::string youtube_base_url();

class YouTubeTranscriptClient {
 public:
  // `https_proxy`: the proxy URL every request goes through; none: direct.
  explicit YouTubeTranscriptClient(RequestOperation request, std::optional<std::string> https_proxy = std::nullopt);

  // The video's transcripts in the order the player lists them.
  [[nodiscard]] std::vector<TranscriptInfo> list(std::string_view video_id) const;
  // The transcript in the first of `language_codes` that is listed (a hand-made track before a generated
  // one of the same language), as snippets in playback order. A fetch that follows a list() of the same
  // video within a minute uses that listing's tracks once (the usual list-then-fetch of one conversion
  // costs three requests, not five); otherwise the tracks are read anew.
  [[nodiscard]] std::vector<TranscriptSnippet> fetch(std::string_view video_id,
                                                     const std::vector<std::string>& language_codes) const;

 private:
  struct Track {
    TranscriptInfo info;
    std::string url;
  };
  [[nodiscard]] std::vector<Track> tracks(const std::string& video_id) const;
  // Sends `request` for `document` (what a YouTubeReplyTooLarge names) of the video.
  [[nodiscard]] HttpResponse send(HttpRequest request, const std::string& video_id, std::string_view document) const;

  [[nodiscard]] std::optional<std::vector<Track>> take_listed(const std::string& video_id) const;

  RequestOperation request_;
  std::optional<std::string> proxy_;
  // The most recent listing of each video, taken by the next fetch of it (shared, so the client stays
  // copyable; guarded by its own mutex).
  struct Listed;
  std::shared_ptr<Listed> listed_;
};

// The snippets of a timedtext document ("<transcript><text start=".." dur="..">..</text>...").
std::vector<TranscriptSnippet> parse_timedtext(std::string_view xml);

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// Points the client at a test server while alive.
class ScopedYouTubeBaseUrl {
 public:
  explicit ScopedYouTubeBaseUrl(std::string base_url);
  ~ScopedYouTubeBaseUrl();
  ScopedYouTubeBaseUrl(const ScopedYouTubeBaseUrl&) = delete;
  ScopedYouTubeBaseUrl& operator=(const ScopedYouTubeBaseUrl&) = delete;

 private:
  std::string previous_;
};

}  // namespace testing

}  // namespace orva_clients
