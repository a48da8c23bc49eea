/*
 * Tests the two plainer media sources, local paths and HTTP addresses, which share one contract:
 * text that is not theirs gives an empty result, while text that is theirs gives bytes or a typed
 * error. The local tests work on real files in a temporary folder. The web tests start a loopback
 * server, whose request paths select its behaviour, and drive each asynchronous download to its
 * end with run(). Several tests also check that messages and logs do not give away paths or query
 * strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "orva_clients/http.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "sources/source_fixtures.hpp"
#include "support/async_test.hpp"
#include "support/http_servers.hpp"

namespace {

using orva_multimodal::utils::get_file_from_file_path;
using orva_multimodal::utils::get_file_from_url;
namespace ex = orva_multimodal::exceptions;

// The folder is made anew for each test, so files written by one test are not seen by another.
class LocalFileTest : public ::testing::Test {
 protected:
  orva_test::TempDir dir_;
};

TEST_F(LocalFileTest, ReadsAnExistingFile) {
  const auto path = dir_.write("clip.png", orva_test::png_bytes());
  EXPECT_EQ(orva_test::as_string(*get_file_from_file_path(path.string())), orva_test::png_bytes());
}

TEST_F(LocalFileTest, AnswersNoneForTextThatIsNoLocalPath) {
  const auto path = dir_.write("clip.png", "x");
  // The last two entries name an existing file but have blanks around the path: a plain space,
  // then the UTF-8 bytes of a no-break space and an ideographic space. The path is not trimmed to
  // make it fit, so both give an empty result.
  for (const std::string& text :
       std::vector<std::string>{"", "   ", "s3://bucket/a.png", "https://host/a.png", "hello", ".hidden",
                                " " + path.string(), "\xC2\xA0" + path.string() + "\xE3\x80\x80"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(get_file_from_file_path(text));
  }
}

TEST_F(LocalFileTest, MissingLookAlikePathsAreNotFoundByTheirBareName) {
  // One text has a file extension and the other has slashes, and either is enough to be taken for
  // a path. The word "hello" in the test above has neither, so it gives an empty result instead of
  // this error.
  for (const auto& c :
       std::vector<std::pair<std::string, std::string>>{{"report.pdf", "report.pdf"}, {"/data/clips/intro", "intro"}}) {
    const std::string& text = c.first;
    const std::string& name = c.second;
    SCOPED_TRACE(text);
    const auto e = orva_test::expect_error<ex::MediaSourceNotFoundError>([&] { (void)get_file_from_file_path(text); });
    EXPECT_NE(e.message().find(name), std::string::npos);
    // Only the last part of the path may be shown: for /data/clips/intro the message holds "intro"
    // but not the folders.
    EXPECT_EQ(e.message().find("/data"), std::string::npos);
    EXPECT_EQ(e.debug_info["component"], "local file");
    EXPECT_EQ(e.debug_info["input_kind"], "path");
  }
}

TEST_F(LocalFileTest, DirectoriesAndUnreadableFilesAreTypedErrors) {
  (void)orva_test::expect_error<ex::MediaSourceReadError>([&] { (void)get_file_from_file_path(dir_.path().string()); });
  // The file exists but its mode grants nothing, so the failure is one of access and must not be
  // reported as not found.
  const auto locked = dir_.write("locked.png", "x");
  ::chmod(locked.c_str(), 0);
  if (::geteuid() != 0) {  // root reads whatever the mode says
    const auto e = orva_test::expect_error<ex::MediaSourceAccessDeniedError>(
        [&] { (void)get_file_from_file_path(locked.string()); });
    EXPECT_EQ(e.message().find(dir_.path().string()), std::string::npos);
  }
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so reading
// either like a file could block or run on. The .mp4 ending does not help the FIFO: the kind of
// file decides.
TEST_F(LocalFileTest, DevicesAndPipesAreRefusedWithoutReading) {
  const auto fifo = dir_.path() / "stream.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  (void)orva_test::expect_error<ex::MediaSourceReadError>([&] { (void)get_file_from_file_path(fifo.string()); });
  (void)orva_test::expect_error<ex::MediaSourceReadError>([&] { (void)get_file_from_file_path("/dev/zero"); });
}

class WebSourceTest : public orva_test::AsyncTest {
 protected:
  orva_test::MediaHttpServer server_;
};

TEST_F(WebSourceTest, DownloadsTheBody) {
  server_.add_file("cat.png", orva_test::png_bytes(), "image/png");
  server_.add_file("empty.png", "", "image/png");
  EXPECT_EQ(orva_test::as_string(*run(get_file_from_url(server_.url("/files/cat.png")))), orva_test::png_bytes());
  // An empty body with a good status is a result that holds zero bytes, not an empty optional; the
  // Drive source, by contrast, treats an empty direct answer as a failure.
  EXPECT_TRUE(run(get_file_from_url(server_.url("/files/empty.png")))->empty());
  EXPECT_EQ(run(get_file_from_url(server_.url("/redirect/files/cat.png")))->size(), orva_test::png_bytes().size());
  const std::string upper = "HTTP" + server_.url("/files/cat.png").substr(4);
  EXPECT_TRUE(run(get_file_from_url(upper)));
}

TEST_F(WebSourceTest, AnswersNoneForOtherText) {
  // Another scheme, a missing host, no scheme at all and an unclosed IPv6 bracket are all turned
  // away before a connection is made, which the request count of 0 confirms.
  for (const std::string text : {"ftp://host/a.png", "http:///a.png", "no scheme", "http://[::1/x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(run(get_file_from_url(text)));
  }
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(WebSourceTest, StatusesBecomeTypedErrorsWithTheirStatus) {
  struct Case {
    int status;
    std::string_view code;
  };
  // The codes 204 and 206 belong to the success range but are errors here, since one brings no
  // body and the other only a part of it. Both 401 and 403 mean access denied.
  for (const auto& c :
       {Case{404, ex::MediaSourceNotFoundError::kCode}, Case{401, ex::MediaSourceAccessDeniedError::kCode},
        Case{403, ex::MediaSourceAccessDeniedError::kCode}, Case{204, ex::MediaSourceReadError::kCode},
        Case{206, ex::MediaSourceReadError::kCode}, Case{500, ex::MediaSourceReadError::kCode}}) {
    SCOPED_TRACE(c.status);
    try {
      (void)run(get_file_from_url(server_.url("/status/" + std::to_string(c.status))));
      ADD_FAILURE() << "no error";
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.debug_info["status_code"], c.status);
      // The final number is at once the status and the last segment of the requested path, so this
      // check does not tell which of them the component takes.
      EXPECT_EQ(e.debug_info["component"], "HTTP source " + std::to_string(c.status));
      EXPECT_EQ(e.message().find("/status"), std::string::npos);
    }
  }
}

// The last argument is the time-out in seconds, so the call gives up after about one second
// instead of waiting for the slow answer.
TEST_F(WebSourceTest, HangingServerTimesOut) {
  server_.add_file("cat.png", "x");
  (void)orva_test::expect_error<ex::MediaSourceReadTimeoutError>(
      [&] { (void)run(get_file_from_url(server_.url("/slow/10000/files/cat.png"), 1)); });
}

// The caller's time-out bounds the whole download (at least a second); once the answer has begun, the HTTP
// layer's progress floor watches it over the layer's own window, so an answer that falls silent ends after
// that window however long the time-out a large file was given (a window as long as the time-out would
// never see the floor: it could end only after the deadline had).
TEST(WebSourceLimits, TheProgressFloorKeepsTheLayersWindow) {
  using std::chrono::seconds;
  // Taken from a default request and not written as a number, so the test keeps up with the HTTP
  // layer if its window changes.
  const auto window = orva_clients::HttpRequest{}.read_timeout;
  struct Case {
    int timeout;
    seconds total;
  };
  // Values below one are raised to one second, so 0 and -5 both give 1, while 30 and 3600 pass
  // unchanged. The largest int must also come through whole, without overflow.
  for (const auto& c : {Case{30, seconds(30)}, Case{3600, seconds(3600)}, Case{0, seconds(1)}, Case{-5, seconds(1)},
                        Case{std::numeric_limits<int>::max(), seconds(std::numeric_limits<int>::max())}}) {
    SCOPED_TRACE(c.timeout);
    const auto limits = orva_multimodal::utils::detail::web_source_limits(c.timeout);
    EXPECT_EQ(limits.total, c.total);
    EXPECT_EQ(limits.progress_window, window);
  }
}

// With no server at the address there is no HTTP status to judge, and the failure becomes the
// general read error.
TEST_F(WebSourceTest, ConnectionFailureIsAReadError) {
  const std::string url = std::string(orva_test::kDeadLoopbackUrl) + "/files/a.png";
  (void)orva_test::expect_error<ex::MediaSourceReadError>([&] { (void)run(get_file_from_url(url)); });
}

TEST_F(WebSourceTest, BrokenTransfersAreReadErrors) {
  server_.add_file("cat.png", orva_test::png_bytes(), "image/png");
  std::string endless_redirects;
  // The path holds one /redirect per hop, so eleven of them make a chain of eleven hops; the
  // two-hop chain at the end of the test succeeds.
  for (int i = 0; i < 11; ++i) endless_redirects += "/redirect";  // one hop more than a transfer follows
  for (const std::string& path :
       std::vector<std::string>{"/truncated", "/redirect-ftp", "/huge", endless_redirects + "/files/cat.png"}) {
    SCOPED_TRACE(path);
    const auto e =
        orva_test::expect_error<ex::MediaSourceReadError>([&] { (void)run(get_file_from_url(server_.url(path))); });
    // These failures lie in the transfer and not in a status the server gave, so no status_code
    // may be reported.
    EXPECT_FALSE(e.debug_info.contains("status_code"));
    // The whole safe form of the error is searched, not just its message, so the path may not slip
    // in through another field.
    EXPECT_EQ(e.to_safe_dict().dump().find(path), std::string::npos);
  }
  // A redirect chain within the bound is followed to its end.
  EXPECT_TRUE(run(get_file_from_url(server_.url("/redirect/redirect/files/cat.png"))));
}

TEST_F(WebSourceTest, CallersSessionStaysOpen) {
  // The caller shares ownership of the session and may use it for further downloads, so a failed
  // download must leave it open. The time-out of 30 is spelled out only because the session
  // argument comes after it.
  auto session = std::make_shared<orva_clients::HttpSession>();
  (void)orva_test::expect_error<ex::MediaSourceNotFoundError>(
      [&] { (void)run(get_file_from_url(server_.url("/status/404"), 30, session)); });
  EXPECT_FALSE(session->closed());
}

TEST_F(WebSourceTest, LogsOnlyTheOrigin) {
  // The level must be lowered before the download, or a debug line would not be captured.
  orva_core::testing::ScopedLogLevel debug_level("orva_multimodal.utils.source_utils", orva_core::LogLevel::debug);
  orva_core::testing::LogCapture logs;
  server_.add_file("secret-name.png", "x");
  (void)run(get_file_from_url(server_.url("/files/secret-name.png?token=abc")));
  // This positive check comes first for a reason: with nothing captured, the two checks for absent
  // text below would pass without proving anything.
  EXPECT_TRUE(logs.contains("Attempting to download file from URL: http://127.0.0.1"));
  EXPECT_FALSE(logs.contains("secret-name"));
  EXPECT_FALSE(logs.contains("token"));
}

}  // namespace
