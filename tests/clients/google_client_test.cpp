#include <gtest/gtest.h>

#include "orva_clients/google.hpp"
#include "support/google_servers.hpp"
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

TEST_F(GoogleClientTest, UnusableKeyFilesAreAuthErrorsWithoutTheirPath) {
  const auto bad_json = dir_.write("bad.json", "{not json");
  const auto no_key = dir_.write("nokey.json", R"({"type":"service_account","client_email":"a@b"})");
  const auto user = dir_.write("user.json", R"({"type":"authorized_user"})");
  const auto bad_pem = dir_.write("pem.json", R"({"client_email":"a@b","private_key":"-----BEGIN nothing"})");
  for (const auto& path : {bad_json, no_key, user, dir_.path() / "missing.json"}) {
    SCOPED_TRACE(path.filename().string());
    try {
      (void)ServiceAccountCredentials::from_file(path, {"s"});
      ADD_FAILURE() << "no error";
    } catch (const orva_clients::GoogleAuthError& e) {
      EXPECT_EQ(std::string(e.what()).find(dir_.path().string()), std::string::npos);
    }
  }
  auto creds = ServiceAccountCredentials::from_file(bad_pem, {"s"});
  EXPECT_THROW((void)creds->token(), orva_clients::GoogleAuthError);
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

TEST_F(GoogleClientTest, HangingDriveApiTimesOut) {
  google_.hang_api("slow");
  DriveClient drive(ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()), {"s"}));
  orva_clients::testing::ScopedTimeoutCap cap(std::chrono::milliseconds(500));
  EXPECT_THROW((void)drive.download_media("slow"), orva_clients::HttpTimeoutError);
}

}  // namespace
