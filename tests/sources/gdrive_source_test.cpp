#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "orva_clients/google.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/utils/gdrive_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "sources/source_fixtures.hpp"
#include "support/google_servers.hpp"

namespace {

using orva_multimodal::utils::_extract_gdrive_file_id;
using orva_multimodal::utils::get_file_from_gdrive;
using Direct = orva_test::GoogleTestServer::Direct;
namespace ex = orva_multimodal::exceptions;

// This id has 33 characters, inside the accepted range of 25 to 128, and holds both _ and - so
// that the id alphabet is covered beyond letters and digits.
constexpr const char* kId = "1AbCdEfGhIjKlMnOpQrStUvWxYz_-0123";

// The rows fix an order of rules: a /file/d/ link decides before an id parameter, the first of two
// id parameters wins, and bare text counts only when all of it, apart from a trailing line feed,
// is an id.
TEST(ExtractGdriveFileId, FindsIdsInLinksAndBareText) {
  // These two lengths are the edges of the accepted range; the rows with 24 and 129 characters lie
  // just outside it and expect no id.
  const std::string shortest(25, 'a');
  const std::string longest(128, 'a');
  const std::string other = "0B1234567890abcdefghijklmn";  // a legacy 28-character id
  struct Case {
    const char* name;
    std::string text;
    // No value means that the text names no Drive file, which the extractor reports by an empty
    // optional and not by an error.
    std::optional<std::string> id;
  };
  // Escapes are decoded before the value is judged: %2D becomes -, which leaves an id of 26
  // characters. That row also shows that the host of an id-parameter link may be in mixed case. In
  // the spaced row the + stands for a space, which is outside the id alphabet.
  const Case cases[] = {
      {"sharing link", std::string("https://drive.google.com/file/d/") + kId + "/view?usp=sharing", kId},
      {"link inside text", std::string("see http://drive.google.com/file/d/") + kId + " now", kId},
      {"link wins over id parameter", std::string("https://drive.google.com/file/d/") + kId + "/view?id=" + other, kId},
      {"capital link is no link form", std::string("HTTPS://DRIVE.GOOGLE.COM/file/d/") + kId + "/view", std::nullopt},
      {"id parameter on any path", "https://drive.google.com/open?id=" + other + "&id=" + kId, other},
      {"empty id parameter", "https://drive.google.com/uc?id=&export=download", std::nullopt},
      {"decoded id parameter", "https://Drive.Google.com/uc?id=0B1234567890abcdefghijk%2Dmn",
       "0B1234567890abcdefghijk-mn"},
      {"24 characters", std::string(24, 'a'), std::nullopt},
      {"25 characters", shortest, shortest},
      {"128 characters", longest, longest},
      {"129 characters", longest + "a", std::nullopt},
      {"25 characters and a line feed", shortest + "\n", shortest},
      {"with a dot", shortest + ".x", std::nullopt},
      {"other host", std::string("https://docs.google.com/document/d/") + kId + "/edit?id=" + kId, std::nullopt},
      // Link forms carry only ids too: a short or spaced value is no id.
      {"short id in a link", "https://drive.google.com/file/d/abc/view", std::nullopt},
      {"spaced id parameter", "https://drive.google.com/uc?id=" + other + "+x", std::nullopt},
      // Secrets of the id alphabet pasted by mistake never go to Drive.
      {"api key", "sk-proj-Abc123Def456Ghi789Jkl012", std::nullopt},
      {"github token", "ghp_" + std::string(36, 'b'), std::nullopt},
      {"secret in a link", "https://drive.google.com/file/d/ghp_" + std::string(36, 'b') + "/view", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the optionals covers presence and value in one step, so an absent id is not
    // dereferenced.
    EXPECT_EQ(_extract_gdrive_file_id(c.text), c.id);
  }
}

// Gives a test its own server, temporary folder and cleared cloud variables. Member order matters:
// endpoints_ takes its addresses from google_, so the server must be built first, and reverse
// destruction ends the endpoint override before the server goes away.
class GdriveSourceTest : public ::testing::Test {
 protected:
  // Opens the Drive helper's logger down to debug level, so that lines logged there can reach a
  // LogCapture.
  orva_core::testing::ScopedLogLevel debug_level_{"orva_multimodal.utils.gdrive_utils", orva_core::LogLevel::debug};
  void SetUp() override {
    // The cache is reached through free functions and outlives the fixture: a token left by an
    // earlier test would spare this one its exchange and make the token_requests() counts too low.
    orva_clients::clear_google_token_cache();
    orva_test::clear_cloud_environment(env_);
  }
  void TearDown() override { orva_clients::clear_google_token_cache(); }
  // Without this call, or a variable set by the test itself, no credentials are found and only the
  // direct route can deliver a file.
  void use_service_account() { env_.set("GCP_CREDENTIALS", google_.write_key_file(dir_.path()).string()); }
  static std::string link() { return std::string("https://drive.google.com/file/d/") + kId + "/view"; }

  orva_test::ScopedEnvVars env_;
  orva_test::TempDir dir_;
  orva_test::GoogleTestServer google_;
  orva_clients::testing::ScopedGoogleEndpoints endpoints_{google_.base_url(), google_.base_url()};
};

TEST_F(GdriveSourceTest, DirectDownloadNeedsNoCredentials) {
  google_.set_direct(kId, Direct::file, orva_test::png_bytes());
  EXPECT_EQ(orva_test::as_string(*get_file_from_gdrive(link())), orva_test::png_bytes());
  // A good direct answer ends the work, so the API is not asked even once.
  EXPECT_EQ(google_.api_requests(), 0);
  // Text without an id gives an empty result and no error, which lets a caller tell "not a Drive
  // source" from a failed download.
  EXPECT_FALSE(get_file_from_gdrive("no id here"));
}

TEST_F(GdriveSourceTest, DownloadWarningIsConfirmedOnce) {
  google_.set_direct(kId, Direct::confirm_cookie, orva_test::png_bytes());
  EXPECT_EQ(orva_test::as_string(*get_file_from_gdrive(kId)), orva_test::png_bytes());
  // The first request meets the warning and the second carries the confirmation; a higher count
  // would mean that the confirmation is repeated.
  EXPECT_EQ(google_.direct_requests(), 2);
  EXPECT_EQ(google_.confirm_requests(), 1);
}

TEST_F(GdriveSourceTest, ApiRouteServesWhatTheDirectRouteCannot) {
  use_service_account();
  google_.add_api_file(kId, orva_test::png_bytes());
  // A sign-in demand, a 404, an empty body and an HTML page all count as no file, so each must
  // lead on to the API, which holds the real bytes.
  for (const auto behaviour : {Direct::sign_in, Direct::not_found, Direct::empty, Direct::html_page}) {
    SCOPED_TRACE(static_cast<int>(behaviour));
    google_.set_direct(kId, behaviour);
    EXPECT_EQ(orva_test::as_string(*get_file_from_gdrive(link())), orva_test::png_bytes());
  }
  EXPECT_EQ(google_.token_requests(), 1);  // the token is cached across calls
  EXPECT_EQ(google_.last_scope(), orva_clients::DRIVE_READONLY_SCOPE);
}

TEST_F(GdriveSourceTest, HtmlInterstitialIsNeverReturnedAsTheFile) {
  // No credentials are set here, so the API cannot rescue the download and the page has to surface
  // as an error instead of as file content.
  google_.set_direct(kId, Direct::html_page);
  orva_core::testing::LogCapture logs;
  (void)orva_test::expect_error<ex::MediaSourceReadError>([] { (void)get_file_from_gdrive(kId); });
  EXPECT_TRUE(logs.contains("Failed direct download from Google Drive (runtime_error)."));
}

// Pairs a direct outcome with an API outcome and checks which one names the error. An API 403
// outranks a direct 404, so that row ends as access denied with status 403; without credentials
// the direct 404 stands alone and means not found.
TEST_F(GdriveSourceTest, CombinedFailuresChooseTheirKind) {
  struct Case {
    const char* name;
    Direct direct;
    bool credentials;
    // Status and reason of the API's answer. Rows that leave it empty have no credentials either,
    // so an API failure scripted by an earlier row cannot affect them.
    std::optional<std::pair<int, std::string>> api_failure;
    std::string_view code;
    // Empty means that debug_info must lack the status_code key altogether, as after a sign-in
    // demand or an empty body.
    std::optional<int> status;
  };
  const Case cases[] = {
      {"sign-in, no credentials", Direct::sign_in, false, std::nullopt, ex::MediaSourceAccessDeniedError::kCode,
       std::nullopt},
      {"direct 404, no credentials", Direct::not_found, false, std::nullopt, ex::MediaSourceNotFoundError::kCode, 404},
      {"direct 404, api 403", Direct::not_found, true, std::pair{403, std::string("forbidden")},
       ex::MediaSourceAccessDeniedError::kCode, 403},
      {"direct 404, api 404", Direct::not_found, true, std::pair{404, std::string("notFound")},
       ex::MediaSourceNotFoundError::kCode, 404},
      {"empty body, no credentials", Direct::empty, false, std::nullopt, ex::MediaSourceReadError::kCode, std::nullopt},
      {"empty body, api 500", Direct::empty, true, std::pair{500, std::string("backendError")},
       ex::MediaSourceReadError::kCode, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row only: "empty body, no credentials" runs after rows that set
    // GCP_CREDENTIALS and must not inherit it.
    orva_test::ScopedEnvVars env;
    if (c.credentials) env.set("GCP_CREDENTIALS", google_.write_key_file(dir_.path()).string());
    google_.set_direct(kId, c.direct);
    if (c.api_failure) google_.fail_api(kId, c.api_failure->first, c.api_failure->second);
    try {
      (void)get_file_from_gdrive(link());
      // A call that returns normally skips the catch block, so without this line the row would
      // pass unchecked.
      ADD_FAILURE() << "no error";
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.debug_info.value("component", ""), std::string("Google Drive file ") + kId);
      EXPECT_EQ(e.debug_info.value("input_kind", ""), "google_drive_url");
      if (c.status) {
        EXPECT_EQ(e.debug_info.value("status_code", orva_core::Json()), *c.status);
      } else {
        EXPECT_FALSE(e.debug_info.contains("status_code"));
      }
      // The link's path stays out of the message; the file id is found in the component of
      // debug_info instead.
      EXPECT_EQ(e.message().find("/file/d"), std::string::npos);
    }
  }
}

// Only the hanging route is held to a short limit: the routes that answer keep their own, so the answer they
// give reaches the error however loaded the machine is.
TEST_F(GdriveSourceTest, HangingRoutesTimeOut) {
  constexpr std::chrono::milliseconds kCap(700);
  use_service_account();
  {
    // The block ends this cap before the next one is set for another route.
    orva_clients::testing::ScopedTimeoutCap cap(kCap, google_.url("/uc"));
    google_.set_direct(kId, Direct::hang);
    // The API answers 404 while the direct link hangs. The time-out decides the kind of error, not
    // the 404, which is still kept as status_code.
    google_.fail_api(kId, 404, "notFound");
    const auto e = orva_test::expect_error<ex::MediaSourceReadTimeoutError>([] { (void)get_file_from_gdrive(kId); });
    EXPECT_EQ(e.debug_info.value("status_code", orva_core::Json()), 404);
  }
  {
    // The roles are swapped: the direct link answers with an empty body and the API hangs, so
    // neither route supplies a status.
    orva_clients::testing::ScopedTimeoutCap cap(kCap, google_.url("/drive/"));
    google_.set_direct(kId, Direct::empty);
    google_.hang_api(kId);
    const auto e = orva_test::expect_error<ex::MediaSourceReadTimeoutError>([] { (void)get_file_from_gdrive(kId); });
    EXPECT_FALSE(e.debug_info.contains("status_code"));
  }
  {
    orva_clients::testing::ScopedTimeoutCap cap(kCap, google_.url("/token"));
    // The first block's API call left a token in the cache; if it stayed, it would be reused and
    // the hanging token route would not be reached.
    orva_clients::clear_google_token_cache();
    google_.hang_token();  // the service-account token exchange is bounded too
    const int tokens = google_.token_requests();
    (void)orva_test::expect_error<ex::MediaSourceReadTimeoutError>([] { (void)get_file_from_gdrive(kId); });
    // Exactly one more exchange shows that a timed-out token request is not repeated.
    EXPECT_EQ(google_.token_requests(), tokens + 1);
  }
}

TEST_F(GdriveSourceTest, CredentialVariablesAreReadInOrder) {
  google_.set_direct(kId, Direct::empty);
  google_.add_api_file(kId, orva_test::png_bytes());
  // An empty variable counts as unset, so the search moves on to GOOGLE_APPLICATION_CREDENTIALS,
  // whose key opens the API route.
  env_.set("GCP_CREDENTIALS", "");
  env_.set("GOOGLE_APPLICATION_CREDENTIALS", google_.write_key_file(dir_.path()).string());
  EXPECT_EQ(orva_test::as_string(*get_file_from_gdrive(kId)), orva_test::png_bytes());
  // A variable naming a missing file is not passed over: the call fails although the second
  // variable still names a good key.
  env_.set("GCP_CREDENTIALS", (dir_.path() / "missing.json").string());
  orva_core::testing::LogCapture logs;
  (void)orva_test::expect_error<ex::MediaSourceReadError>([] { (void)get_file_from_gdrive(kId); });
  EXPECT_TRUE(logs.contains("No GCP credentials found for Google Drive API download"));
  EXPECT_FALSE(logs.contains(dir_.path().string()));
}

// A key file variable naming something the API route cannot use says what it names, whatever the direct
// link answered (here: no such file): a FIFO (which no one writes: refused at once, never read), a device, a
// folder, an empty file, a file holding NUL bytes, a file past the key files' bound. The message names the
// variable to mend and neither the path nor the key's content.
TEST_F(GdriveSourceTest, AnUnusableKeyFileSaysWhatThePathIs) {
  const auto fifo = dir_.path() / "sa.fifo";
  // Stops the test if the FIFO cannot be made, since its row would then meet a missing path, which
  // is a different case from an unusable one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir_.path() / "keys";
  std::filesystem::create_directory(folder);
  const auto empty = dir_.write("empty.json", "");
  // The explicit length of 7 keeps the NUL and the closing brace; without it the string would end
  // after the first 5 characters.
  const auto nul = dir_.write("nul.json", std::string("{\"a\":\0}", 7));
  // One byte past the bound, the smallest size that must be refused.
  const auto large = dir_.write("large.json", std::string(orva_core::MAX_KEY_FILE_BYTES + 1, ' '));
  struct Case {
    const char* name;
    std::string variable;
    std::string path;
    std::string sentence;
  };
  const Case cases[] = {
      {"a FIFO", "GOOGLE_APPLICATION_CREDENTIALS", fifo.string(),
       "The service-account key file is a FIFO, not a regular file."},
      {"a device", "GCP_CREDENTIALS", "/dev/null",
       "The service-account key file is a character device, not a regular file."},
      {"a folder", "GCP_CREDENTIALS", folder.string(),
       "The service-account key file is a directory, not a regular file."},
      {"an empty file", "GCP_CREDENTIALS", empty.string(), "The service-account key file is not valid JSON."},
      {"a file holding NUL bytes", "GOOGLE_APPLICATION_CREDENTIALS", nul.string(),
       "The service-account key file is not valid JSON."},
      {"a file past the bound", "GCP_CREDENTIALS", large.string(),
       "The service-account key file is larger than 64 KiB."},
  };
  // Serves all rows. With this 404 and no key variable the error would be not found, so the read
  // error in each row comes from the key file.
  google_.set_direct(kId, Direct::not_found);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GCP_CREDENTIALS is read first, so if it were left over from the empty-file row it would hide
    // the file that the NUL row names in the other variable.
    orva_test::ScopedEnvVars env;
    env.set(c.variable, c.path);
    const auto e = orva_test::expect_error<ex::MediaSourceReadError>([] { (void)get_file_from_gdrive(link()); });
    EXPECT_EQ(e.message(), "We could not read " + orva_multimodal::utils::describe_source(link()) + ". " + c.sentence +
                               " Point " + c.variable +
                               " at a Google service-account key file, or unset it to read shared files by their "
                               "link alone, then try again.");
    EXPECT_EQ(e.message().find(dir_.path().string()), std::string::npos);
    EXPECT_EQ(e.debug_info.value("component", ""), std::string("Google Drive file ") + kId);
  }
  // The key file is judged before Drive's API is called, so no row gets as far as a request.
  EXPECT_EQ(google_.api_requests(), 0);
}

TEST_F(GdriveSourceTest, RefusedServiceAccountIsAnApiFailure) {
  // This key file can be read but obtains no token. That counts as a failed API attempt and not as
  // an unusable key file, so the direct 404 still names the error.
  env_.set("GCP_CREDENTIALS", google_.write_foreign_key_file(dir_.path()).string());
  google_.set_direct(kId, Direct::not_found);
  orva_core::testing::LogCapture logs;
  (void)orva_test::expect_error<ex::MediaSourceNotFoundError>([] { (void)get_file_from_gdrive(kId); });
  EXPECT_TRUE(logs.contains("Failed to download from Google Drive using API (GoogleAuthError)."));
}

}  // namespace
