/*
 * Lists and downloads YouTube caption tracks through a request operation supplied by the caller.
 * tracks reads the watch page, answers a consent form if one appears, takes the API key from the
 * page and asks the player endpoint for the caption tracks; fetch picks one by language, downloads
 * it and hands the XML to parse_timedtext. A listing made by list is kept for a short time, so
 * that a fetch soon after can skip the first requests. Each request goes through send, which
 * applies the proxy and turns HTTP failures into exceptions that carry the video id.
 */
#include "orva_clients/youtube.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "orva_clients/reply_bounds.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/libxml2.hpp"
#include "orva_core/text_format.hpp"

namespace orva_clients {

namespace {

// How long a listing serves the next fetch of the same video.
constexpr std::chrono::seconds kListingReuse{60};
constexpr std::string_view kConsentAction = "action=\"https://consent.youtube.com/s\"";
constexpr std::string_view kApiKeyField = "\"INNERTUBE_API_KEY\":";
constexpr std::string_view kClientVersion = "2.20240726.00.00";

// Guards g_base_url, which is shared by all clients of the process and replaced by
// ScopedYouTubeBaseUrl.
std::mutex g_base_mutex;
std::string g_base_url = "https://www.youtube.com";

bool valid_video_id(std::string_view id) {
  return id.size() == 11 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The quoted value after `field` (JSON string without escapes, as the page writes the API key).
std::optional<std::string> quoted_after(std::string_view page, std::string_view field) {
  // Only the first occurrence of the field is tried. With the field "k": the text "k": "abc" gives
  // abc; a value that is empty, unterminated, longer than 256 bytes or holds a backslash gives
  // nullopt, since escapes are not decoded.
  auto at = page.find(field);
  if (at == std::string_view::npos) return std::nullopt;
  at = page.find_first_not_of(" \t", at + field.size());
  if (at == std::string_view::npos || page[at] != '"') return std::nullopt;
  const auto end = page.find('"', at + 1);
  if (end == std::string_view::npos || end - at - 1 > 256) return std::nullopt;
  std::string value(page.substr(at + 1, end - at - 1));
  if (value.empty() || contains(value, "\\")) return std::nullopt;
  return value;
}

// The consent form's "v" value (cb.…), which the consent cookie carries.
std::optional<std::string> consent_value(std::string_view page) {
  const auto form = page.find(kConsentAction);
  if (form == std::string_view::npos) return std::nullopt;
  // The search starts at the form, so a similar input earlier on the page is not taken. A value
  // such as cb.123 is returned; one without the cb. prefix counts as no answer.
  const auto value = quoted_after(page.substr(form), "name=\"v\" value=");
  if (!value || value->rfind("cb.", 0) != 0) return std::nullopt;
  return value;
}

// Null stands for both a missing key and a parent that is not an object. The pointer leads into j,
// so j must outlive it; tracks keeps the parsed reply in a local for that reason.
const orva_core::Json* member(const orva_core::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing member and one that is not a string both give an empty string, which callers treat as
// absent.
std::string string_member(const orva_core::Json& j, const char* key) {
  const auto* m = member(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Caption text is HTML inside XML: after the XML layer, undo the HTML escapes and drop markup tags.
std::string caption_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // One pass, and what is written is never scanned again: &amp;lt; comes out as &lt; and not as <,
  // and an escaped tag such as &lt;i&gt; ends as visible text instead of being dropped.
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      const auto end = in.find('>', i);
      // A < counts as markup only when a letter or a slash follows and a > comes later. So
      // <i>hi</i> gives hi, while the sign in "a < b" is kept.
      const bool tag = end != std::string_view::npos && i + 1 < in.size() &&
                       (std::isalpha(static_cast<unsigned char>(in[i + 1])) || in[i + 1] == '/');
      if (tag) {
        i = end;
        continue;
      }
    } else if (c == '&') {
      const auto end = in.find(';', i);
      // An escape may have at most nine characters between the ampersand and the semicolon. An
      // ampersand that starts no known escape is copied as it stands, so &nbsp; stays unchanged.
      if (end != std::string_view::npos && end - i <= 10) {
        const std::string_view name = in.substr(i + 1, end - i - 1);
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        bool done = false;
        for (const auto& [n, ch] : kNamed) {
          if (name == n) {
            out += ch;
            done = true;
          }
        }
        if (!done && name.size() > 1 && name[0] == '#') {
          const bool hex = name[1] == 'x' || name[1] == 'X';
          const std::string_view digits = name.substr(hex ? 2 : 1);
          unsigned long cp = 0;
          const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
          if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) {
            // &#39; and &#x27; both give an apostrophe. Zero becomes the replacement character
            // U+FFFD, and anything past the Unicode range is passed on as 0x110000, one beyond the
            // last code point.
            orva_core::append_utf8(out, cp == 0 ? char32_t{0xFFFD} : static_cast<char32_t>(std::min(cp, 0x110000UL)));
            done = true;
          }
        }
        if (done) {
          i = end;
          continue;
        }
      }
    }
    out += c;
  }
  return out;
}

std::optional<std::string> attribute(xmlNode* node, const char* name) {
  orva_core::XmlCharPtr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
  if (!value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value.get()));
}

// A missing attribute means 0, but one that is present must be a finite number from end to end:
// 1.5 passes, while 1.5s and inf throw and so refuse the whole transcript.
double seconds_attribute(xmlNode* node, const char* name) {
  const auto text = attribute(node, name);
  if (!text) return 0;
  double value = 0;
  const auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || p != text->data() + text->size() || !std::isfinite(value)) {
    throw XmlParseError("A transcript entry has a start or duration that is not a number.");
  }
  return value;
}

}  // namespace

YouTubeTranscriptError::YouTubeTranscriptError(const std::string& message, std::string video_id,
                                               std::exception_ptr underlying)
    : ConcreteError(message), video_id_(std::move(video_id)), underlying_(std::move(underlying)) {}

// Rethrowing is the way to learn the type held in an exception_ptr. Only an HttpStatusError gives
// a status, such as the 429 that send attaches; other causes, or none, give nullopt.
std::optional<long> YouTubeTranscriptError::underlying_status() const {
  if (!underlying_) return std::nullopt;
  try {
    std::rethrow_exception(underlying_);
  } catch (const HttpStatusError& e) {
    return e.status_code();
  } catch (...) {
    return std::nullopt;
  }
}

// The returned function shares ownership of the session, which therefore lives as long as any copy
// of that function.
RequestOperation session_request_operation(std::shared_ptr<HttpSession> session) {
  if (!session) throw orva_core::OptionValueError("The request operation needs a session.");
  return [session = std::move(session)](const HttpRequest& request) { return session->send(request); };
}

// Returns a copy, as the global may be replaced once the lock is released.
std::string youtube_base_url() {
  std::lock_guard lock(g_base_mutex);
  return g_base_url;
}

std::vector<TranscriptSnippet> parse_timedtext(std::string_view xml) {
  // A local static runs xmlInitParser exactly once, even when several threads parse their first
  // document together.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  // Checked before the size is narrowed to int for xmlReadMemory.
  if (xml.size() > MAX_CAPTION_TRACK_REPLY_BYTES) throw XmlParseError("The transcript document is too large.");
  // No entity substitution, no DTD loading, no network: entities stay unexpanded.
  orva_core::XmlDocPtr doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "timedtext.xml", nullptr,
                                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) throw XmlParseError("The transcript document is not well-formed XML.");
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    throw XmlParseError("The transcript document declares a document type, which is refused.");
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("transcript")) != 0) {
    throw XmlParseError("The document is not a transcript.");
  }
  std::vector<TranscriptSnippet> out;
  // Only text elements directly under the root become snippets; white space between them and other
  // elements are skipped.
  for (xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>("text")) != 0) {
      continue;
    }
    TranscriptSnippet snippet;
    snippet.start = seconds_attribute(node, "start");
    snippet.duration = seconds_attribute(node, "dur");
    orva_core::XmlCharPtr content(xmlNodeGetContent(node));
    // The XML layer has already undone one level of escaping: &amp;#39; in the document arrives
    // here as &#39; and leaves caption_text as an apostrophe. An entry without content keeps an
    // empty text.
    if (content) snippet.text = caption_text(reinterpret_cast<const char*>(content.get()));
    out.push_back(std::move(snippet));
  }
  return out;
}

// Listings by video id, each with the time it was stored. Being behind a pointer, they can be
// changed by the const methods list and fetch; the mutex guards the map.
struct YouTubeTranscriptClient::Listed {
  std::mutex mutex;
  std::map<std::string, std::pair<std::vector<Track>, std::chrono::steady_clock::time_point>> by_video;
};

YouTubeTranscriptClient::YouTubeTranscriptClient(RequestOperation request, std::optional<std::string> https_proxy)
    : request_(std::move(request)), proxy_(std::move(https_proxy)), listed_(std::make_shared<Listed>()) {
  if (!request_) throw orva_core::OptionValueError("The transcript client needs a request operation.");
}

YouTubeReplyTooLarge::YouTubeReplyTooLarge(std::string document, std::size_t limit, std::string video_id,
                                           std::exception_ptr underlying)
    : ConcreteError("The YouTube " + document + " was larger than the limit of " + describe_bound(limit) + ".",
                    std::move(video_id), std::move(underlying)),
      document_(std::move(document)),
      limit_(limit) {}

// Returns only replies with a status below 300. 429 is tested ahead of the general 400 branch,
// since it means a blocked address and has its own type. An oversized reply is reported under the
// name given in document; other exceptions of the request operation pass through unchanged.
HttpResponse YouTubeTranscriptClient::send(HttpRequest request, const std::string& video_id,
                                           std::string_view document) const {
  if (proxy_) request.proxy = *proxy_;
  HttpResponse resp;
  try {
    resp = request_(request);
  } catch (const HttpResponseTooLargeError& e) {
    throw YouTubeReplyTooLarge(std::string(document), e.limit(), video_id, std::current_exception());
  }
  if (resp.status == 429) {
    throw YouTubeIpBlocked("YouTube is refusing requests from this address.", video_id,
                           std::make_exception_ptr(HttpStatusError(resp.status)));
  }
  if (resp.status >= 300 && resp.status < 400) {
    // A redirect the HTTP layer did not follow (the player request carries a body): no page to read.
    throw YouTubeTranscriptError(
        "YouTube answered a transcript request with a redirect (HTTP " + std::to_string(resp.status) + ").", video_id,
        std::make_exception_ptr(HttpStatusError(resp.status)));
  }
  if (resp.status >= 400) {
    throw YouTubeTranscriptError(
        "YouTube refused a transcript request with status " + std::to_string(resp.status) + ".", video_id,
        std::make_exception_ptr(HttpStatusError(resp.status)));
  }
  return resp;
}

// Makes two requests, or three when consent is asked for. The base URL is read once, so the page,
// the player call and the check of the track addresses agree even if it is replaced meanwhile. The
// id is checked before any request.
std::vector<YouTubeTranscriptClient::Track> YouTubeTranscriptClient::tracks(const std::string& video_id) const {
  if (!valid_video_id(video_id)) throw YouTubeInvalidVideoId("The text is not a YouTube video id.", video_id);
  const std::string base = youtube_base_url();

  HttpRequest watch;
  watch.url = base + "/watch";
  watch.query = {{"v", video_id}};
  watch.headers = {{"Accept-Language", "en-US"}};
  watch.max_body_bytes = MAX_VIDEO_PAGE_REPLY_BYTES;
  auto page = send(watch, video_id, "watch page");
  std::string cookie;
  // The value cb.123 becomes the cookie CONSENT=YES+cb.123, and the page is asked for once more
  // with it. A second consent form is an error, so this cannot loop. The cookie is kept for the
  // player request too.
  if (contains(page.text(), kConsentAction)) {
    const auto value = consent_value(page.text());
    if (!value) throw YouTubeConsentCookieError("The YouTube consent page could not be answered.", video_id);
    cookie = "CONSENT=YES+" + *value;
    watch.headers.emplace_back("Cookie", cookie);
    page = send(watch, video_id, "watch page");
    if (contains(page.text(), kConsentAction)) {
      throw YouTubeConsentCookieError("YouTube kept asking for consent after the consent cookie was set.", video_id);
    }
  }
  // Comes before the search for the key, so that a captcha page without one is reported as a block
  // and not as an unreadable page.
  if (contains(page.text(), "class=\"g-recaptcha\"")) {
    throw YouTubeIpBlocked("YouTube answered with a captcha page.", video_id);
  }
  const auto key = quoted_after(page.text(), kApiKeyField);
  if (!key) throw YouTubePageDataUnparsable("The YouTube watch page holds no player key.", video_id);

  HttpRequest player;
  player.method = "POST";
  player.url = base + "/youtubei/v1/player";
  player.query = {{"key", *key}};
  player.headers = {{"Content-Type", "application/json"}, {"Accept-Language", "en-US"}};
  if (!cookie.empty()) player.headers.emplace_back("Cookie", cookie);
  player.body = orva_core::dump_json(
      {{"context", {{"client", {{"clientName", "WEB"}, {"clientVersion", kClientVersion}}}}}, {"videoId", video_id}});
  player.max_body_bytes = MAX_PLAYER_REPLY_BYTES;
  const auto data = send(player, video_id, "player data").json();
  if (!data.is_object()) throw YouTubePageDataUnparsable("The YouTube player data is not an object.", video_id);

  // A missing status means the reply has an unknown shape and is unparsable; a status other than
  // OK is YouTube's own refusal and gets a more precise type below.
  const auto* playability = member(data, "playabilityStatus");
  const std::string status = playability != nullptr ? string_member(*playability, "status") : std::string();
  const std::string reason = playability != nullptr ? string_member(*playability, "reason") : std::string();
  if (status.empty()) throw YouTubePageDataUnparsable("The YouTube player data has no playability status.", video_id);
  if (status != "OK") {
    // LOGIN_REQUIRED covers several cases, told apart by the English wording of reason, which the
    // en-US Accept-Language header asks for. With any other reason it falls through to
    // YouTubeVideoUnplayable.
    if (status == "LOGIN_REQUIRED" && contains(reason, "not a bot")) {
      throw YouTubeIpBlocked("YouTube asked to confirm that the client is not a bot.", video_id);
    }
    if (status == "AGE_CHECK_REQUIRED" || status == "AGE_VERIFICATION_REQUIRED" ||
        (status == "LOGIN_REQUIRED" && (contains(reason, "inappropriate") || contains(reason, "confirm your age")))) {
      throw YouTubeAgeRestricted("The YouTube video is age restricted.", video_id);
    }
    if (status == "ERROR") throw YouTubeVideoUnavailable("The YouTube video is unavailable.", video_id);
    throw YouTubeVideoUnplayable("The YouTube video cannot be played.", video_id);
  }

  const auto* captions = member(data, "captions");
  const auto* renderer = captions != nullptr ? member(*captions, "playerCaptionsTracklistRenderer") : nullptr;
  const auto* list = renderer != nullptr ? member(*renderer, "captionTracks") : nullptr;
  // A gap at any of the three levels means the video has no captions. An empty array is different:
  // it passes, list returns nothing and fetch ends in YouTubeNoTranscriptFound.
  if (list == nullptr) throw YouTubeTranscriptsDisabled("The YouTube video has no transcripts.", video_id);
  if (!list->is_array()) throw YouTubePageDataUnparsable("The YouTube caption tracks are not a list.", video_id);
  std::vector<Track> out;
  for (const auto& t : *list) {
    Track track;
    track.info.language_code = string_member(t, "languageCode");
    track.url = string_member(t, "baseUrl");
    track.info.is_generated = string_member(t, "kind") == "asr";
    if (const auto* name = member(t, "name")) {
      track.info.language = string_member(*name, "simpleText");
      const auto* runs = member(*name, "runs");
      // The display name comes either as simpleText or as a list of runs, of which the first is
      // used. It may stay empty; only the language code and the address are required.
      if (track.info.language.empty() && runs != nullptr && runs->is_array() && !runs->empty()) {
        track.info.language = string_member((*runs)[0], "text");
      }
    }
    // Only documents of the site itself are fetched, whatever the player data names.
    if (track.info.language_code.empty() || track.url.rfind(base + "/", 0) != 0) {
      // One bad track refuses the whole listing. The slash added to base matters: without it, a
      // longer host name that merely begins with base would match.
      throw YouTubePageDataUnparsable("A YouTube caption track is malformed.", video_id);
    }
    out.push_back(std::move(track));
  }
  return out;
}

std::vector<TranscriptInfo> YouTubeTranscriptClient::list(std::string_view video_id) const {
  const std::string id(video_id);
  auto all = tracks(id);
  std::vector<TranscriptInfo> out;
  out.reserve(all.size());
  for (const auto& t : all) out.push_back(t.info);
  // Locked only after tracks has returned, so a slow request never blocks other users of the
  // listings.
  std::lock_guard lock(listed_->mutex);
  const auto now = std::chrono::steady_clock::now();
  // Listings nobody fetched are dropped once stale, so the map stays small.
  std::erase_if(listed_->by_video, [&](const auto& e) { return now - e.second.second > kListingReuse; });
  listed_->by_video[id] = {std::move(all), now};
  return out;
}

// A listing serves one fetch: it leaves the map here whether fresh or stale, and the next fetch
// asks YouTube again. At exactly 60 seconds it is still used; after that the caller gets nullopt.
std::optional<std::vector<YouTubeTranscriptClient::Track>> YouTubeTranscriptClient::take_listed(
    const std::string& video_id) const {
  std::lock_guard lock(listed_->mutex);
  const auto it = listed_->by_video.find(video_id);
  if (it == listed_->by_video.end()) return std::nullopt;
  auto entry = std::move(it->second);
  listed_->by_video.erase(it);
  if (std::chrono::steady_clock::now() - entry.second > kListingReuse) return std::nullopt;
  return std::move(entry.first);
}

// The order of language_codes comes first, and within one language a track that is not generated
// beats a generated one. For de then en, a generated de track is chosen over a manual en track. An
// empty list of codes always ends in YouTubeNoTranscriptFound.
std::vector<TranscriptSnippet> YouTubeTranscriptClient::fetch(std::string_view video_id,
                                                              const std::vector<std::string>& language_codes) const {
  const std::string id(video_id);
  auto listed = take_listed(id);
  // A kept listing needs no new check of the id, as tracks accepted it before list stored it.
  // chosen points into this vector, which must stay unchanged until the download is set up.
  const auto all = listed ? std::move(*listed) : tracks(id);
  const Track* chosen = nullptr;
  for (const auto& code : language_codes) {
    for (const bool generated : {false, true}) {
      for (const auto& t : all) {
        if (chosen == nullptr && t.info.language_code == code && t.info.is_generated == generated) chosen = &t;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) {
    throw YouTubeNoTranscriptFound("No transcript of the YouTube video is in the requested languages.", id);
  }
  HttpRequest req;
  req.url = chosen->url;
  req.headers = {{"Accept-Language", "en-US"}};
  req.max_body_bytes = MAX_CAPTION_TRACK_REPLY_BYTES;
  const auto resp = send(req, id, "caption track");
  return parse_timedtext(resp.text());
}

namespace testing {

// Replaces the base URL for the whole process, not for one client. Each scope restores the value
// it found, so nested scopes must end in the reverse of the order they began.
ScopedYouTubeBaseUrl::ScopedYouTubeBaseUrl(std::string base_url) {
  std::lock_guard lock(g_base_mutex);
  previous_ = std::exchange(g_base_url, std::move(base_url));
}

ScopedYouTubeBaseUrl::~ScopedYouTubeBaseUrl() {
  std::lock_guard lock(g_base_mutex);
  g_base_url = std::move(previous_);
}

}  // namespace testing

}  // namespace orva_clients
