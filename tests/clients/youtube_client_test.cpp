#include <gtest/gtest.h>

#include <functional>

#include "orva_clients/reply_bounds.hpp"
#include "orva_clients/youtube.hpp"
#include "support/temp_dir.hpp"
#include "support/youtube_server.hpp"

namespace {

using orva_clients::YouTubeTranscriptClient;
using orva_test::YouTubeTestServer;
using Video = YouTubeTestServer::Video;
using Track = YouTubeTestServer::Track;

constexpr const char* kId = "abcDEF-_123";

class YouTubeClientTest : public ::testing::Test {
 protected:
  YouTubeTranscriptClient client(std::optional<std::string> proxy = std::nullopt) {
    return YouTubeTranscriptClient(orva_clients::session_request_operation(session_), std::move(proxy));
  }

  YouTubeTestServer yt_;
  orva_clients::testing::ScopedYouTubeBaseUrl base_{yt_.base_url()};
  std::shared_ptr<orva_clients::HttpSession> session_ = std::make_shared<orva_clients::HttpSession>();
};

TEST_F(YouTubeClientTest, ListsTracksAndFetchesTheHandMadeOneFirst) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript>"
      "<text start=\"1.5\" dur=\"2.25\">It&amp;#39;s &lt;b&gt;bold&lt;/b&gt; &amp;amp; caf\xc3\xa9</text>"
      "<text start=\"4\">no duration</text></transcript>";
  yt_.add_video(
      kId,
      {.tracks = {
           {.code = "id", .name = "Indonesian (auto-generated)", .generated = true, .xml = orva_test::timedtext_xml(1)},
           {.code = "en", .name = "English", .xml = orva_test::timedtext_xml(2)},
           {.code = "id", .name = "Indonesian", .xml = doc}}});
  const auto listed = client().list(kId);
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[0].language_code, "id");
  EXPECT_TRUE(listed[0].is_generated);
  EXPECT_EQ(listed[0].language, "Indonesian (auto-generated)");
  EXPECT_FALSE(listed[1].is_generated);

  const auto snippets = client().fetch(kId, {"fr", "id"});
  ASSERT_EQ(snippets.size(), 2U);
  EXPECT_EQ(snippets[0].text, "It's bold & caf\xc3\xa9");
  EXPECT_EQ(snippets[0].start, 1.5);
  EXPECT_EQ(snippets[0].duration, 2.25);
  EXPECT_EQ(snippets[1].duration, 0.0);
  EXPECT_EQ(client().fetch(kId, {"en"}).size(), 2U);
}

TEST_F(YouTubeClientTest, AFetchAfterAListingUsesItsTracksOnce) {
  yt_.add_video(kId, {.tracks = {{.code = "en", .xml = orva_test::timedtext_xml(2)}}});
  const auto c = client();
  (void)c.list(kId);
  EXPECT_EQ(c.fetch(kId, {"en"}).size(), 2U);
  EXPECT_EQ(yt_.paths(), (std::vector<std::string>{"/watch", "/youtubei/v1/player", "/api/timedtext"}));
  // The listing served one fetch; the next reads the tracks anew.
  (void)c.fetch(kId, {"en"});
  EXPECT_EQ(yt_.requests(), 6);
}

TEST_F(YouTubeClientTest, AnswersTheConsentPageWithItsCookie) {
  yt_.add_video(
      kId, {.page = YouTubeTestServer::Page::consent, .tracks = {{.code = "en", .xml = orva_test::timedtext_xml(3)}}});
  EXPECT_EQ(client().fetch(kId, {"en"}).size(), 3U);
  EXPECT_EQ(yt_.paths(), (std::vector<std::string>{"/watch", "/watch", "/youtubei/v1/player", "/api/timedtext"}));
}

TEST_F(YouTubeClientTest, FailuresAreTheirKinds) {
  using Page = YouTubeTestServer::Page;
  struct Case {
    std::string label;
    Video video;
    std::string_view kind;
    std::optional<long> status;
    std::vector<std::string> languages = {"en"};
  };
  const std::string ok_tracks_note;
  const std::vector<Case> cases = {
      {"429", {.page = Page::too_many}, "YouTubeIpBlocked", 429},
      {"captcha", {.page = Page::captcha}, "YouTubeIpBlocked", std::nullopt},
      {"bot check",
       {.playability = "LOGIN_REQUIRED", .reason = "Sign in to confirm you're not a bot"},
       "YouTubeIpBlocked",
       std::nullopt},
      {"consent kept", {.page = Page::consent_forever}, "YouTubeConsentCookieError", std::nullopt},
      {"consent without value", {.page = Page::consent_no_value}, "YouTubeConsentCookieError", std::nullopt},
      {"no player key", {.page = Page::no_key}, "YouTubePageDataUnparsable", std::nullopt},
      {"unavailable",
       {.playability = "ERROR", .reason = "This video is unavailable"},
       "YouTubeVideoUnavailable",
       std::nullopt},
      {"age",
       {.playability = "LOGIN_REQUIRED", .reason = "Sign in to confirm your age"},
       "YouTubeAgeRestricted",
       std::nullopt},
      {"unplayable",
       {.playability = "UNPLAYABLE", .reason = "Video unavailable in your country"},
       "YouTubeVideoUnplayable",
       std::nullopt},
      {"no captions", {.captions = false}, "YouTubeTranscriptsDisabled", std::nullopt},
      {"other language",
       {.tracks = {{.code = "de", .xml = orva_test::timedtext_xml(1)}}},
       "YouTubeNoTranscriptFound",
       std::nullopt},
      {"en-GB is not en",
       {.tracks = {{.code = "en-GB", .xml = orva_test::timedtext_xml(1)}}},
       "YouTubeNoTranscriptFound",
       std::nullopt},
      {"tracks not a list",
       {.player_body =
            R"({"playabilityStatus":{"status":"OK"},"captions":{"playerCaptionsTracklistRenderer":{"captionTracks":{}}}})"},
       "YouTubePageDataUnparsable",
       std::nullopt},
      {"track elsewhere",
       {.tracks = {{.code = "en", .url = "http://127.0.0.1:9/api/timedtext?v=x"}}},
       "YouTubePageDataUnparsable",
       std::nullopt},
      {"timedtext refused", {.tracks = {{.code = "en", .status = 403}}}, "YouTubeTranscriptError", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    yt_.add_video(kId, c.video);
    try {
      (void)client().fetch(kId, c.languages);
      ADD_FAILURE() << "no error";
    } catch (const orva_clients::YouTubeTranscriptError& e) {
      EXPECT_EQ(e.type_name(), c.kind);
      EXPECT_EQ(e.underlying_status(), c.status);
      EXPECT_EQ(e.video_id(), kId);
    }
  }
}

TEST_F(YouTubeClientTest, MalformedAnswersAndIdsFailBeforeTheyDoHarm) {
  // A text that is not a video id is refused before any request.
  EXPECT_THROW((void)client().list("../watch?v=x"), orva_clients::YouTubeInvalidVideoId);
  EXPECT_EQ(yt_.requests(), 0);

  // A player answer that is no JSON, or JSON nested 100,000 levels deep, is not JSON to the client.
  for (const std::string& body : {std::string("<html>not json</html>"),
                                  R"({"captions": )" + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
    yt_.add_video(kId, {.player_body = body});
    try {
      (void)client().list(kId);
      ADD_FAILURE() << "no error";
    } catch (const orva_clients::HttpRequestError& e) {
      EXPECT_NE(dynamic_cast<const orva_clients::HttpInvalidJsonError*>(&e), nullptr);
    }
  }

  orva_test::TempDir dir;
  const auto secret = dir.write("secret.txt", "TOP-SECRET");
  for (const std::string& xml : {std::string("<transcript><text start=\"0\">open"), std::string(""),
                                 "<?xml version=\"1.0\"?><!DOCTYPE transcript [<!ENTITY x SYSTEM \"file://" +
                                     secret.string() + "\">]><transcript><text start=\"0\">&x;</text></transcript>",
                                 std::string("<html><text start=\"0\">x</text></html>"),
                                 std::string("<transcript><text start=\"soon\">x</text></transcript>")}) {
    yt_.add_video(kId, {.tracks = {{.code = "en", .xml = xml}}});
    try {
      (void)client().fetch(kId, {"en"});
      ADD_FAILURE() << "no error for " << xml;
    } catch (const orva_clients::XmlParseError& e) {
      EXPECT_EQ(std::string(e.what()).find("TOP-SECRET"), std::string::npos);
    }
  }

  // Pages are bounded: an endless watch page stops the transfer, and the error names the page and its bound.
  yt_.add_video(kId, {.page_padding = std::size_t{9} << 20});
  try {
    (void)client().list(kId);
    ADD_FAILURE() << "no error";
  } catch (const orva_clients::YouTubeReplyTooLarge& e) {
    EXPECT_STREQ(e.what(), "The YouTube watch page was larger than the limit of 8 MiB.");
    EXPECT_EQ(e.document(), "watch page");
    EXPECT_EQ(e.limit(), orva_clients::MAX_VIDEO_PAGE_REPLY_BYTES);
    EXPECT_EQ(e.video_id(), kId);
    EXPECT_EQ(orva_core::type_name(e.underlying()), "HttpResponseTooLargeError");
  }
}

TEST_F(YouTubeClientTest, EveryRequestGoesThroughTheProxy) {
  // The site itself is unreachable; only the proxy (the fake pages, serving absolute targets) answers.
  orva_clients::testing::ScopedYouTubeBaseUrl unreachable("http://127.0.0.1:9");
  yt_.add_video(kId, {.tracks = {{.code = "en",
                                  .xml = orva_test::timedtext_xml(2),
                                  .url = "http://127.0.0.1:9/api/timedtext?v=" + std::string(kId) + "&lang=en"}}});
  EXPECT_EQ(client(yt_.base_url()).fetch(kId, {"en"}).size(), 2U);
  EXPECT_EQ(yt_.proxied_requests(), 3);
}

}  // namespace
