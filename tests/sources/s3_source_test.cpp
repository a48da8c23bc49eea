#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "orva_clients/http.hpp"
#include "orva_clients/s3.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/utils/s3_utils.hpp"
#include "sources/source_fixtures.hpp"
#include "support/s3_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_multimodal::utils::_parse_s3_url;
using orva_multimodal::utils::get_file_from_s3;
namespace ex = orva_multimodal::exceptions;

TEST(ParseS3Url, ReadsBucketAndKey) {
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    const char* name;
    const char* text;
    Pair expected;
  };
  const Pair none{};
  const Case cases[] = {
      {"s3 uri", "s3://media/photos/cat.jpg", {"media", "photos/cat.jpg"}},
      {"capital scheme and bucket", "S3://Media/photos/cat.jpg", {"Media", "photos/cat.jpg"}},
      {"no path", "s3://media", none},
      {"root path", "s3://media/", none},
      {"slashes only", "s3://media///", none},
      {"empty host", "s3:///photos/cat.jpg", none},
      {"leading slashes go, trailing stay", "s3://media//a/b/", {"media", "a/b/"}},
      {"escapes kept, query and fragment dropped", "s3://media/a%20b.jpg?versionId=1#f", {"media", "a%20b.jpg"}},
      {"virtual-hosted https", "https://media.s3.eu-west-1.amazonaws.com/v/clip.mp4", {"media", "v/clip.mp4"}},
      {"virtual-hosted http", "http://media.s3.amazonaws.com/clip.mp4", {"media", "clip.mp4"}},
      {"capital bucket label", "https://Media.s3.amazonaws.com/clip.mp4", {"Media", "clip.mp4"}},
      {"suffix in capitals", "https://media.s3.AMAZONAWS.COM/clip.mp4", none},
      {"explicit port", "https://media.s3.amazonaws.com:443/clip.mp4", none},
      {"path-style global", "https://s3.amazonaws.com/media/photos/cat.jpg", {"media", "photos/cat.jpg"}},
      {"path-style regional", "https://s3.eu-west-1.amazonaws.com/media/cat.jpg", {"media", "cat.jpg"}},
      {"path-style dashed region", "https://s3-us-west-2.amazonaws.com/media/cat.jpg", {"media", "cat.jpg"}},
      {"path-style without key", "https://s3.amazonaws.com/media/", none},
      {"bucket named like the service", "https://s3-logs.s3.amazonaws.com/day.log", {"s3-logs", "day.log"}},
      {"dotted bucket, virtual-hosted",
       "https://my.media.s3.eu-west-1.amazonaws.com/v/clip.mp4",
       {"my.media", "v/clip.mp4"}},
      {"dotted bucket with a service-like label",
       "http://logs.s3.old.s3.amazonaws.com/a.png",
       {"logs.s3.old", "a.png"}},
      {"host without a service label", "https://media.example.amazonaws.com/a.png", {"media", "a.png"}},
      {"empty first label", "https://.s3.amazonaws.com/a.png", none},
      {"other scheme", "ftp://media.s3.amazonaws.com/x", none},
      {"plain path", "/media/x.jpg", none},
      // User information never becomes part of a bucket name.
      {"user information in an s3 uri", "s3://AKID:SECRET@media/x.jpg", none},
      {"user information in a virtual-hosted url", "https://AKID:SECRET@media.s3.amazonaws.com/x.jpg", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_parse_s3_url(c.text), c.expected);
  }
  EXPECT_THROW((void)_parse_s3_url("s3://[bucket/x"), std::invalid_argument);
}

class S3SourceTest : public ::testing::Test {
 protected:
  orva_core::testing::ScopedLogLevel debug_level_{"orva_multimodal.utils.s3_utils", orva_core::LogLevel::debug};
  void SetUp() override {
    orva_test::clear_cloud_environment(env_);
    env_.set("AWS_ENDPOINT_URL_S3", s3_.base_url());
    s3_.add_credentials("AKIDPLAIN", "plain-secret");
    s3_.add_credentials("ASIATEMP", "temp-secret", "session-token-1");
    s3_.put_object("media", "photos/cat.png", orva_test::png_bytes());
    s3_.put_object("media", "empty.bin", "");
  }
  void use_keys(const char* id, const char* secret) {
    env_.set("AWS_ACCESS_KEY_ID", id).set("AWS_SECRET_ACCESS_KEY", secret);
  }

  orva_test::ScopedEnvVars env_;
  orva_test::S3TestServer s3_;
};

TEST_F(S3SourceTest, ReadsObjectsThroughTheDefaultChain) {
  use_keys("AKIDPLAIN", "plain-secret");
  EXPECT_EQ(orva_test::as_string(*get_file_from_s3("s3://media/photos/cat.png")), orva_test::png_bytes());
  EXPECT_EQ(orva_test::as_string(*get_file_from_s3("https://media.s3.amazonaws.com/photos/cat.png")),
            orva_test::png_bytes());
  EXPECT_TRUE(get_file_from_s3("s3://media/empty.bin")->empty());
  EXPECT_FALSE(get_file_from_s3(""));
  EXPECT_FALSE(get_file_from_s3("s3://media/"));
}

TEST_F(S3SourceTest, PathStyleUrlReadsTheBucketFromThePath) {
  use_keys("AKIDPLAIN", "plain-secret");
  EXPECT_EQ(orva_test::as_string(*get_file_from_s3("https://s3.amazonaws.com/media/photos/cat.png")),
            orva_test::png_bytes());
  EXPECT_EQ(s3_.requested_keys().back(), "photos/cat.png");
}

TEST_F(S3SourceTest, KeysWithDotSegmentsAreReadAsWritten) {
  use_keys("AKIDPLAIN", "plain-secret");
  s3_.put_object("media", "a/../b.png", orva_test::png_bytes());
  s3_.put_object("media", "a/./c.png", orva_test::png_bytes());
  for (const char* uri : {"s3://media/a/../b.png", "s3://media/a/./c.png"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(orva_test::as_string(*get_file_from_s3(uri)), orva_test::png_bytes());
  }
  EXPECT_EQ(s3_.requested_keys(), (std::vector<std::string>{"a/../b.png", "a/./c.png"}));
}

TEST_F(S3SourceTest, MissingObjectAfterTwoAttemptsIsNotFound) {
  use_keys("AKIDPLAIN", "plain-secret");
  const auto e = orva_test::expect_error<ex::MediaSourceNotFoundError>(
      [] { (void)get_file_from_s3("s3://media/videos/missing clip.mp4"); });
  EXPECT_EQ(s3_.callers().size(), 2U);  // default chain, then the configured key pair
  EXPECT_EQ(e.debug_info["status_code"], 404);
  EXPECT_EQ(e.debug_info["component"], "S3 source NoSuchKey");
  EXPECT_EQ(e.debug_info["input_kind"], "s3_uri");
  EXPECT_NE(e.message().find("s3://media"), std::string::npos);
  EXPECT_EQ(e.message().find("missing"), std::string::npos);
}

TEST_F(S3SourceTest, NotFoundIsNotHiddenByALaterDenial) {
  use_keys("AKIDPLAIN", "plain-secret");
  s3_.put_object("media", "k.png", orva_test::png_bytes());
  s3_.script_errors("k.png", {{404, "NoSuchKey"}, {403, "AccessDenied"}});
  (void)orva_test::expect_error<ex::MediaSourceNotFoundError>([] { (void)get_file_from_s3("s3://media/k.png"); });
}

TEST_F(S3SourceTest, ServiceCodesMapOntoTypedErrors) {
  use_keys("AKIDPLAIN", "plain-secret");
  struct Case {
    const char* key;
    int status;
    const char* code;
    std::string_view expected;
    int recorded;
  };
  const Case cases[] = {
      {"a.png", 403, "AccessDenied", ex::MediaSourceAccessDeniedError::kCode, 403},
      {"b.png", 400, "NoSuchKey", ex::MediaSourceNotFoundError::kCode, 404},
      {"c.png", 409, "OperationAborted", ex::MediaSourceReadError::kCode, 409},
      {"d.png", 401, "Unauthorized", ex::MediaSourceAccessDeniedError::kCode, 401},
      // A code outside the service's documented form is not kept; the status decides.
      {"e.png", 403, "Evil sk-live-0123456789 (see http://evil.example/x)", ex::MediaSourceAccessDeniedError::kCode,
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    s3_.fail_key(c.key, c.status, c.code);
    try {
      (void)get_file_from_s3(std::string("s3://media/") + c.key);
      ADD_FAILURE() << "no error";
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.code(), c.expected);
      EXPECT_EQ(e.debug_info["status_code"], c.recorded);
      EXPECT_EQ(e.debug_info.dump().find("sk-live"), std::string::npos) << e.debug_info.dump();
      EXPECT_EQ(e.to_safe_dict().dump().find("sk-live"), std::string::npos);
    }
  }
}

TEST_F(S3SourceTest, SessionTokenJoinsThePairInTheThirdAttempt) {
  use_keys("ASIATEMP", "temp-secret");
  env_.set("AWS_SESSION_TOKEN", "session-token-1");
  s3_.script_errors("photos/cat.png", {{403, "AccessDenied"}});  // the default chain's attempt is refused
  EXPECT_EQ(get_file_from_s3("s3://media/photos/cat.png")->size(), orva_test::png_bytes().size());
  EXPECT_EQ(s3_.callers().size(), 3U);  // default chain, pair without token (refused), pair with token
}

TEST_F(S3SourceTest, OnlyCompleteKeyPairsAddAttempts) {
  env_.set("AWS_SESSION_TOKEN", "session-token-1");
  (void)orva_test::expect_error<ex::MediaSourceReadError>([] { (void)get_file_from_s3("s3://media/photos/cat.png"); });
  env_.set("AWS_ACCESS_KEY_ID", "AKIDPLAIN").set("AWS_SECRET_ACCESS_KEY", "");
  (void)orva_test::expect_error<ex::MediaSourceReadError>([] { (void)get_file_from_s3("s3://media/photos/cat.png"); });
  EXPECT_TRUE(s3_.callers().empty());
}

TEST_F(S3SourceTest, NoCredentialsIsAReadErrorWithTheReplacedCause) {
  orva_core::testing::LogCapture logs;
  const auto e = orva_test::expect_error<ex::MediaSourceReadError>([] { (void)get_file_from_s3("s3://media/x.png"); });
  try {
    std::rethrow_exception(e.cause());
  } catch (const orva_clients::NoCredentialsError& cause) {
    EXPECT_NE(std::string(cause.what()).find("No AWS credentials were found."), std::string::npos);
    EXPECT_TRUE(cause.cause());
  }
  EXPECT_TRUE(logs.contains("S3 retrieval with default credentials failed (NoCredentialsError)."));
  EXPECT_TRUE(logs.contains("Failed to retrieve S3 object s3://media (NoCredentialsError)."));
  EXPECT_EQ(logs.records().size(), 2U);
}

// A credential file the chain cannot take says what the path is, with what to check: the message names
// neither the path nor any credential.
TEST_F(S3SourceTest, AnUnusableCredentialFileSaysWhatThePathIs) {
  orva_test::TempDir dir;
  const auto fifo = dir.path() / "token.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto large_config = dir.write("config", std::string((std::size_t{1} << 20) + 1, '#'));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string sentence;
  };
  const Case cases[] = {
      {"a FIFO as the web identity token file",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", fifo.string()}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}},
       "The web identity token file is a FIFO, not a regular file."},
      {"a folder as the web identity token file",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.path().string()}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}},
       "The web identity token file is a directory, not a regular file."},
      {"a config file past its bound",
       {{"AWS_CONFIG_FILE", large_config.string()}},
       "The AWS config file is larger than 1 MiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_test::ScopedEnvVars env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    const auto e =
        orva_test::expect_error<ex::MediaSourceReadError>([] { (void)get_file_from_s3("s3://media/photos/cat.png"); });
    EXPECT_EQ(e.message(), "We could not read s3://media. " + c.sentence +
                               " Check the AWS credential settings (the variables and files the AWS tools read), "
                               "then try again.");
    EXPECT_EQ(e.message().find(dir.path().string()), std::string::npos);
  }
  EXPECT_TRUE(s3_.callers().empty());
}

TEST_F(S3SourceTest, HangingServiceTimesOut) {
  use_keys("AKIDPLAIN", "plain-secret");
  orva_test::MediaHttpServer slow;
  env_.set("AWS_ENDPOINT_URL_S3", slow.url("/slow/10000/files"));
  orva_clients::testing::ScopedTimeoutCap cap(std::chrono::milliseconds(500));
  (void)orva_test::expect_error<ex::MediaSourceReadTimeoutError>(
      [] { (void)get_file_from_s3("s3://media/photos/cat.png"); });
  EXPECT_EQ(slow.requests(), 2);  // the default chain, then the configured pair; a time-out is not retried
}

// The discard port, where nothing listens and no test server binds (they take ports the system picks): the
// port of a server this test stopped could be taken meanwhile by a test running beside it, another S3 server
// that holds the same object.
TEST_F(S3SourceTest, UnreachableEndpointIsAReadError) {
  use_keys("AKIDPLAIN", "plain-secret");
  env_.set("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9");
  (void)orva_test::expect_error<ex::MediaSourceReadError>([] { (void)get_file_from_s3("s3://media/photos/cat.png"); });
}

}  // namespace
