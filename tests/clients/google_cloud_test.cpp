#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orva_clients/google.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/file_read.hpp"
#include "support/google_servers.hpp"
#include "support/http_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_clients::GoogleApiError;
using orva_clients::ServiceAccountCredentials;
using Json = orva_core::Json;

class GoogleCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orva_clients::clear_google_token_cache();
    cloud_.add_bucket("audio");
    cloud_.add_bucket("read-only", false);
  }
  void TearDown() override { orva_clients::clear_google_token_cache(); }

  std::shared_ptr<ServiceAccountCredentials> credentials() {
    return ServiceAccountCredentials::from_file(google_.write_key_file(dir_.path()),
                                                {std::string(orva_clients::CLOUD_PLATFORM_SCOPE)});
  }

  orva_test::GoogleTestServer google_;
  orva_test::GoogleCloudTestServer cloud_{google_};
  orva_test::TempDir dir_;
  orva_clients::testing::ScopedGoogleCloudEndpoints endpoints_{cloud_.base_url(), cloud_.base_url()};
  orva_clients::testing::ScopedOperationPollInterval poll_{std::chrono::milliseconds(1)};
};

TEST_F(GoogleCloudTest, UnusableKeysAreReportedByKindWithoutTheirPath) {
  enum class Kind { file, content };
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: the path names a directory
    Kind kind;
  };
  const std::string pem_of_nothing = "-----BEGIN PRIVATE KEY-----\\nbm90IGEga2V5\\n-----END PRIVATE KEY-----\\n";
  const std::vector<Case> cases = {
      {"missing.json", std::string("<not written>"), Kind::file},
      {"folder", std::nullopt, Kind::file},
      {"large.json", std::string(orva_core::MAX_KEY_FILE_BYTES + 1, ' '), Kind::file},
      {"bad.json", std::string("{not json"), Kind::content},
      {"array.json", std::string("[1, 2]"), Kind::content},
      {"user.json", std::string(R"({"type":"authorized_user"})"), Kind::content},
      {"nokey.json", std::string(R"({"type":"service_account","client_email":"a@b"})"), Kind::content},
      {"number.json", std::string(R"({"client_email":"a@b","private_key":42})"), Kind::content},
      {"pem.json", R"({"client_email":"a@b","private_key":")" + pem_of_nothing + R"("})", Kind::content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_.path() / c.name;
    if (!c.text) {
      std::filesystem::create_directory(path);
    } else if (c.name != "missing.json") {
      path = dir_.write(c.name, *c.text);
    }
    try {
      (void)ServiceAccountCredentials::from_file(path, {"s"});
      ADD_FAILURE() << "no error";
    } catch (const orva_clients::GoogleCredentialsError& e) {
      const auto& error = dynamic_cast<const std::exception&>(e);
      EXPECT_EQ(std::string(error.what()).find(dir_.path().string()), std::string::npos);
      if (c.kind == Kind::file) {
        EXPECT_NE(dynamic_cast<const std::system_error*>(&error), nullptr) << e.type_name();
      } else {
        EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&error), nullptr) << e.type_name();
      }
    }
  }
}

// A key file path is taken only as a regular file within its bound, and the error says what it is instead:
// a FIFO without a writer is refused at once rather than read for ever.
TEST_F(GoogleCloudTest, AKeyFileThatIsNoRegularFileIsRefusedSayingWhatItIs) {
  const auto fifo = dir_.path() / "sa.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto large = dir_.write("large.json", std::string(orva_core::MAX_KEY_FILE_BYTES + 1, ' '));
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {fifo, "The service-account key file is a FIFO, not a regular file."},
      {dir_.path(), "The service-account key file is a directory, not a regular file."},
      {dir_.path() / "absent.json", "The service-account key file does not exist."},
      {large, "The service-account key file is larger than 64 KiB."},
  };
  for (const auto& [path, description] : cases) {
    SCOPED_TRACE(description);
    try {
      (void)ServiceAccountCredentials::from_file(path, {"s"});
      ADD_FAILURE() << "no error";
    } catch (const orva_clients::GoogleKeyFileError& e) {
      EXPECT_EQ(e.description(), description);
    }
  }
}

// A refusal of the key (400, 401) and a token service that fails or answers without a token are told apart:
// only the first says the key is wrong.
TEST_F(GoogleCloudTest, ATokenServiceFailureIsNotARefusalOfTheKey) {
  struct Case {
    const char* name;
    orva_test::LoopbackServer::ScriptedFailure answer;
    bool refusal;
  };
  const Case cases[] = {
      {"invalid_grant", {.status = 400, .body = R"({"error":"invalid_grant"})"}, true},
      {"invalid_client", {.status = 401, .body = R"({"error":"invalid_client"})"}, true},
      {"a server error", {.status = 503, .body = "busy"}, false},
      {"no access token", {.status = 200, .body = R"({"token_type":"Bearer"})"}, false},
      {"not JSON", {.status = 200, .body = "<html>"}, false},
      {"beyond its bound",
       {.status = 200, .body = std::string(orva_clients::MAX_CREDENTIAL_REPLY_BYTES + 1, ' ')},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_clients::clear_google_token_cache();
    google_.fail_next("/token", c.answer);
    try {
      (void)credentials()->token();
      ADD_FAILURE() << "no error";
    } catch (const orva_clients::GoogleAuthServiceError&) {
      EXPECT_FALSE(c.refusal);
    } catch (const orva_clients::GoogleAuthError&) {
      EXPECT_TRUE(c.refusal);
    }
  }
}

TEST_F(GoogleCloudTest, TokenFailuresTellRefusalFromAnUnreachableService) {
  auto foreign = ServiceAccountCredentials::from_file(google_.write_foreign_key_file(dir_.path()), {"s"});
  EXPECT_THROW((void)foreign->token(), orva_clients::GoogleAuthError);

  auto info = Json::parse(std::ifstream(google_.write_key_file(dir_.path())));
  info["token_uri"] = std::string(orva_test::kDeadLoopbackUrl) + "/token";
  try {
    (void)ServiceAccountCredentials::from_info(info, {"s"})->token();
    FAIL() << "no error";
  } catch (const orva_clients::GoogleAuthTransportError& e) {
    EXPECT_NE(e.code(), std::errc::timed_out);
  }

  orva_clients::testing::ScopedTimeoutCap cap(std::chrono::milliseconds(300));
  google_.hang_token();
  try {
    (void)credentials()->token();
    FAIL() << "no error";
  } catch (const orva_clients::GoogleAuthTransportError& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
}

// A failed transfer says what happened to it, in words, for the token service, Cloud Storage and
// Speech-to-Text alike: no answer, an answer cut off halfway (the connection reset), an answer too slow.
TEST_F(GoogleCloudTest, AFailedTransferSaysWhatHappenedToIt) {
  orva_test::CutOffServer cut(100, 1000);  // its head is 73 bytes
  orva_test::TrickleServer trickle;
  std::string closed;
  {
    orva_test::ScriptServer gone([](orva_test::ScriptServer::Connection&) {});
    closed = gone.url("");
  }
  const orva_clients::testing::ScopedStallWindow window(std::chrono::milliseconds(300), trickle.base_url());
  const std::string broke = "the connection broke after 173 bytes of the answer.";
  struct Case {
    const char* name;
    std::string endpoint;
    bool storage;
    std::string message;
    std::string rest_status;
  };
  const Case cases[] = {
      {"Cloud Storage cut off", cut.url(""), true, "The answer from Cloud Storage was cut off: " + broke,
       "UNAVAILABLE"},
      {"Speech-to-Text cut off", cut.url(""), false, "The answer from Speech-to-Text was cut off: " + broke,
       "UNAVAILABLE"},
      {"Cloud Storage refused", closed, true, "Cloud Storage could not be reached: no connection could be made.",
       "UNAVAILABLE"},
      {"Speech-to-Text too slow", trickle.base_url(), false,
       "Speech-to-Text was too slow: its answer stayed below 1024 bytes a second for 0.3 s.", "DEADLINE_EXCEEDED"},
  };
  const auto creds = credentials();
  (void)creds->token();  // from the token service, before the APIs move elsewhere
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_clients::testing::ScopedGoogleCloudEndpoints elsewhere(c.endpoint, c.endpoint);
    try {
      if (c.storage) {
        orva_clients::StorageClient(creds).upload("audio", "a.flac", "x");
      } else {
        (void)orva_clients::SpeechClient(creds).long_running_recognize(Json::object(), {.content = "x"});
      }
      ADD_FAILURE() << "no error";
    } catch (const GoogleApiError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.status(), 0);
      EXPECT_EQ(e.rest_status(), c.rest_status);
    }
  }
  // The token service's answer cut off.
  orva_clients::clear_google_token_cache();
  auto info = Json::parse(std::ifstream(google_.write_key_file(dir_.path())));
  info["token_uri"] = cut.url("/token");
  try {
    (void)ServiceAccountCredentials::from_info(info, {"s"})->token();
    ADD_FAILURE() << "no error";
  } catch (const orva_clients::GoogleAuthTransportError& e) {
    const std::string said = e.what();
    EXPECT_EQ(said.rfind("The answer from the Google token service was cut off: " + broke, 0), 0U) << said;
    EXPECT_EQ(e.code(), std::errc::io_error);
  }
}

TEST_F(GoogleCloudTest, InlineRecognitionIsPolledUntilDone) {
  const Json response = {
      {"results",
       {{{"alternatives", {{{"transcript", "halo"}}}}, {"resultEndTime", "4.900s"}, {"languageCode", "id-id"}}}}};
  cloud_.set_operation({.response = response, .polls_until_done = 2});
  orva_clients::SpeechClient speech(credentials());
  const Json config = {{"languageCode", "id-ID"}, {"audioChannelCount", 1}};
  const std::string audio("fLaC\0\x01\x02", 7);
  const auto name = speech.long_running_recognize(config, {.content = audio});
  EXPECT_EQ(speech.wait_for_operation(name, std::chrono::seconds(10)), response);
  EXPECT_EQ(cloud_.polls(), 3);
  const auto body = cloud_.recognize_bodies().at(0);
  EXPECT_EQ(body["config"], config);
  EXPECT_EQ(body["audio"], (Json{{"content", "ZkxhQwABAg=="}}));
  // A limit too large to count is a very long wait, never a deadline wrapped into the past.
  EXPECT_EQ(speech.wait_for_operation(name, std::chrono::milliseconds::max()), response);
}

TEST_F(GoogleCloudTest, StagedObjectsAreUploadedReferencedAndDeleted) {
  orva_clients::StorageClient storage(credentials());
  orva_clients::SpeechClient speech(credentials());
  const std::string name = "audio-files/0f0e-4a.flac";
  storage.upload("audio", name, std::string("flac\0bytes", 10));
  EXPECT_EQ(cloud_.objects("audio").at(name), std::string("flac\0bytes", 10));
  const auto op = speech.long_running_recognize(Json::object(), {.uri = "gs://audio/" + name});
  EXPECT_EQ(speech.wait_for_operation(op, std::chrono::seconds(10)), (Json{{"results", Json::array()}}));
  storage.delete_object("audio", name);
  EXPECT_TRUE(cloud_.objects("audio").empty());
  // Gone objects are not found, neither by a recognition nor by a second delete.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { (void)speech.long_running_recognize(Json::object(), {.uri = "gs://audio/" + name}); },
           [&] { storage.delete_object("audio", name); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const GoogleApiError& e) {
      EXPECT_EQ(e.status(), 404);
      EXPECT_EQ(e.rest_status(), "NOT_FOUND");
    }
  }
}

TEST_F(GoogleCloudTest, ApiFailuresCarryHttpAndRestStatus) {
  orva_clients::StorageClient storage(credentials());
  orva_clients::SpeechClient speech(credentials());
  struct Case {
    std::string label;
    std::function<void()> call;
    long status;
    std::string rest_status;
  };
  const std::vector<Case> cases = {
      {"missing bucket", [&] { storage.upload("nope", "a.flac", "x"); }, 404, "NOT_FOUND"},
      {"read-only bucket", [&] { storage.upload("read-only", "a.flac", "x"); }, 403, "PERMISSION_DENIED"},
      {"operation error",
       [&] {
         cloud_.set_operation({.error_code = 7});
         (void)speech.wait_for_operation(speech.long_running_recognize(Json::object(), {.content = "x"}),
                                         std::chrono::seconds(5));
       },
       403, "PERMISSION_DENIED"},
      {"refused request",
       [&] {
         cloud_.fail_recognize(400, "INVALID_ARGUMENT");
         (void)speech.long_running_recognize(Json::object(), {.content = "x"});
       },
       400, "INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const GoogleApiError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.rest_status(), c.rest_status);
      EXPECT_EQ(std::string(e.what()).find(orva_test::GoogleTestServer::kClientEmail), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("Scripted"), std::string::npos);
    }
  }
}

TEST_F(GoogleCloudTest, WaitEndsWithATimeOutAndForeignTokensAreRefused) {
  cloud_.set_operation({.never_done = true});
  orva_clients::SpeechClient speech(credentials());
  const auto name = speech.long_running_recognize(Json::object(), {.content = "x"});
  EXPECT_THROW((void)speech.wait_for_operation(name, std::chrono::milliseconds(200)),
               orva_clients::GoogleOperationTimeoutError);

  // A token of another token service is not accepted by these APIs.
  orva_test::GoogleTestServer other;
  orva_clients::StorageClient stranger(
      ServiceAccountCredentials::from_file(other.write_key_file(dir_.path(), "other.json"), {"s"}));
  try {
    stranger.upload("audio", "a.flac", "x");
    FAIL() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.rest_status(), "UNAUTHENTICATED");
  }
  EXPECT_TRUE(cloud_.objects("audio").empty());
}

TEST(GoogleDurationTest, ParsesTheJsonFormOnly) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    std::optional<nanoseconds> expected;
  };
  for (const auto& c :
       {Case{"4.900s", nanoseconds(4'900'000'000)}, Case{"12s", nanoseconds(12'000'000'000)},
        Case{"0.000000001s", nanoseconds(1)}, Case{"-1.5s", nanoseconds(-1'500'000'000)}, Case{"4.9", std::nullopt},
        Case{"s", std::nullopt}, Case{"1.s", std::nullopt}, Case{"1.0000000001s", std::nullopt},
        Case{"9999999999999s", std::nullopt}, Case{"1e3s", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(orva_clients::parse_google_duration(c.text), c.expected) << c.text;
  }
}

}  // namespace
