/*
 * Reads objects through the S3 client from a local test server, covering explicit keys, service
 * errors, retries and the sources of the default credential chain, and ends with a check of region
 * resolution alone. The fixture clears the cloud environment and points the S3 endpoint at its
 * server, so a test sets only the variables its credential source needs. The server knows one key
 * pair without a session token and one with, and holds a nine-byte object: a read of size 9 shows
 * that working credentials were found and accepted. Its list of callers stands for the requests
 * that reached it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orva_clients/s3.hpp"
#include "support/s3_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_clients::AwsCredentials;
using orva_clients::S3Client;

class S3ClientTest : public ::testing::Test {
 protected:
  // Clearing comes first so that settings of the machine running the tests cannot feed the
  // credential chain; the test that expects no credentials at all depends on it.
  void SetUp() override {
    orva_test::clear_cloud_environment(env_);
    env_.set("AWS_ENDPOINT_URL_S3", s3_.base_url());
    s3_.add_credentials("AKIDPLAIN", "plain-secret");
    s3_.add_credentials("ASIATEMP", "temp-secret", "session-token-1");
    // The key holds a slash and a space, so each read of it also covers the percent-encoding of
    // the path, which the signature is computed over.
    s3_.put_object("media", "photos/cat 1.jpg", "cat-bytes");
  }

  orva_test::ScopedEnvVars env_;
  orva_test::S3TestServer s3_;
};

TEST_F(S3ClientTest, ReadsAnObjectWithExplicitKeys) {
  S3Client client({.credentials = AwsCredentials{"AKIDPLAIN", "plain-secret", ""}});
  const auto data = client.get_object("media", "photos/cat 1.jpg");
  EXPECT_EQ(std::string(data.begin(), data.end()), "cat-bytes");
}

// Both clients use the same key id and secret, so the token alone decides between success and
// refusal.
TEST_F(S3ClientTest, SendsTheSessionToken) {
  S3Client with_token({.credentials = AwsCredentials{"ASIATEMP", "temp-secret", "session-token-1"}});
  EXPECT_EQ(with_token.get_object("media", "photos/cat 1.jpg").size(), 9U);
  S3Client without({.credentials = AwsCredentials{"ASIATEMP", "temp-secret", ""}});
  EXPECT_THROW((void)without.get_object("media", "photos/cat 1.jpg"), orva_clients::S3ServiceError);
}

TEST_F(S3ClientTest, ServiceErrorsCarryCodeAndStatusApartFromTheServersWords) {
  struct Case {
    const char* name;
    AwsCredentials creds;
    std::string bucket;
    std::string key;
    long status;
    std::string code;
  };
  // The wrong-secret row keeps a known key id so that the signature is what fails; the last row
  // fails earlier, on the id itself.
  const Case cases[] = {
      {"missing key", {"AKIDPLAIN", "plain-secret", ""}, "media", "nope.jpg", 404, "NoSuchKey"},
      {"missing bucket", {"AKIDPLAIN", "plain-secret", ""}, "other", "a.jpg", 404, "NoSuchBucket"},
      {"wrong secret", {"AKIDPLAIN", "wrong", ""}, "media", "photos/cat 1.jpg", 403, "SignatureDoesNotMatch"},
      {"unknown key id", {"AKIDUNKNOWN", "x", ""}, "media", "photos/cat 1.jpg", 403, "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S3Client client({.credentials = c.creds});
    try {
      (void)client.get_object(c.bucket, c.key);
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const orva_clients::S3ServiceError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.error_code(), c.code);
      EXPECT_EQ(e.response()["Error"]["Code"], c.code);
      EXPECT_EQ(e.response()["ResponseMetadata"]["HTTPStatusCode"], c.status);
      // An empty message would be found at position 0 of the error text, so this check tells that
      // case apart from server words leaking into what().
      EXPECT_FALSE(e.server_message().empty());
      EXPECT_EQ(std::string(e.what()).find(e.server_message()), std::string::npos);
    }
  }
}

TEST_F(S3ClientTest, ServerErrorsAreRetriedThenReported) {
  s3_.fail_key("flaky.jpg", 503, "SlowDown");
  S3Client client({.credentials = AwsCredentials{"AKIDPLAIN", "plain-secret", ""}});
  EXPECT_THROW((void)client.get_object("media", "flaky.jpg"), orva_clients::S3ServiceError);
  // One read under default options makes three requests, the first attempt and two retries, before
  // the last failure is thrown.
  EXPECT_EQ(s3_.callers().size(), 3U);
}

TEST_F(S3ClientTest, DefaultChainReadsTheEnvironment) {
  env_.set("AWS_ACCESS_KEY_ID", "AKIDPLAIN").set("AWS_SECRET_ACCESS_KEY", "plain-secret");
  EXPECT_EQ(S3Client().get_object("media", "photos/cat 1.jpg").size(), 9U);
}

TEST_F(S3ClientTest, DefaultChainReadsTheSharedFilesAndProfile) {
  orva_test::TempDir dir;
  // The default profile names a key id the server does not know, so the read succeeds only if
  // AWS_PROFILE selects the work profile.
  const auto creds = dir.write("credentials",
                               "[default]\naws_access_key_id = AKIDUNKNOWN\naws_secret_access_key = x\n\n"
                               "[work]\naws_access_key_id = ASIATEMP\naws_secret_access_key = temp-secret\n"
                               "aws_session_token = session-token-1\n");
  // The config file titles the section "profile work" where the credentials file has plain "work";
  // the region comes from here and the keys from the other file.
  const auto config = dir.write("config", "[profile work]\nregion = eu-west-3\n");
  env_.set("AWS_SHARED_CREDENTIALS_FILE", creds.string()).set("AWS_CONFIG_FILE", config.string());
  env_.set("AWS_PROFILE", "work");
  S3Client client;
  EXPECT_EQ(client.region(), "eu-west-3");
  EXPECT_EQ(client.get_object("media", "photos/cat 1.jpg").size(), 9U);
}

TEST_F(S3ClientTest, DefaultChainReadsContainerCredentials) {
  orva_test::LoopbackServer container;
  container.server().Get("/creds", [](const httplib::Request& req, httplib::Response& res) {
    // The token must arrive exactly as the environment variable gives it, with no scheme such as
    // "Bearer " in front.
    if (req.get_header_value("Authorization") != "container-auth") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"AccessKeyId":"ASIATEMP","SecretAccessKey":"temp-secret","Token":"session-token-1",
                        "Expiration":"2099-01-01T00:00:00Z"})",
                    "application/json");
  });
  container.start();
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url("/creds"));
  env_.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth");
  EXPECT_EQ(S3Client().get_object("media", "photos/cat 1.jpg").size(), 9U);
}

TEST_F(S3ClientTest, DefaultChainExchangesAWebIdentityToken) {
  orva_test::TempDir dir;
  // The file ends in a newline but the handler compares against the bare token, so the exchange
  // works only if the client trims it.
  const auto token = dir.write("token", "web-identity-jwt\n");
  orva_test::LoopbackServer sts;
  sts.server().Post("/", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("Action") != "AssumeRoleWithWebIdentity" ||
        req.get_param_value("WebIdentityToken") != "web-identity-jwt") {
      res.status = 400;
      return;
    }
    res.set_content(
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
        "<AccessKeyId>ASIATEMP</AccessKeyId><SecretAccessKey>temp-secret</SecretAccessKey>"
        "<SessionToken>session-token-1</SessionToken></Credentials></AssumeRoleWithWebIdentityResult>"
        "</AssumeRoleWithWebIdentityResponse>",
        "text/xml");
  });
  sts.start();
  env_.set("AWS_WEB_IDENTITY_TOKEN_FILE", token.string()).set("AWS_ROLE_ARN", "arn:aws:iam::1:role/r");
  // Sends the token exchange to the local server instead of the real AWS service.
  env_.set("AWS_ENDPOINT_URL_STS", sts.base_url());
  EXPECT_EQ(S3Client().get_object("media", "photos/cat 1.jpg").size(), 9U);
}

TEST_F(S3ClientTest, NoCredentialsAnywhereIsReportedWithoutARequest) {
  EXPECT_THROW((void)S3Client().get_object("media", "photos/cat 1.jpg"), orva_clients::NoCredentialsError);
  EXPECT_TRUE(s3_.callers().empty());
}

// Credential and token files are read only as regular files within their bound. A shared file that is no
// regular file is passed over, as the AWS tools do, and the chain goes on; a token file that is none, or a
// shared file past its bound, is refused saying what the path is. A FIFO is never waited on.
TEST_F(S3ClientTest, CredentialFilesThatAreNoRegularFilesWithinTheirBound) {
  orva_test::TempDir dir;
  const auto fifo = dir.path() / "credentials.fifo";
  // Asserted because with no FIFO the path would merely be missing, and the fallback to the config
  // file would pass without testing anything.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto config =
      dir.write("config", "[default]\naws_access_key_id = AKIDPLAIN\naws_secret_access_key = plain-secret\n");
  env_.set("AWS_SHARED_CREDENTIALS_FILE", fifo.string()).set("AWS_CONFIG_FILE", config.string());
  EXPECT_EQ(S3Client().get_object("media", "photos/cat 1.jpg").size(), 9U);  // from the config file
  const auto served = s3_.callers().size();

  // Returns the text of the credential error. If the read succeeds, the sentence returned instead
  // fails the caller's comparison and names the case; any other exception leaves the lambda and
  // fails the test.
  const auto refusal = [](const char* name) -> std::string {
    try {
      (void)S3Client().get_object("media", "photos/cat 1.jpg");
    } catch (const orva_clients::CredentialRetrievalError& e) {
      return e.what();
    }
    return std::string("no refusal for ") + name;
  };
  std::string large = "[default]\naws_access_key_id = AKIDPLAIN\naws_secret_access_key = plain-secret\n";
  // The padding alone fills the bound, so the file exceeds it by the length of the profile text.
  // The keys in front are valid, so a client that read the file anyway would succeed and be
  // noticed.
  large += std::string(orva_clients::MAX_AWS_SHARED_FILE_BYTES, '#');
  env_.set("AWS_SHARED_CREDENTIALS_FILE", dir.write("large", large).string());
  EXPECT_EQ(refusal("a large file"), "The AWS shared credentials file is larger than 1 MiB.");
  // The config file still holds working keys, which could satisfy the chain and hide the token
  // file.
  env_.unset("AWS_SHARED_CREDENTIALS_FILE").unset("AWS_CONFIG_FILE");
  env_.set("AWS_WEB_IDENTITY_TOKEN_FILE", fifo.string()).set("AWS_ROLE_ARN", "arn:aws:iam::1:role/r");
  EXPECT_EQ(refusal("a FIFO token file"), "The web identity token file is a FIFO, not a regular file.");
  EXPECT_EQ(s3_.callers().size(), served);  // the refusals sent nothing
}

TEST_F(S3ClientTest, ContainerAddressMustBeLoopbackOrHttps) {
  // Plain HTTP to an address from a block reserved for documentation, so neither condition is met.
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds");
  EXPECT_THROW((void)S3Client().get_object("media", "x"), orva_clients::CredentialRetrievalError);
}

// Variables are added without unsetting the earlier one, so the last check shows AWS_REGION
// winning over AWS_DEFAULT_REGION while both are set.
TEST(S3Region, FollowsTheEnvironmentThenDefaults) {
  orva_test::ScopedEnvVars env;
  orva_test::clear_cloud_environment(env);
  EXPECT_EQ(orva_clients::resolve_aws_region(), "us-east-1");
  env.set("AWS_DEFAULT_REGION", "ap-south-1");
  EXPECT_EQ(orva_clients::resolve_aws_region(), "ap-south-1");
  env.set("AWS_REGION", "eu-central-1");
  EXPECT_EQ(orva_clients::resolve_aws_region(), "eu-central-1");
}

}  // namespace
