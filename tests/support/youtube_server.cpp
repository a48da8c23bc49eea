/*
 * Plays YouTube's side of a transcript fetch: a watch page carries the API key, the player call
 * made with that key lists the caption tracks, and a track's URL, unless overridden, leads back
 * here for its XML. One dispatcher reduces each GET or POST to a path and hands it to a handler
 * that answers from the videos registered by id. Those videos, the recorded paths and the proxied
 * count share one mutex, so a test can add videos or read the records while requests are served.
 */
#include "support/youtube_server.hpp"

#include "orva_core/json.hpp"

namespace orva_test {

namespace {

// The spaces come before the script, so a larger padding pushes the key further into the page.
std::string watch_page(const std::string& id, std::size_t padding) {
  std::string page = "<!DOCTYPE html><html><head><title>Video " + id + "</title></head><body>";
  page.append(padding, ' ');
  page += "<script>var ytcfg = {\"INNERTUBE_API_KEY\":\"" + std::string(YouTubeTestServer::kApiKey) +
          "\",\"INNERTUBE_CLIENT_VERSION\":\"2.20240726.00.00\"};</script></body></html>";
  return page;
}

// The value begins with "cb.", which the handler looks for after "YES+" in the CONSENT cookie.
std::string consent_page(bool with_value) {
  return std::string("<html><body><form action=\"https://consent.youtube.com/s\" method=\"POST\">") +
         (with_value ? "<input type=\"hidden\" name=\"v\" value=\"cb.20240101-00-p0.en+FX+123\">" : "") +
         "<button>Accept all</button></form></body></html>";
}

}  // namespace

std::string timedtext_xml(int count) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript>";
  for (int i = 0; i < count; ++i) {
    // Snippet 3, for example, starts at 6.0 and ends at 7.5, half a second before the next.
    xml += "<text start=\"" + std::to_string(i * 2) + ".0\" dur=\"1.5\">line " + std::to_string(i) + "</text>";
  }
  return xml + "</transcript>";
}

YouTubeTestServer::YouTubeTestServer() {
  // One dispatcher for origin-form and absolute-form (proxied) targets alike.
  const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    if (path.rfind("http://", 0) == 0) {
      // Position 7 lies just past the scheme, so the slash found is the one that ends the host; a
      // target with no path becomes "/".
      const auto slash = path.find('/', 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
      // Held for this block only: handle() locks the same non-recursive mutex, so keeping it would
      // deadlock.
      std::lock_guard lock(mutex_);
      ++proxied_;
    }
    handle(path, req, res);
  };
  server().Get(".*", dispatch);
  server().Post(".*", dispatch);
  // Started last, once the routes are set and the members handle() uses exist.
  start();
}

void YouTubeTestServer::handle(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  // Held until the answer is built, so a concurrent add_video() cannot change the video being
  // read.
  std::unique_lock lock(mutex_);
  paths_.push_back(path);
  if (path == "/watch") {
    const auto it = videos_.find(req.get_param_value("v"));
    // An id never registered still gets a normal watch page; only the player call reports it
    // unavailable.
    const Video video = it == videos_.end() ? Video{} : it->second;
    const bool consented = req.get_header_value("Cookie").find("CONSENT=YES+cb.") != std::string::npos;
    switch (video.page) {
      case Page::consent:
        if (!consented) {
          res.set_content(consent_page(true), "text/html; charset=utf-8");
          return;
        }
        break;
      case Page::consent_forever:
        res.set_content(consent_page(true), "text/html; charset=utf-8");
        return;
      case Page::consent_no_value:
        res.set_content(consent_page(false), "text/html; charset=utf-8");
        return;
      case Page::captcha:
        res.set_content("<html><body><div class=\"g-recaptcha\" data-sitekey=\"x\"></div></body></html>", "text/html");
        return;
      case Page::no_key:
        res.set_content("<html><body>Something else</body></html>", "text/html");
        return;
      case Page::too_many:
        res.status = 429;
        res.set_content("<html>Too Many Requests</html>", "text/html");
        return;
      case Page::normal:
        break;
    }
    res.set_content(watch_page(req.get_param_value("v"), video.page_padding), "text/html; charset=utf-8");
    return;
  }
  if (path == "/youtubei/v1/player" && req.method == "POST") {
    if (req.get_param_value("key") != kApiKey) {
      res.status = 403;
      res.set_content(R"({"error":{"code":403,"message":"The caller does not have permission"}})", "application/json");
      return;
    }
    // With exceptions off, a malformed body parses to a discarded value, which is no object, so
    // the id stays empty.
    const auto body = orva_core::Json::parse(req.body, nullptr, false);
    const std::string id = body.is_object() ? body.value("videoId", "") : "";
    const auto it = videos_.find(id);
    if (it == videos_.end()) {
      res.set_content(R"({"playabilityStatus":{"status":"ERROR","reason":"This video is unavailable"}})",
                      "application/json");
      return;
    }
    const Video& video = it->second;
    // A redirect wins over a replacement body, and either wins over the data built from the
    // video's fields.
    if (!video.player_redirect.empty()) {
      res.status = 307;
      res.set_header("Location", video.player_redirect);
      return;
    }
    if (!video.player_body.empty()) {
      res.set_content(video.player_body, "application/json");
      return;
    }
    orva_core::Json data = {{"playabilityStatus", {{"status", video.playability}}}};
    if (!video.reason.empty()) data["playabilityStatus"]["reason"] = video.reason;
    // With captions off the key is absent altogether; with captions on and no tracks the list is
    // present but empty.
    if (video.captions) {
      orva_core::Json tracks = orva_core::Json::array();
      for (const auto& t : video.tracks) {
        // The "kind=asr" parameter lets the timedtext branch tell a generated track from a manual
        // one in the same language.
        orva_core::Json track = {{"baseUrl", t.url.empty() ? base_url() + "/api/timedtext?v=" + id + "&lang=" + t.code +
                                                                 (t.generated ? "&kind=asr" : "") + "&fmt=srv3"
                                                           : t.url},
                                 {"name", {{"simpleText", t.name}}},
                                 {"languageCode", t.code}};
        if (t.generated) track["kind"] = "asr";
        tracks.push_back(track);
      }
      data["captions"] = {{"playerCaptionsTracklistRenderer", {{"captionTracks", tracks}}}};
    }
    res.set_content(data.dump(), "application/json");
    return;
  }
  if (path == "/api/timedtext") {
    const auto it = videos_.find(req.get_param_value("v"));
    if (it != videos_.end()) {
      const bool generated = req.get_param_value("kind") == "asr";
      for (const auto& t : it->second.tracks) {
        if (t.code == req.get_param_value("lang") && t.generated == generated) {
          res.status = t.status;
          res.set_content(t.xml, "text/xml; charset=UTF-8");
          return;
        }
      }
    }
    res.status = 404;
    return;
  }
  res.status = 404;
}

void YouTubeTestServer::add_video(const std::string& id, Video video) {
  std::lock_guard lock(mutex_);
  videos_[id] = std::move(video);
}

int YouTubeTestServer::requests() const {
  std::lock_guard lock(mutex_);
  // Every handled request counts, those answered 404 included.
  return static_cast<int>(paths_.size());
}

int YouTubeTestServer::proxied_requests() const {
  std::lock_guard lock(mutex_);
  return proxied_;
}

std::vector<std::string> YouTubeTestServer::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

}  // namespace orva_test
