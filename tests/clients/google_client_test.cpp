#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <optional>

#include "orva_clients/google.hpp"
#include "support/google_servers.hpp"
#include "support/http_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_clients::DriveClient;
using orva_clients::ServiceAccountCredentials;

class GoogleClientTest : public ::testing::Test {
 protected:
  void SetUp() override { orva_clients::clear_google_token_cache(); }
  void TearDown() override { orva_clients::clear_google_token_cache(); }

  orva_test::GoogleTestServer google_;
  orva_test::TempDir dir_;
  orva_clients::testing::ScopedGoogleEndpoints endpoints_{google_.base_url(), google_.base_url()};
};

TEST_F(GoogleClientTest, ExchangesAVerifiedAssertionAndCachesTheToken) {
  auto creds = ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()),
                                                    {std::string(orva_clients::DRIVE_READONLY_SCOPE)});
  const auto token = creds->token();
  EXPECT_EQ(token.rfind("ya29.test-token-", 0), 0U);
  EXPECT_EQ(google_.last_scope(), orva_clients::DRIVE_READONLY_SCOPE);
  auto again = ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()),
                                                    {std::string(orva_clients::DRIVE_READONLY_SCOPE)});
  EXPECT_EQ(again->token(), token);
  EXPECT_EQ(google_.token_requests(), 1);
  // Another scope set is another token.
  auto other = ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()),
                                                    {std::string(orva_clients::CLOUD_PLATFORM_SCOPE)});
  EXPECT_NE(other->token(), token);
  EXPECT_EQ(google_.token_requests(), 2);
}

TEST_F(GoogleClientTest, TokenLifetimesBeyondReasonAreBounded) {
  struct Case {
    long long lifetime;
    int requests_for_two_calls;
  };
  // An absurd lifetime is cached (for a bounded time) instead of overflowing the clock; a past one is not.
  for (const auto& c :
       {Case{std::numeric_limits<long long>::max(), 1}, Case{std::numeric_limits<long long>::min(), 2}, Case{-5, 2}}) {
    SCOPED_TRACE(c.lifetime);
    orva_clients::clear_google_token_cache();
    google_.set_token_lifetime(c.lifetime);
    const int before = google_.token_requests();
    auto creds = ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()), {"s"});
    (void)creds->token();
    (void)creds->token();
    EXPECT_EQ(google_.token_requests() - before, c.requests_for_two_calls);
  }
}

TEST_F(GoogleClientTest, KeyWithoutTokenUriUsesTheTokenEndpointInUse) {
  const auto path = google_.write_key_file(dir_.path());
  auto info = orva_core::Json::parse(std::ifstream(path));
  info.erase("token_uri");
  auto creds = ServiceAccountCredentials::from_info(info, {"s"});
  EXPECT_EQ(creds->token_uri(), google_.url("/token"));
  EXPECT_EQ(creds->token().rfind("ya29.test-token-", 0), 0U);
  EXPECT_EQ(google_.token_requests(), 1);
}

TEST_F(GoogleClientTest, RefusedAssertionKeepsTheServersWordsApart) {
  auto creds = ServiceAccountCredentials::from_file(google_.write_foreign_key_file(dir_.path()), {"s"});
  try {
    (void)creds->token();
    FAIL() << "no error";
  } catch (const orva_clients::GoogleAuthError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_NE(e.server_message().find("invalid_grant"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("invalid_grant"), std::string::npos);
  }
}

TEST_F(GoogleClientTest, DriveDownloadsMediaWithTheToken) {
  google_.add_api_file("file-123", "drive-bytes");
  DriveClient drive(ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()),
                                                         {std::string(orva_clients::DRIVE_READONLY_SCOPE)}));
  const auto data = drive.download_media("file-123");
  EXPECT_EQ(std::string(data.begin(), data.end()), "drive-bytes");
}

TEST_F(GoogleClientTest, DriveErrorsCarryStatusAndReason) {
  google_.fail_api("locked", 403, "insufficientFilePermissions");
  DriveClient drive(ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()), {"s"}));
  struct Case {
    const char* id;
    long status;
    const char* reason;
  };
  for (const auto& c : {Case{"missing", 404, "notFound"}, Case{"locked", 403, "insufficientFilePermissions"}}) {
    SCOPED_TRACE(c.id);
    try {
      (void)drive.download_media(c.id);
      ADD_FAILURE() << "no error";
    } catch (const orva_clients::GoogleApiError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

TEST_F(GoogleClientTest, RedirectedDownloadLeavesTheTokenBehind) {
  // The API answers with a redirect to another host name (as Drive does for content); the bearer
  // token must not follow it there.
  std::mutex mutex;
  std::optional<std::string> forwarded_auth;
  orva_test::LoopbackServer content;
  content.server().Get("/blob", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    forwarded_auth = req.get_header_value("Authorization");
    res.set_content("drive-bytes", "application/octet-stream");
  });
  content.start();
  orva_test::LoopbackServer api;
  const std::string target = "http://localhost:" + std::to_string(content.port()) + "/blob";
  api.server().Get(R"(/drive/v3/files/(.+))",
                   [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 302); });
  api.start();
  orva_clients::testing::ScopedGoogleEndpoints endpoints(api.base_url(), google_.base_url());
  DriveClient drive(ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()), {"s"}));
  const auto data = drive.download_media("file-123");
  EXPECT_EQ(std::string(data.begin(), data.end()), "drive-bytes");
  std::lock_guard lock(mutex);
  ASSERT_TRUE(forwarded_auth);
  EXPECT_EQ(*forwarded_auth, "");
}

TEST_F(GoogleClientTest, HangingDriveApiTimesOut) {
  google_.hang_api("slow");
  DriveClient drive(ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()), {"s"}));
  // The token exchange keeps its own limit: only the hanging route is capped.
  orva_clients::testing::ScopedTimeoutCap cap(std::chrono::milliseconds(500), google_.url("/drive/"));
  EXPECT_THROW((void)drive.download_media("slow"), orva_clients::HttpTimeoutError);
}

}  // namespace
