#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "orva_clients/errors.hpp"
#include "orva_clients/http.hpp"
#include "orva_clients/youtube.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/temp_dir.hpp"
#include "support/youtube_server.hpp"

namespace {

namespace ex = orva_multimodal::exceptions;
namespace yt = orva_clients;
using namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch;
using orva_core::Json;
using orva_test::YouTubeTestServer;

constexpr const char* kId = "dQw4w9WgXcQ";

std::string transcript_xml(std::initializer_list<std::string> lines) {
  std::string xml = "<transcript>";
  double start = 1.5;
  for (const auto& l : lines) {
    xml += R"(<text start=")" + Json(start).dump() + R"(" dur="2.25">)" + l + "</text>";
    start += 3;
  }
  return xml + "</transcript>";
}

// Puts a stub video-page extractor first on PATH while alive; it prints `record` (or fails with `exit`)
// and writes its arguments to args.txt.
class StubExtractor {
 public:
  explicit StubExtractor(const std::string& record, int exit = 0) : available_("yt-dlp", true) {
    const auto script = dir_.write("yt-dlp", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir_.path() / "args.txt").string() +
                                                 "\nprintf '%s\\n' '" + record + "'\nexit " + std::to_string(exit) + "\n");
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    previous_ = path ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + previous_).c_str(), 1);
  }
  ~StubExtractor() { ::setenv("PATH", previous_.c_str(), 1); }
  [[nodiscard]] std::string args() const {
    std::ifstream in(dir_.path() / "args.txt");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  orva_test::TempDir dir_;
  orva_core::testing::ScopedOptionalPackage available_;
  std::string previous_;
};

class YouTubeFetchTest : public orva_test::AsyncTest {
 protected:
  std::vector<orva_core::AudioTranscript> convert(FetchBasedYouTubeAudioToText& c, std::string source) {
    return run(c.convert(std::move(source)));
  }
  template <class E>
  E convert_fails(FetchBasedYouTubeAudioToText& c, orva_multimodal::modality_converter::ConverterSource source) {
    return orva_test::expect_throw<E>([&] { (void)run(c.convert(std::move(source))); });
  }

  YouTubeTestServer server;
  yt::testing::ScopedYouTubeBaseUrl base{server.base_url()};
  orva_core::testing::ScopedOptionalPackage no_extractor{"yt-dlp", false};
};

TEST(YouTubeFetchOptions, DefaultsAndValidationInConstructorOrder) {
  FetchBasedYouTubeAudioToText plain;
  EXPECT_EQ(plain.preferred_lang_ids, (std::vector<std::string>{"id", "en"}));
  EXPECT_FALSE(plain.allow_non_preferred_lang_ids);
  EXPECT_FALSE(plain.allow_auto_generated_transcripts);
  EXPECT_EQ(plain.proxy, std::nullopt);
  EXPECT_EQ(plain.timeout, 30.0);
  EXPECT_EQ(FetchBasedYouTubeAudioToText({.preferred_lang_ids = Json::array()}).preferred_lang_ids,
            (std::vector<std::string>{"id", "en"}));
  EXPECT_EQ(FetchBasedYouTubeAudioToText({.preferred_lang_ids = {" en "}}).preferred_lang_ids,
            (std::vector<std::string>{" en "}));
  EXPECT_EQ(FetchBasedYouTubeAudioToText({.timeout = 30}).timeout, 30.0);
  EXPECT_EQ(FetchBasedYouTubeAudioToText({.timeout = 0.5}).timeout, 0.5);
  EXPECT_EQ(FetchBasedYouTubeAudioToText({.proxy = "HTTP://user:pw@proxy.example:8080"}).proxy,
            "HTTP://user:pw@proxy.example:8080");
  EXPECT_EQ(FetchBasedYouTubeAudioToText({.proxy = "socks5h://proxy.example:1080"}).proxy,
            "socks5h://proxy.example:1080");

  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    YouTubeFetchOptions options;
    const char* parameter;
  } refused[] = {
      {{.preferred_lang_ids = "en"}, "preferred_lang_ids"},
      {{.preferred_lang_ids = ""}, "preferred_lang_ids"},
      {{.preferred_lang_ids = {"en", ""}}, "preferred_lang_ids"},
      {{.preferred_lang_ids = {"  "}}, "preferred_lang_ids"},
      {{.preferred_lang_ids = {"en", 3}}, "preferred_lang_ids"},
      {{.preferred_lang_ids = Json{{"en", true}}}, "preferred_lang_ids"},
      {{.timeout = true}, "timeout"},
      {{.timeout = 0}, "timeout"},
      {{.timeout = -1}, "timeout"},
      {{.timeout = inf}, "timeout"},
      {{.timeout = std::nan("")}, "timeout"},
      {{.timeout = "30"}, "timeout"},
      {{.proxy = ""}, "proxy"},
      {{.proxy = "http://proxy.example :8080"}, "proxy"},
      {{.proxy = " http://proxy.example:8080"}, "proxy"},
      {{.proxy = "http://:8080"}, "proxy"},
      {{.proxy = "http://proxy.example:abc"}, "proxy"},
      {{.proxy = "http://proxy.example:70000"}, "proxy"},
      {{.proxy = "ftp://proxy.example:21"}, "proxy"},
      {{.proxy = "proxy.example:8080"}, "proxy"},
      {{.proxy = 8080}, "proxy"},
      // The first fault in constructor order is the one reported.
      {{.preferred_lang_ids = "en", .timeout = 0}, "preferred_lang_ids"},
      {{.proxy = "", .timeout = 0}, "proxy"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.options.preferred_lang_ids.dump() + " " + c.options.proxy.dump() + " " + c.options.timeout.dump());
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>(
        [&] { FetchBasedYouTubeAudioToText converter(c.options); });
    EXPECT_EQ(e.debug_info["parameter"], c.parameter);
    EXPECT_EQ(e.debug_info["component"], "FetchBasedYouTubeAudioToText");
    EXPECT_EQ(e.debug_info["stage"], "configure");
  }
  // Options are checked before the client's availability.
  orva_core::testing::ScopedOptionalPackage missing("youtube-transcript", false);
  EXPECT_THROW(FetchBasedYouTubeAudioToText({.timeout = 0}), ex::ComponentConfigError);
  const auto e = orva_test::expect_throw<ex::MediaBackendUnavailableError>([] { FetchBasedYouTubeAudioToText c; });
  EXPECT_NE(std::string(e.what()).find("YouTube transcript"), std::string::npos);
}

TEST(YouTubeFetchOptions, KeywordConstructionAndOlderNames) {
  const auto c = TranscriptFetchBasedYouTubeAudioToText::from_kwargs(
      {{"preferred_lang_ids", Json{"en"}}, {"allow_auto_generated_transcripts", true}, {"timeout", 5}});
  static_assert(std::is_same_v<YouTubeTranscriptAudioToText, FetchBasedYouTubeAudioToText>);
  EXPECT_EQ(c->class_name(), "FetchBasedYouTubeAudioToText");
  EXPECT_EQ(c->preferred_lang_ids, std::vector<std::string>{"en"});
  EXPECT_TRUE(c->allow_auto_generated_transcripts);
  EXPECT_EQ(c->timeout, 5.0);
  EXPECT_THROW((void)FetchBasedYouTubeAudioToText::from_kwargs({{"languages", Json{"en"}}}), orva_core::TypeError);
}

TEST(YouTubeFetchOptions, HostCheck) {
  const struct {
    const char* source;
    bool accepted;
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", true},
      {"  https://youtu.be/dQw4w9WgXcQ\n", true},
      {"youtu.be/dQw4w9WgXcQ", true},
      {"HTTPS://WWW.YOUTUBE.COM/watch?v=dQw4w9WgXcQ", true},
      {"https://a.b.music.youtube.com/x", true},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", true},
      {"https://youtubekids.com/watch?v=dQw4w9WgXcQ", true},
      {"ftp://www.youtube.com/watch?v=dQw4w9WgXcQ", false},
      {"https://notyoutube.com/watch?v=dQw4w9WgXcQ", false},
      {"https://www.youtu.be/dQw4w9WgXcQ", false},
      {"https://youtube.com.example/watch?v=dQw4w9WgXcQ", false},
      {"/watch?next=https://youtube.com/x", false},
      {"https://[youtube.com/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(_is_youtube_url(c.source), c.accepted);
  }
}

TEST_F(YouTubeFetchTest, VideoIdFromTheLinkPatternsWithoutTheExtractor) {
  FetchBasedYouTubeAudioToText c;
  const struct {
    const char* link;
    const char* id;  // nullptr: refused
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&v=AAAAAAAAAAA", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?list=x&v=AAAAAAAAAAA&t=1&v=BBBBBBBBBBB", "BBBBBBBBBBB"},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQX", "dQw4w9WgXcQ"},
      {"youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://m.youtube.com/shorts/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtubekids.com/v/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/e/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/live/dQw4w9WgXcQ", nullptr},
      {"https://WWW.YOUTUBE.COM/watch?v=dQw4w9WgXcQ", nullptr},
      {"https://www.youtube.com/watch?v=short", nullptr},
      {"https://vimeo.com/watch?v=dQw4w9WgXcQ", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.link);
    if (k.id != nullptr) {
      EXPECT_EQ(c._extract_video_id(k.link), k.id);
    } else {
      const auto e = orva_test::expect_throw<ex::MediaInputInvalidError>([&] { (void)c._extract_video_id(k.link); });
      EXPECT_EQ(std::string(e.what()),
                "No media could be loaded from the supplied input. Provide the URL of a YouTube video, for example "
                "https://www.youtube.com/watch?v=<video id>.");
      EXPECT_EQ(e.debug_info["stage"], "validate");
    }
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(YouTubeFetchTest, VideoIdFromTheExtractorAndItsFallbacks) {
  FetchBasedYouTubeAudioToText c({.proxy = "http://user:secret@proxy.example:3128", .timeout = 7});
  {
    StubExtractor stub(R"({"extractor_key": "Youtube", "id": "EXTRACTOR01"})");
    // The extractor's id wins over the one in the link; a live page resolves only through it.
    EXPECT_EQ(c._extract_video_id("https://www.youtube.com/watch?v=dQw4w9WgXcQ"), "EXTRACTOR01");
    EXPECT_EQ(c._extract_video_id("https://www.youtube.com/live/xyz"), "EXTRACTOR01");
    const auto args = stub.args();
    EXPECT_NE(args.find("--skip-download"), std::string::npos);
    EXPECT_NE(args.find("--socket-timeout\n7"), std::string::npos);
    EXPECT_NE(args.find("--config-locations"), std::string::npos);
    // Neither the proxy (with its credentials) nor the link is on the command line.
    EXPECT_EQ(args.find("secret"), std::string::npos) << args;
    EXPECT_EQ(args.find("youtube.com"), std::string::npos) << args;
  }
  for (const auto& [record, exit] : std::vector<std::pair<std::string, int>>{
           {R"({"extractor_key": "Generic", "id": "EXTRACTOR01"})", 0},
           {R"({"extractor_key": "Youtube", "id": ""})", 0},
           {"not json", 0},
           {R"({"extractor_key": "Youtube", "id": "EXTRACTOR01"})", 1}}) {
    SCOPED_TRACE(record);
    StubExtractor stub(record, exit);
    EXPECT_EQ(c._extract_video_id("https://www.youtube.com/watch?v=dQw4w9WgXcQ"), "dQw4w9WgXcQ");
  }
  // A link off the service's hosts never reaches the extractor.
  StubExtractor stub(R"({"extractor_key": "Youtube", "id": "EXTRACTOR01"})");
  EXPECT_THROW((void)c._extract_video_id("https://example.com/watch?v=dQw4w9WgXcQ"), ex::MediaInputInvalidError);
  EXPECT_EQ(stub.args(), "");
}

TEST_F(YouTubeFetchTest, LanguageSelection) {
  using Track = YouTubeTestServer::Track;
  const auto manual = [](const char* code) { return Track{.code = code, .xml = transcript_xml({"hi"})}; };
  const auto generated = [](const char* code) {
    return Track{.code = code, .generated = true, .xml = transcript_xml({"hi"})};
  };
  const struct {
    std::vector<Track> tracks;
    YouTubeFetchOptions options;
    const char* chosen;  // nullptr: no match
  } cases[] = {
      {{manual("en"), manual("id")}, {}, "id"},
      {{generated("id")}, {}, nullptr},
      {{generated("id")}, {.allow_auto_generated_transcripts = true}, "id"},
      {{manual("fr"), generated("id")},
       {.allow_non_preferred_lang_ids = true, .allow_auto_generated_transcripts = true},
       "fr"},
      {{generated("fr")}, {.allow_non_preferred_lang_ids = true}, nullptr},
      {{generated("fr")}, {.allow_non_preferred_lang_ids = true, .allow_auto_generated_transcripts = true}, "fr"},
      {{manual("fr"), manual("de")}, {.allow_non_preferred_lang_ids = true}, "fr"},
      {{manual("en-GB")}, {.preferred_lang_ids = {"en"}}, nullptr},
      {{manual("EN")}, {.preferred_lang_ids = {"en"}}, nullptr},
      {{}, {.allow_non_preferred_lang_ids = true, .allow_auto_generated_transcripts = true}, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string number = std::to_string(n++);
    const std::string id = "video" + number + std::string(6 - number.size(), '_');
    SCOPED_TRACE(id);
    server.add_video(id, {.tracks = c.tracks});
    FetchBasedYouTubeAudioToText converter(c.options);
    if (c.chosen != nullptr) {
      EXPECT_EQ(converter._select_best_transcript_lang_id(id), c.chosen);
    } else {
      const auto e = orva_test::expect_throw<ex::MediaOperationFailedError>(
          [&] { (void)converter._select_best_transcript_lang_id(id); });
      EXPECT_EQ(std::string(e.what()),
                "The YouTube transcript fetch operation failed: no transcript matches the configured languages. Set "
                "allow_auto_generated_transcripts or allow_non_preferred_lang_ids, or use a speech-to-text converter.");
    }
  }
}

TEST_F(YouTubeFetchTest, ConvertsTheChosenTranscriptIntoSegments) {
  server.add_video(kId, {.tracks = {{.code = "id", .xml = transcript_xml({"halo", "dunia"})},
                                    {.code = "en", .generated = true, .xml = transcript_xml({"hello"})}}});
  server.add_video("generated01", {.tracks = {{.code = "en", .generated = true, .xml = transcript_xml({"hello"})}}});
  server.add_video("emptyvideo1", {.tracks = {{.code = "en", .xml = "<transcript></transcript>"}}});
  FetchBasedYouTubeAudioToText c;
  const auto segments = convert(c, std::string("https://www.youtube.com/watch?v=") + kId);
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[0].text, "halo");
  EXPECT_EQ(segments[0].start_time, 1.5);
  EXPECT_EQ(segments[0].end_time, 3.75);
  EXPECT_EQ(segments[1].lang_id, "id");

  FetchBasedYouTubeAudioToText generated({.allow_auto_generated_transcripts = true});
  EXPECT_EQ(convert(generated, "youtu.be/generated01").at(0).lang_id, "en");
  // A missing language ends in the no-match error; an empty transcript is an empty list.
  convert_fails<ex::MediaOperationFailedError>(c, std::string("youtu.be/generated01"));
  EXPECT_TRUE(convert(c, "https://youtu.be/emptyvideo1").empty());

  // Bytes and local files are refused before any request.
  const int before = server.requests();
  const auto bytes = convert_fails<ex::MediaInputUnsupportedError>(c, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(bytes.debug_info["size_bytes"], 3);
  EXPECT_EQ(std::string(bytes.what()),
            "The input is valid, but this operation does not support bytes input form. Check which input forms this "
            "operation accepts, or select another operation.");
  orva_test::TempDir dir;
  const auto file = dir.write("youtu.be", "audio");
  convert_fails<ex::MediaInputUnsupportedError>(c, file.string());
  EXPECT_EQ(server.requests(), before);
}

TEST_F(YouTubeFetchTest, EveryFailureOfTheServiceEndsInItsTypedError) {
  using Page = YouTubeTestServer::Page;
  orva_test::CatchAllServer elsewhere;  // where the player data redirects to; the request never goes there
  const struct {
    const char* id;
    YouTubeTestServer::Video video;
    const char* error;
    const char* stage;
    int status;  // 0: none
  } cases[] = {
      {"unavailabl1", {.playability = "ERROR", .reason = "This video is unavailable"}, "MediaSourceNotFoundError",
       "source_read", 0},
      {"agelimited1", {.playability = "LOGIN_REQUIRED", .reason = "Sign in to confirm your age"},
       "MediaSourceAccessDeniedError", "source_read", 0},
      {"unplayable1", {.playability = "UNPLAYABLE", .reason = "Video unavailable in your country"},
       "MediaSourceAccessDeniedError", "source_read", 0},
      {"nocaptions1", {.captions = false}, "MediaOperationFailedError", "result", 0},
      {"captchapag1", {.page = Page::captcha}, "MediaSourceReadError", "source_read", 429},
      {"toomanyreq1", {.page = Page::too_many}, "MediaSourceReadError", "source_read", 429},
      {"consentfor1", {.page = Page::consent_forever}, "MediaResultOperationError", "result", 0},
      {"nokeyonpag1", {.page = Page::no_key}, "MediaResultOperationError", "result", 0},
      {"badplayer01", {.player_body = "[1, 2"}, "MediaResultOperationError", "result", 0},
      {"badxmldoc01", {.tracks = {{.code = "id", .xml = "<transcript><text"}}}, "MediaResultOperationError", "result",
       0},
      {"refusedxml1", {.tracks = {{.code = "id", .xml = "", .status = 403}}}, "MediaSourceReadError", "source_read",
       403},
      {"redirected1", {.player_redirect = elsewhere.url("/youtubei/v1/player")}, "MediaResultOperationError",
       "result", 307},
  };
  FetchBasedYouTubeAudioToText c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    server.add_video(k.id, k.video);
    try {
      (void)convert(c, std::string("https://youtu.be/") + k.id);
      ADD_FAILURE() << "no error";
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.class_name(), k.error);
      EXPECT_EQ(e.debug_info["stage"], k.stage);
      EXPECT_EQ(e.debug_info.contains("status_code"), k.status != 0);
      if (k.status != 0) EXPECT_EQ(e.debug_info["status_code"], k.status);
      const std::string message = e.what();
      if (message.rfind("We could", 0) == 0 || message.rfind("Reading", 0) == 0) {
        EXPECT_NE(message.find(std::string("https://www.youtube.com/watch?v=") + k.id), std::string::npos);
      }
      // A redirect is named as what happened, not as a page that did not parse.
      EXPECT_EQ(message.find("redirect (HTTP 307)") != std::string::npos, k.status == 307) << message;
    }
  }
  EXPECT_EQ(elsewhere.request_log().size(), 0U);
}

// The extractor's private folder that cannot be made is this machine's failure, said as it is: never taken
// for a link the extractor could not read.
TEST_F(YouTubeFetchTest, AnUnusableTemporaryFolderIsSaidAsItIs) {
  StubExtractor stub(R"({"extractor_key": "Youtube", "id": "EXTRACTOR01"})");
  orva_test::TempDir dir;
  const auto not_a_folder = dir.write("tmp", "a file");
  orva_test::ScopedEnvVars env;
  env.set("TMPDIR", not_a_folder.string());
  FetchBasedYouTubeAudioToText c;
  const auto e = convert_fails<ex::MediaOperationFailedError>(c, std::string("https://youtu.be/") + kId);
  EXPECT_EQ(e.message(),
            "The YouTube transcript fetch operation failed: the temporary folder (TMPDIR, else /tmp) is unusable: Not "
            "a directory. Check that TMPDIR (else /tmp) names a writable folder with free space, then try again.");
  EXPECT_EQ(server.requests(), 0);
}

// A reply past its bound says which it was and names the bound, as every other client does: the watch page
// and the player data (8 MiB each), the caption track (4 MiB). None is a read of the source that failed.
TEST_F(YouTubeFetchTest, AReplyPastItsBoundNamesTheDocumentAndTheBound) {
  const std::string past_8_mib = std::string(std::size_t{8} << 20, 'x') + "x";
  std::string long_track = "<transcript>";
  while (long_track.size() <= (std::size_t{4} << 20)) long_track += R"(<text start="1" dur="1">words</text>)";
  long_track += "</transcript>";
  const struct {
    const char* id;
    YouTubeTestServer::Video video;
    const char* reason;
  } cases[] = {
      {"bigwatchpg1",
       {.page_padding = std::size_t{9} << 20},
       "the YouTube watch page was larger than the limit of 8 MiB"},
      {"bigplayer01",
       {.player_body = "\"" + past_8_mib + "\""},
       "the YouTube player data was larger than the limit of 8 MiB"},
      {"bigcaption1",
       {.tracks = {{.code = "id", .xml = long_track}}},
       "the YouTube caption track was larger than the limit of 4 MiB"},
  };
  FetchBasedYouTubeAudioToText c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    server.add_video(k.id, k.video);
    const auto e = convert_fails<ex::MediaOperationFailedError>(c, std::string("https://youtu.be/") + k.id);
    EXPECT_EQ(e.message(), "The YouTube transcript fetch operation failed: " + std::string(k.reason) +
                               ". Try again later, or use a speech-to-text converter for this video.");
    EXPECT_EQ(e.debug_info["error_type"], "YouTubeReplyTooLarge");
  }
}

TEST(YouTubeFetchErrors, TranslationTable) {
  FetchBasedYouTubeAudioToText c;
  const auto status = [](long s) { return std::make_exception_ptr(yt::HttpStatusError(s)); };
  const struct {
    std::exception_ptr error;
    const char* result;
    const char* stage;
    Json status_code;  // null: none
  } cases[] = {
      {std::make_exception_ptr(yt::HttpTimeoutError("secret text")), "MediaSourceReadTimeoutError", "source_read",
       nullptr},
      {std::make_exception_ptr(yt::HttpInvalidJsonError(200)), "MediaResultOperationError", "result",
       nullptr},
      {std::make_exception_ptr(yt::XmlParseError("secret text")), "MediaResultOperationError", "result", nullptr},
      {std::make_exception_ptr(yt::YouTubeVideoUnavailable("secret text", kId, status(403))),
       "MediaSourceNotFoundError", "source_read", 403},
      {std::make_exception_ptr(yt::YouTubeInvalidVideoId("secret text", kId)), "MediaSourceNotFoundError",
       "source_read", nullptr},
      {std::make_exception_ptr(yt::YouTubeTranscriptsDisabled("secret text", kId)), "MediaOperationFailedError",
       "result", nullptr},
      {std::make_exception_ptr(yt::YouTubeNoTranscriptFound("secret text", kId)), "MediaOperationFailedError",
       "result", nullptr},
      {std::make_exception_ptr(yt::YouTubeIpBlocked("secret text", kId, status(403))), "MediaSourceReadError",
       "source_read", 429},
      {std::make_exception_ptr(yt::YouTubeIpBlocked("secret text", kId)), "MediaSourceReadError", "source_read", 429},
      {std::make_exception_ptr(yt::YouTubeTranscriptError("secret text", kId)), "MediaSourceReadError",
       "source_read", nullptr},
      {std::make_exception_ptr(yt::YouTubeTranscriptError("secret text", kId, status(307))),
       "MediaResultOperationError", "result", 307},
      {std::make_exception_ptr(std::out_of_range("secret text")), "MediaResultOperationError", "result", nullptr},
      {std::make_exception_ptr(yt::HttpTransportError("secret text", 7)), "MediaSourceReadError", "source_read",
       nullptr},
      {std::make_exception_ptr(42), "MediaSourceReadError", "source_read", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(orva_core::type_name(k.error));
    const auto e = c._translate_fetch_error(k.error, kId);
    EXPECT_EQ(e->class_name(), k.result);
    EXPECT_EQ(e->debug_info["stage"], k.stage);
    EXPECT_EQ(e->debug_info["error_type"], orva_core::type_name(k.error));
    EXPECT_EQ(e->debug_info.value("status_code", Json()), k.status_code);
    EXPECT_EQ(e->message().find("secret"), std::string::npos);
    EXPECT_EQ(e->debug_info.dump().find("secret"), std::string::npos);
    EXPECT_EQ(e->cause(), nullptr);
  }
  const auto disabled = c._translate_fetch_error(
      std::make_exception_ptr(yt::YouTubeTranscriptsDisabled("x", kId)), kId);
  EXPECT_EQ(disabled->message(),
            "The YouTube transcript fetch operation failed: the video has no transcripts. Use a speech-to-text "
            "converter for this video.");
  const auto none = c._translate_fetch_error(std::make_exception_ptr(yt::YouTubeNoTranscriptFound("x", kId)), kId);
  EXPECT_EQ(none->message(),
            "The YouTube transcript fetch operation failed: no transcript is available in the selected language. Try "
            "again, or use a speech-to-text converter for this video.");
  const auto redirected =
      c._translate_fetch_error(std::make_exception_ptr(yt::YouTubeTranscriptError("x", kId, status(308))), kId);
  EXPECT_EQ(redirected->message(),
            "The YouTube transcript fetch result is missing or has an unexpected format. YouTube answered with a "
            "redirect (HTTP 308), which is not followed. Try again later, or use a speech-to-text converter for this "
            "video.");
  const auto xml = c._translate_fetch_error(std::make_exception_ptr(yt::XmlParseError("x")), kId);
  EXPECT_EQ(xml->message(),
            "The YouTube transcript fetch result is missing or has an unexpected format. Try again later, or use a "
            "speech-to-text converter for this video.");
}

// The fetcher's time-out fills in the limit of a request that has none: rounded up to whole milliseconds, so
// a fraction of one still limits the request (it is never "none", which the transfer reads as its one-hour
// default), and a figure too large to count is a very long time. A request's own limit wins.
TEST(YouTubeFetchSession, DefaultTimeOutFillsOnlyAMissingLimit) {
  orva_test::LoopbackServer slow;
  slow.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  slow.start();
  struct Case {
    const char* name;
    double timeout;
    bool times_out;
  };
  for (const auto& c : {Case{"0.3 s", 0.3, true}, Case{"0.0004 s", 0.0004, true}, Case{"1e300 s", 1e300, false}}) {
    SCOPED_TRACE(c.name);
    const auto send = _with_default_timeout(std::make_shared<yt::HttpSession>(), c.timeout);
    yt::HttpRequest request;
    request.url = slow.url("/slow");
    if (c.times_out) {
      EXPECT_THROW((void)send(request), yt::HttpTimeoutError);
    } else {
      EXPECT_EQ(send(request).status, 200);
    }
  }
  const auto send = _with_default_timeout(std::make_shared<yt::HttpSession>(), 0.3);
  yt::HttpRequest request;
  request.url = slow.url("/slow");
  request.timeout = std::chrono::seconds(20);
  EXPECT_EQ(send(request).status, 200);
}

// A time-out too large to count (1e300 s, the largest whole number) bounds the page lookup as a very long
// time, held to the downloader's own limit, never as a wrapped figure: each of the extractor's reads gets that
// limit too, a figure it can take, not one written with an exponent.
TEST_F(YouTubeFetchTest, TimeOutsTooLargeToCountAreAVeryLongTime) {
  for (const Json& timeout : {Json(1e300), Json(std::numeric_limits<std::uint64_t>::max())}) {
    SCOPED_TRACE(timeout.dump());
    FetchBasedYouTubeAudioToText c({.timeout = timeout});
    StubExtractor stub(R"({"extractor_key": "Youtube", "id": "EXTRACTOR01"})");
    EXPECT_EQ(c._extract_video_id("https://www.youtube.com/watch?v=dQw4w9WgXcQ"), "EXTRACTOR01");
    EXPECT_NE(stub.args().find("--socket-timeout\n300.0\n"), std::string::npos) << stub.args();
  }
}

// A cancelled conversion stops the request under way, whichever it is (the video page, the player data, the
// caption track): the call ends with the cancellation at once, the server sees the request closed, and no
// request follows it.
TEST_F(YouTubeFetchTest, ACancelledConversionStopsTheRequestUnderWay) {
  server.add_video(kId, {.tracks = {{.code = "id", .xml = transcript_xml({"halo"})}}});
  for (const std::string path : {"/watch", "/youtubei/v1/player", "/api/timedtext"}) {
    SCOPED_TRACE(path);
    FetchBasedYouTubeAudioToText c;
    boost::asio::cancellation_signal signal;
    const int closed = server.closed_holds();
    server.hold_next(path, canceller(signal));
    const std::exception_ptr outcome = run_cancellable(c.convert(std::string("https://youtu.be/") + kId), signal);
    EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
    EXPECT_LT(since_cancel(), std::chrono::seconds(5));
    EXPECT_TRUE(server.wait_for_closed_holds(closed + 1));
    EXPECT_EQ(server.request_log().back().path, path);
  }
}

TEST_F(YouTubeFetchTest, RequestsGoThroughTheProxy) {
  server.add_video(kId, {.tracks = {{.code = "id", .xml = transcript_xml({"halo"})}}});
  FetchBasedYouTubeAudioToText c({.proxy = server.base_url()});
  EXPECT_EQ(convert(c, std::string("https://youtu.be/") + kId).size(), 1U);
  EXPECT_EQ(server.proxied_requests(), server.requests());
  EXPECT_GE(server.proxied_requests(), 3);
}

}  // namespace
