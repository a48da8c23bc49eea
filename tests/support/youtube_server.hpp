// tests/support/youtube_server.hpp: loopback YouTube pages (watch page, player data, timedtext XML).
//   orva_test::YouTubeTestServer yt;
//   yt.add_video("abcdefghijk", {.tracks = {{.code = "en", .xml = "<transcript>...</transcript>"}}});
//   orva_clients::testing::ScopedYouTubeBaseUrl base(yt.base_url());
// Every failure the real site shows can be played: consent page, captcha, 429, playability errors,
// disabled captions, malformed player data and documents. Requests sent through a proxy (absolute
// targets) are served as well and counted, so the server doubles as the proxy of proxy tests.
#pragma once

#include <string>
#include <vector>

#include "support/http_servers.hpp"

namespace orva_test {

class YouTubeTestServer : public LoopbackServer {
 public:
  static constexpr const char* kApiKey = "AIzaTestKey_123";

  struct Track {
    std::string code;
    std::string name = "English";
    bool generated = false;
    std::string xml;   // the timedtext document
    int status = 200;  // the timedtext answer's status
    std::string url;   // overrides the track's URL (a foreign host, ...)
  };

  enum class Page {
    normal,
    consent,           // the consent page until the consent cookie is sent
    consent_forever,   // the consent page whatever the cookie
    consent_no_value,  // a consent page without the form's value
    captcha,
    no_key,    // a page without the player key
    too_many,  // 429
  };

  struct Video {
    Page page = Page::normal;
    std::string playability = "OK";
    std::string reason;
    bool captions = true;
    std::vector<Track> tracks;
    std::string player_body;      // replaces the player data (malformed data tests)
    std::string player_redirect;  // the player data answers 307 with this Location (another site)
    std::size_t page_padding = 0;
  };

  YouTubeTestServer();
  ~YouTubeTestServer() override { stop(); }

  void add_video(const std::string& id, Video video);

  [[nodiscard]] int requests() const;
  [[nodiscard]] int proxied_requests() const;
  // Paths of the requests, in order (without query).
  [[nodiscard]] std::vector<std::string> paths() const;

 private:
  void handle(const std::string& path, const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mutex_;
  std::map<std::string, Video> videos_;
  std::vector<std::string> paths_;
  int proxied_ = 0;
};

// A timedtext document of `count` snippets ("line N", 2 s apart, 1.5 s long).
std::string timedtext_xml(int count);

}  // namespace orva_test
