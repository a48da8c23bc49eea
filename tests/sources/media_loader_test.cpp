#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orva_clients/google.hpp"
#include "orva_clients/http.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "sources/source_fixtures.hpp"
#include "support/async_test.hpp"
#include "support/child_check.hpp"
#include "support/expect_throw.hpp"
#include "support/google_servers.hpp"
#include "support/http_servers.hpp"
#include "support/s3_server.hpp"

namespace {

using orva_multimodal::utils::AllowedMimeTypes;
using orva_multimodal::utils::MediaBinary;
using orva_multimodal::utils::MediaSource;
namespace utils = orva_multimodal::utils;
namespace ex = orva_multimodal::exceptions;

class MediaLoaderTest : public orva_test::AsyncTest {
 protected:
  orva_core::testing::ScopedLogLevel debug_level_{"orva_multimodal.utils.media_utils", orva_core::LogLevel::debug};
  void SetUp() override {
    orva_test::clear_cloud_environment(env_);
    orva_clients::clear_google_token_cache();
    web_.add_file("cat.png", orva_test::png_bytes(), "image/png");
    web_.add_file("doc.pdf", orva_test::pdf_bytes(), "application/pdf");
    web_.add_file("page.html", "<html><body>hello</body></html>", "text/html");
  }
  void TearDown() override {
    orva_clients::clear_google_token_cache();
    AsyncTest::TearDown();
  }

  MediaBinary load(MediaSource source, AllowedMimeTypes allowed = std::nullopt) {
    return run(utils::get_media_binary(std::move(source), std::move(allowed)));
  }
  template <class E>
  E load_error(MediaSource source, AllowedMimeTypes allowed = std::nullopt) {
    return orva_test::expect_error<E>([&] { (void)load(std::move(source), std::move(allowed)); });
  }

  orva_test::ScopedEnvVars env_;
  orva_test::TempDir dir_;
  orva_test::MediaHttpServer web_;
};

TEST_F(MediaLoaderTest, RawBytesNeverReachAReader) {
  const auto [bytes, name] = load(orva_test::as_bytes(orva_test::png_bytes()));
  EXPECT_EQ(orva_test::as_string(bytes), orva_test::png_bytes());
  EXPECT_FALSE(name);
  EXPECT_EQ(web_.requests(), 0);
}

TEST_F(MediaLoaderTest, UnrecognisedBytesAreInvalidAndForeignTypesUnsupported) {
  std::string noise(512, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  const auto invalid = load_error<ex::MediaInputInvalidError>(orva_test::as_bytes(noise));
  EXPECT_EQ(invalid.debug_info["stage"], "sniff");
  EXPECT_EQ(invalid.debug_info["source_kind"], "bytes");
  EXPECT_EQ(invalid.debug_info["size_bytes"], 512);
  EXPECT_NE(invalid.message().find("Provide bytes from a supported media file."), std::string::npos);

  const auto unsupported = load_error<ex::MediaInputUnsupportedError>(orva_test::as_bytes(orva_test::pdf_bytes()));
  EXPECT_NE(unsupported.message().find("MIME type application/pdf"), std::string::npos);
  EXPECT_NE(unsupported.message().find("image/*, video/*"), std::string::npos) << unsupported.message();
}

TEST_F(MediaLoaderTest, EmptyBytesAreInvalidInput) {
  const auto e = load_error<ex::MediaInputInvalidError>(utils::MediaBytes{});
  EXPECT_EQ(e.debug_info["size_bytes"], 0);
  EXPECT_EQ(e.debug_info["source_kind"], "bytes");
  // The steps below the loader never call empty content a media type either.
  EXPECT_NO_THROW(utils::_raise_if_unsupported_mime_type({}, std::vector<std::string>{"image/"}));
  EXPECT_FALSE(utils::_get_media_from_binary_or_base64(utils::MediaBytes{}));
}

TEST_F(MediaLoaderTest, BlankTextIsRefusedBeforeAnyReader) {
  const auto e = load_error<ex::MediaInputInvalidError>(std::string("   "));
  EXPECT_NE(e.message().find("Provide a non-empty media source."), std::string::npos);
  EXPECT_EQ(e.debug_info["stage"], "validate");
  EXPECT_EQ(e.debug_info["source_kind"], "string");
}

TEST_F(MediaLoaderTest, StrictBase64IsDecoded) {
  const std::string b64 = utils::encode_file_to_base64(orva_test::as_bytes(orva_test::png_bytes()));
  const auto [bytes, name] = load(b64);
  EXPECT_EQ(orva_test::as_string(bytes), orva_test::png_bytes());
  EXPECT_FALSE(name);
  // A line break or a data URI wrapper is no strict base64: the text goes on to the readers and ends there.
  (void)load_error<ex::MediaInputInvalidError>("data:image/png;base64," + b64);
  // This base64 holds "/", so with a line break it reads as a path to a missing file, named by its last part.
  ASSERT_NE(b64.find('/'), std::string::npos);
  const auto not_found = load_error<ex::MediaSourceNotFoundError>(b64 + "\n");
  EXPECT_EQ(not_found.message(), "We could not find " + b64.substr(b64.rfind('/') + 1) +
                                     "\n. Check that it exists and is available to this application.");
  EXPECT_EQ(not_found.debug_info["stage"], "source_read");
  const auto pdf64 = utils::encode_file_to_base64(orva_test::as_bytes(orva_test::pdf_bytes()));
  (void)load_error<ex::MediaInputUnsupportedError>(pdf64);
  EXPECT_EQ(web_.requests(), 0);
}

TEST(GetMediaFromBase64, AnswersNoneInsteadOfRaising) {
  const auto png64 = utils::encode_file_to_base64(orva_test::as_bytes(orva_test::png_bytes()));
  const auto pdf64 = utils::encode_file_to_base64(orva_test::as_bytes(orva_test::pdf_bytes()));
  EXPECT_EQ(orva_test::as_string(*utils::get_media_from_base64(png64)), orva_test::png_bytes());
  EXPECT_FALSE(utils::get_media_from_base64(pdf64));
  EXPECT_FALSE(utils::get_media_from_base64("not base64!"));
}

TEST(StrictBase64, FollowsTheStrictRules) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zh==", "f"},
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm9v====", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=a", std::nullopt},
      {"=Zg=", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"-_8=", std::nullopt},
      {"Zm9vYg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = utils::decode_strict_base64(c.text);
    EXPECT_EQ(out ? std::optional<std::string>(orva_test::as_string(*out)) : std::nullopt, c.decoded);
  }
}

TEST_F(MediaLoaderTest, PathsAndPathObjectsGiveTheFileAndItsName) {
  const auto path = dir_.write("cat.png", orva_test::png_bytes());
  for (MediaSource source : {MediaSource(path.string()), MediaSource(path)}) {
    const auto [bytes, name] = load(std::move(source));
    EXPECT_EQ(orva_test::as_string(bytes), orva_test::png_bytes());
    EXPECT_EQ(name, "cat.png");
  }
}

// A local path that holds no media: the message says what was found there.
TEST_F(MediaLoaderTest, LocalPathsWithoutMediaSayWhatTheyHold) {
  std::filesystem::create_directory(dir_.path() / "songs");
  const auto fifo = dir_.path() / "live.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string source;
    std::string class_name;
    std::string message;
  };
  const Case cases[] = {
      {dir_.write("empty.mp4", "").string(), "MediaInputInvalidError",
       "No media could be loaded from the supplied input. The file empty.mp4 is empty (0 bytes). Provide a file "
       "that holds media."},
      {dir_.write("notes.png", "plain text\n").string(), "MediaInputInvalidError",
       "No media could be loaded from the supplied input. The file notes.png holds text, not media. Provide a file "
       "that holds media."},
      {dir_.write("noise.mp4", std::string(4096, '\0')).string(), "MediaInputInvalidError",
       "No media could be loaded from the supplied input. The file noise.mp4 holds no media in a format we "
       "recognise. Provide a file that holds media."},
      {(dir_.path() / "songs").string(), "MediaSourceReadError",
       "We could not read songs: it is a directory, not a regular file. Provide the path of a media file."},
      {fifo.string(), "MediaSourceReadError",
       "We could not read live.mp4: it is a FIFO, not a regular file. Provide the path of a media file."},
      {"/dev/null", "MediaSourceReadError",
       "We could not read null: it is a character device, not a regular file. Provide the path of a media file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto caught = orva_test::catch_error<ex::MultimodalError>([&] { (void)load(c.source); });
    EXPECT_EQ(caught.class_name, c.class_name);
    EXPECT_EQ(caught.message, c.message);
    EXPECT_EQ(caught.debug_info["stage"], "source_read");
  }
}

TEST_F(MediaLoaderTest, MissingPathsAreNotFoundByTheirBareName) {
  for (const std::string text : {"/srv/private/clips/missing.mp4", "C:\\Users\\me\\private\\missing.mp4"}) {
    SCOPED_TRACE(text);
    const auto e = load_error<ex::MediaSourceNotFoundError>(text);
    EXPECT_NE(e.message().find("missing.mp4"), std::string::npos);
    EXPECT_EQ(e.message().find("private"), std::string::npos) << e.message();
  }
  // Invalid UTF-8 in the text still gives a message that serialises.
  const auto e = load_error<ex::MediaSourceNotFoundError>(std::string("/srv/\xFF\xFE/clip\xFF.mp4"));
  EXPECT_NE(e.message().find("clip\xEF\xBF\xBD.mp4"), std::string::npos);
  EXPECT_NO_THROW((void)e.to_safe_dict().dump());
}

TEST_F(MediaLoaderTest, WebUrlsAreDownloadedAndChecked) {
  web_.add_file("cat.png;v=1", orva_test::png_bytes(), "image/png");  // ";v=1" is a path parameter
  const auto [bytes, name] = load(web_.url("/files/cat.png;v=1?x=1"));
  EXPECT_EQ(name, "cat.png");
  EXPECT_EQ(orva_test::as_string(bytes), orva_test::png_bytes());
  (void)load_error<ex::MediaInputInvalidError>(web_.url("/files/page.html"));
  (void)load_error<ex::MediaInputUnsupportedError>(web_.url("/files/doc.pdf"));
  const auto missing = load_error<ex::MediaSourceNotFoundError>(web_.url("/files/nope.png"));
  EXPECT_EQ(missing.debug_info["status_code"], 404);
  (void)load_error<ex::MediaSourceAccessDeniedError>(web_.url("/status/403"));
}

TEST_F(MediaLoaderTest, DeniedObjectStoreUrlFallsBackToS3) {
  // The object store's public host is served by the loopback web server, which answers 403.
  orva_clients::testing::ScopedConnectTo connect_to(
      {"media.s3.amazonaws.com:80:127.0.0.1:" + std::to_string(web_.port()),
       "other.example.com:80:127.0.0.1:" + std::to_string(web_.port())});
  orva_test::S3TestServer s3;
  s3.add_credentials("AKIDPLAIN", "plain-secret");
  s3.put_object("media", "status/403", orva_test::png_bytes());
  s3.put_object("media", "status/401", "");
  env_.set("AWS_ENDPOINT_URL_S3", s3.base_url()).set("AWS_ACCESS_KEY_ID", "AKIDPLAIN");
  env_.set("AWS_SECRET_ACCESS_KEY", "plain-secret");
  orva_core::testing::LogCapture logs;
  const auto [bytes, name] = load(std::string("http://media.s3.amazonaws.com/status/403"));
  EXPECT_EQ(orva_test::as_string(bytes), orva_test::png_bytes());
  EXPECT_EQ(name, "403");
  EXPECT_TRUE(logs.contains("Media source is a valid S3 URL: "));
  // An empty object gives nothing, so the web denial stands; a missing one replaces it.
  (void)load_error<ex::MediaSourceAccessDeniedError>(std::string("http://media.s3.amazonaws.com/status/401"));
  s3.add_bucket("media");
  const auto missing =
      load_error<ex::MediaSourceNotFoundError>(std::string("http://media.s3.amazonaws.com/status/403/gone.png"));
  EXPECT_EQ(missing.debug_info["input_kind"], "s3_uri");
  // Any other host: the denial at once, without S3.
  const auto calls = s3.callers().size();
  (void)load_error<ex::MediaSourceAccessDeniedError>(std::string("http://other.example.com/status/403"));
  EXPECT_EQ(s3.callers().size(), calls);
}

TEST_F(MediaLoaderTest, S3UrisAreReadWithTheirFileName) {
  orva_test::S3TestServer s3;
  s3.add_credentials("AKIDPLAIN", "plain-secret");
  s3.put_object("media", "photos/2024/cat.png", orva_test::png_bytes());
  env_.set("AWS_ENDPOINT_URL_S3", s3.base_url()).set("AWS_ACCESS_KEY_ID", "AKIDPLAIN");
  env_.set("AWS_SECRET_ACCESS_KEY", "plain-secret");
  orva_core::testing::LogCapture logs;
  const auto [bytes, name] = load(std::string("S3://media/photos/2024/cat.png"));
  EXPECT_EQ(name, "cat.png");
  EXPECT_EQ(orva_test::as_string(bytes), orva_test::png_bytes());
  EXPECT_TRUE(logs.contains("Media source is a valid S3 URI: "));
}

TEST_F(MediaLoaderTest, DriveLinksAndBareIdsGoToDrive) {
  orva_test::GoogleTestServer google;
  orva_clients::testing::ScopedGoogleEndpoints endpoints(google.base_url(), google.base_url());
  const std::string id = "1AbCdEfGhIjKlMnOpQrStUvWxYz_-0123";
  google.set_direct(id, orva_test::GoogleTestServer::Direct::file, orva_test::png_bytes());
  const auto [bytes, name] = load("https://drive.google.com/file/d/" + id + "/view");
  EXPECT_EQ(name, "view");
  EXPECT_EQ(orva_test::as_string(bytes), orva_test::png_bytes());
  const auto bare = load(id);
  EXPECT_EQ(bare.filename, id);
  // The same path on another host is an ordinary web download.
  const auto other = load_error<ex::MediaSourceNotFoundError>(web_.url("/file/d/" + id + "/view"));
  EXPECT_EQ(other.debug_info["input_kind"], "http_url");
}

TEST_F(MediaLoaderTest, UnsplittableTextIsInvalidInput) {
  const auto e = load_error<ex::MediaInputInvalidError>(std::string("http://[::1/x.png"));
  EXPECT_NE(e.message().find("Provide a valid media path or URL."), std::string::npos);
  EXPECT_EQ(e.debug_info["stage"], "validate");
}

TEST_F(MediaLoaderTest, AllowListsAreListsOfPrefixes) {
  const auto png = orva_test::as_bytes(orva_test::png_bytes());
  (void)load_error<ex::MediaInputUnsupportedError>(png, std::vector<std::string>{});
  EXPECT_EQ(load(png, std::vector<std::string>{"image/pn"}).bytes.size(), png.size());
  const auto e = load_error<ex::MediaInputUnsupportedError>(png, std::vector<std::string>{"video/", "audio/mpeg"});
  EXPECT_NE(e.message().find("audio/mpeg, video/*"), std::string::npos) << e.message();
  EXPECT_TRUE(utils::is_valid_binary_data(png, std::vector<std::string>{"image/png"}));
  EXPECT_FALSE(utils::is_valid_binary_data(png, std::vector<std::string>{"image/jpeg"}));
  EXPECT_NO_THROW(
      utils::_raise_if_unsupported_mime_type(orva_test::as_bytes("plain text"), std::vector<std::string>{}));
}

TEST_F(MediaLoaderTest, LogsNeverHoldTheSource) {
  orva_core::testing::LogCapture logs;
  (void)load_error<ex::MediaSourceNotFoundError>(std::string("/srv/private/clips/missing.mp4"));
  (void)load(web_.url("/files/cat.png?token=secret"));
  (void)load("http://reader:pa55word@127.0.0.1:" + std::to_string(web_.port()) + "/files/cat.png");
  // Credentials written into an S3 URI are refused before any request.
  const auto refused =
      load_error<ex::MediaInputInvalidError>(std::string("s3://AKIDLEAK:s3cr3t@127.0.0.1:9/private/x.png"));
  EXPECT_NE(refused.message().find("Provide a valid media path or URL."), std::string::npos) << refused.message();
  EXPECT_EQ(refused.debug_info["stage"], "validate");
  (void)load_error<ex::MediaSourceNotFoundError>(std::string("/media/alice/clips/missing.mp4"));
  const std::string encoded = utils::encode_file_to_base64(orva_test::as_bytes(orva_test::png_bytes()));
  (void)load(encoded);
  SCOPED_TRACE(logs.text());
  EXPECT_FALSE(logs.contains("alice"));
  EXPECT_FALSE(logs.contains(encoded.substr(0, 24))) << "base64 is logged by its length only";
  EXPECT_TRUE(logs.contains("<string len=" + std::to_string(encoded.size()) + ">"));
  EXPECT_FALSE(logs.contains("/srv/private"));
  EXPECT_FALSE(logs.contains("token=secret"));
  EXPECT_FALSE(logs.contains("pa55word"));
  EXPECT_FALSE(logs.contains("s3cr3t"));
  EXPECT_FALSE(logs.contains("private/x.png"));
  EXPECT_TRUE(logs.contains("Getting media binary data from source: s3://127.0.0.1/[REDACTED]"));
  EXPECT_TRUE(logs.contains("Getting media binary data from source: "));
}

TEST_F(MediaLoaderTest, UnicodeBlankTextIsEmptyInput) {
  // No-break and ideographic spaces are white space too.
  const auto e = load_error<ex::MediaInputInvalidError>(std::string("\xC2\xA0\xE3\x80\x80\t"));
  EXPECT_NE(e.message().find("Provide a non-empty media source."), std::string::npos) << e.message();
}

TEST_F(MediaLoaderTest, BadInputEndsInTypedErrorsThatKeepSecretsOut) {
  orva_test::S3TestServer s3;
  s3.add_credentials("AKIDPLAIN", "plain-secret");
  s3.put_object("media", "photos/cat.png", orva_test::png_bytes());
  env_.set("AWS_ENDPOINT_URL_S3", s3.base_url());
  env_.set("AWS_ACCESS_KEY_ID", "AKIDPLAIN").set("AWS_SECRET_ACCESS_KEY", "plain-secret");
  orva_test::GoogleTestServer google;
  orva_clients::testing::ScopedGoogleEndpoints endpoints(google.base_url(), google.base_url());
  std::filesystem::create_directories(dir_.path() / "private-dir");
  const std::string host = "127.0.0.1:" + std::to_string(web_.port());
  // Only the hanging route is held to a short limit: every other case keeps its answer under load.
  orva_clients::testing::ScopedTimeoutCap cap(std::chrono::milliseconds(700), "http://" + host + "/slow/");
  const std::string folder = dir_.path().string();

  struct Case {
    const char* name;
    std::string source;
    std::string_view code;
    std::vector<std::string> hidden;  // texts that must reach neither the message nor the diagnostics
  };
  const Case cases[] = {
      {"credentials in a web url",
       "http://reader:pa55word@" + host + "/files/private-dir/nope.png",
       ex::MediaSourceNotFoundError::kCode,
       {"pa55word", "reader", "private-dir"}},
      {"invalid UTF-8 in a web url",
       "http://" + host + "/files/private-dir/\xFF\xFE.png",
       ex::MediaSourceNotFoundError::kCode,
       {"private-dir"}},
      {"hanging web server",
       "http://" + host + "/slow/10000/files/private-dir/cat.png",
       ex::MediaSourceReadTimeoutError::kCode,
       {"private-dir", "slow"}},
      {"oversized web answer",
       "http://" + host + "/huge?sig=private-sig",
       ex::MediaSourceReadError::kCode,
       {"private-sig"}},
      // Refused before any request: the credentials would travel inside the bucket name.
      {"credentials in an s3 uri",
       "s3://AKIDLEAK:s3cr3t@media/private-dir/x.png",
       ex::MediaInputInvalidError::kCode,
       {"s3cr3t", "AKIDLEAK", "private-dir"}},
      // Text of the id alphabet that redaction knows as a credential is no Drive id: nothing is sent.
      {"bare api key as the source",
       "sk-proj-Abc123Def456Ghi789Jkl012Mno345",
       ex::MediaInputInvalidError::kCode,
       {"Abc123Def456"}},
      {"header line as the source",
       "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
       ex::MediaSourceNotFoundError::kCode,
       {"eyJhbGci", "c2ln"}},
      {"home folder outside the usual roots",
       "/media/alice/private-dir/missing.mp4",
       ex::MediaSourceNotFoundError::kCode,
       {"alice", "private-dir"}},
      {"malformed bucket name",
       "s3://bad bucket!/private-dir/k.png",
       ex::MediaSourceNotFoundError::kCode,
       {"private-dir"}},
      {"drive id that climbs paths",
       "https://drive.google.com/open?id=..%2F..%2Fprivate-dir",
       ex::MediaInputInvalidError::kCode,
       {"private-dir", "open?id"}},
      {"unknown bare drive id", "1ZzZzZzZzZzZzZzZzZzZzZzZzZzZ-private", ex::MediaSourceNotFoundError::kCode, {}},
      {"unbalanced bracket host",
       "s3://[media/private-dir/x.png",
       ex::MediaInputInvalidError::kCode,
       {"private-dir", "[media"}},
      {"bracket host that is no address",
       "http://[fe80::zz]/private-dir/x.png",
       ex::MediaInputInvalidError::kCode,
       {"private-dir", "fe80"}},
      {"base64 without its padding", "iVBORw0KGgo", ex::MediaInputInvalidError::kCode, {"iVBOR"}},
      {"missing local file", folder + "/private-dir/missing.mp4", ex::MediaSourceNotFoundError::kCode, {folder}},
      {"directory", folder + "/private-dir", ex::MediaSourceReadError::kCode, {folder}},
      {"missing windows path",
       "C:\\Users\\me\\private-dir\\missing.mp4",
       ex::MediaSourceNotFoundError::kCode,
       {"private-dir", "Users"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)load(c.source);
      ADD_FAILURE() << "no error";
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.code(), c.code) << e.message();
      const std::string safe = e.to_safe_dict().dump();
      const std::string diagnostics = e.debug_info.dump();
      for (const auto& hidden : c.hidden) {
        EXPECT_EQ(e.message().find(hidden), std::string::npos) << hidden << " in " << e.message();
        EXPECT_EQ(safe.find(hidden), std::string::npos) << hidden << " in " << safe;
        EXPECT_EQ(diagnostics.find(hidden), std::string::npos) << hidden << " in " << diagnostics;
      }
    }
  }
}

TEST_F(MediaLoaderTest, TestsNeverLeaveLoopback) {
  // The test runner points every cloud default at a dead loopback port; fixtures then use their own servers.
  EXPECT_EQ(orva_clients::drive_web_base(), orva_test::kDeadLoopbackUrl);
  EXPECT_EQ(orva_clients::drive_api_base(), orva_test::kDeadLoopbackUrl);
  EXPECT_STREQ(std::getenv("AWS_ENDPOINT_URL"), orva_test::kDeadLoopbackUrl);
  EXPECT_STREQ(std::getenv("AWS_EC2_METADATA_DISABLED"), "true");
}

TEST(TextListHelpers, TrimDropAndJoin) {
  const std::vector<std::string> texts = {" a ",
                                          "a",
                                          "",
                                          "   ",
                                          "b",
                                          " a",
                                          "\xC2\xA0"
                                          "b\xE3\x80\x80",
                                          "\xC2\xA0"};
  EXPECT_EQ(utils::get_unique_non_empty_strings(texts), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(utils::combine_strings(texts), "a\na\nb\na\nb");
  EXPECT_TRUE(utils::get_unique_non_empty_strings({}).empty());
  EXPECT_EQ(utils::combine_strings({}), "");
}

// A caption answer within the 8 MiB bound may list millions of distinct texts: they are kept in order in time
// linear in their count (300,000 in well under a second), where a search of every earlier text for each new
// one held a conversion for more than ten minutes. The child is stopped by the kernel after 30 s of CPU time.
TEST(TextListHelpersDeathTest, ManyDistinctTextsAreKeptWithinACpuBudget) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300000; ++i) texts.push_back(" caption " + std::to_string(i));
  texts.push_back("caption 0");
  orva_test::expect_clean_exit_in_child([&] {
    const auto unique = utils::get_unique_non_empty_strings(texts);
    orva_test::check_in_child(
        unique.size() == 300000 && unique.front() == "caption 0" && unique.back() == "caption 299999", 1,
        "the texts were not kept in order, each once");
  });
}

}  // namespace
