#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

#include "orva_clients/google.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/google_cloud_audio_to_text.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/google_servers.hpp"
#include "support/http_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
namespace ex = orva_multimodal::exceptions;
using asr::ASRBasedGoogleCloudAudioToText;
using orva_core::AudioTranscript;
using orva_core::Json;

namespace {

Json one_result(const char* transcript, const char* end, const char* language = "id-ID") {
  return {{"results",
           {{{"alternatives", {{{"transcript", transcript}, {"confidence", 0.9}}}},
             {"resultEndTime", end},
             {"languageCode", language}}}}};
}

std::string text_of(const std::exception& e) {
  return e.what();
}

class GoogleCloud : public orva_test::AsyncTest {
 protected:
  void SetUp() override {
    orva_clients::clear_google_token_cache();
    cloud_.add_bucket("stage");
    cloud_.add_bucket("read-only", false);
  }
  void TearDown() override {
    orva_clients::clear_google_token_cache();
    AsyncTest::TearDown();
  }
  asr::GoogleCloudOptions options(std::string bucket = "stage") {
    return {.credentials_json = google_.write_key_file(dir_.path()).string(),
            .bucket_name = std::move(bucket),
            .timeout = 5};
  }
  static media_fixtures::Bytes seconds_of_audio(int frames, int channels = 1) {
    return media_fixtures::make_wav(frames, 8000, channels);
  }

  // A cancel honoured ends a conversion at once; one missed leaves it to the converter's 300 s limit or to a
  // pause of minutes. This bound lies far from both, so that no loaded machine crosses it either way.
  static constexpr std::chrono::seconds kCancelledPromptly{60};

  orva_test::GoogleTestServer google_;
  orva_test::GoogleCloudTestServer cloud_{google_};
  orva_test::TempDir dir_;
  orva_clients::testing::ScopedGoogleCloudEndpoints endpoints_{cloud_.base_url(), cloud_.base_url()};
  orva_clients::testing::ScopedOperationPollInterval poll_{std::chrono::milliseconds(5)};
};

TEST_F(GoogleCloud, CredentialsAndSettings) {
  const auto fifo = dir_.path() / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string prefix = "ASRBasedGoogleCloudAudioToText needs a valid credentials_json. ";
  const std::string key_file = "Pass the path to a readable Google service account JSON file.";
  const std::pair<Json, std::string> refused[] = {
      // A key file path: the message says what the path is.
      {Json((dir_.path() / "missing.json").string()), "The service-account key file does not exist. " + key_file},
      {Json(fifo.string()), "The service-account key file is a FIFO, not a regular file. " + key_file},
      {Json(dir_.write("huge.json", std::string(100'000, ' ')).string()),
       "The service-account key file is larger than 64 KiB. " + key_file},
      // Key content that is no service-account key.
      {Json{{"type", "service_account"}}, std::string(asr::GOOGLE_CREDENTIALS_NEXT_STEP)},
      {Json(42), std::string(asr::GOOGLE_CREDENTIALS_NEXT_STEP)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.first.dump());
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>(
        [&] { ASRBasedGoogleCloudAudioToText converter({.credentials_json = c.first, .bucket_name = "b"}); });
    EXPECT_EQ(e.debug_info["parameter"], "credentials_json");
    EXPECT_EQ(text_of(e), prefix + c.second);
    EXPECT_EQ(text_of(e).find(dir_.path().string()), std::string::npos);
    EXPECT_EQ(e.cause(), nullptr);
  }
  ASRBasedGoogleCloudAudioToText defaults(options());
  EXPECT_EQ(defaults.alternative_language_codes, (std::vector<std::string>{"id-ID", "en-US", "en-GB"}));
  EXPECT_EQ(defaults.language_code, "id-ID");
  EXPECT_EQ(defaults.model, "latest_long");
  auto five = options();
  five.alternative_language_codes = std::vector<std::string>{"a", "b", "c", "d", "e"};
  EXPECT_EQ(ASRBasedGoogleCloudAudioToText(five).alternative_language_codes, (std::vector<std::string>{"a", "b", "c"}));
  five.alternative_language_codes = std::vector<std::string>{};
  EXPECT_TRUE(ASRBasedGoogleCloudAudioToText(five).alternative_language_codes.empty());
}

TEST_F(GoogleCloud, SixtySecondsTravelInlineAndLongerAudioIsStagedThenRemoved) {
  cloud_.set_operation({.response = one_result("halo dunia", "4.900s", "id-id"), .polls_until_done = 2});
  ASRBasedGoogleCloudAudioToText converter(options());
  // Exactly 60 s, in stereo: inline and one channel.
  auto segments = run(converter.convert(seconds_of_audio(480000, 2)));
  EXPECT_EQ(segments, (std::vector<AudioTranscript>{{"halo dunia", 0.0, 4.9, "id"}}));
  Json body = cloud_.recognize_bodies().back();
  EXPECT_EQ(body["config"].dump(), Json({{"enableAutomaticPunctuation", true},
                                         {"languageCode", "id-ID"},
                                         {"alternativeLanguageCodes", {"id-ID", "en-US", "en-GB"}},
                                         {"model", "latest_long"},
                                         {"audioChannelCount", 1}})
                                       .dump());
  EXPECT_TRUE(body["audio"].contains("content"));
  EXPECT_FALSE(body["audio"].contains("uri"));
  EXPECT_EQ(cloud_.uploads(), 0);

  // 60.001 s: staged under a fresh name, referenced by URI, removed afterwards.
  segments = run(converter.convert(seconds_of_audio(480008)));
  EXPECT_EQ(segments.size(), 1u);
  body = cloud_.recognize_bodies().back();
  EXPECT_FALSE(body["audio"].contains("content"));
  EXPECT_TRUE(
      std::regex_match(body["audio"]["uri"].get<std::string>(),
                       std::regex("gs://stage/audio-files/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                  "[0-9a-f]{12}\\.flac")));
  EXPECT_EQ(cloud_.uploads(), 1);
  EXPECT_EQ(cloud_.deletes(), 1);
  EXPECT_TRUE(cloud_.objects("stage").empty());
}

// The service takes FLAC from 8000 to 48000 Hz (the loopback server refuses other rates, as the service
// does): audio above is resampled to 48000 Hz, audio within keeps its own rate.
TEST_F(GoogleCloud, AudioAbove48kHzIsResampledTo48kHz) {
  cloud_.set_operation({.response = one_result("halo", "1s", "id-id")});
  ASRBasedGoogleCloudAudioToText converter(options());
  struct Case {
    int rate;
    unsigned sent;
  };
  for (const auto& c : {Case{96000, 48000}, Case{48000, 48000}, Case{44100, 44100}, Case{192000, 48000}}) {
    SCOPED_TRACE(c.rate);
    const auto wav = media_fixtures::make_wav(c.rate / 2, c.rate, 2);  // half a second
    EXPECT_EQ(run(converter.convert(wav)).size(), 1U);
    const std::string flac = orva_test::base64_decode(cloud_.recognize_bodies().back()["audio"]["content"]);
    EXPECT_EQ(orva_test::flac_sample_rate(flac), c.sent);
  }
}

TEST_F(GoogleCloud, StagedObjectIsRemovedOnFailureAndTimeOut) {
  ASRBasedGoogleCloudAudioToText converter(options());
  const auto long_audio = seconds_of_audio(560000);
  orva_core::testing::LogCapture logs;
  cloud_.fail_recognize(403, "PERMISSION_DENIED");
  auto e1 = orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)run(converter.convert(long_audio)); });
  EXPECT_EQ(text_of(e1),
            "ASRBasedGoogleCloudAudioToText needs a valid credentials_json. Check that the service account is valid "
            "and can use Speech-to-Text and the storage bucket.");
  EXPECT_TRUE(logs.contains("Error transcribing audio: GoogleApiError"));
  EXPECT_TRUE(cloud_.objects("stage").empty());

  const std::pair<const char*, const char*> statuses[] = {
      {"INVALID_ARGUMENT", "Check language_code, alternative_language_codes and model, then try again."},
      {"UNAVAILABLE", "the transcription service is unavailable. Wait and try again later."}};
  for (const auto& [status, words] : statuses) {
    cloud_.fail_recognize(status == std::string("UNAVAILABLE") ? 503 : 400, status);
    const auto e =
        orva_test::expect_throw<ex::MediaOperationFailedError>([&] { (void)run(converter.convert(long_audio)); });
    EXPECT_NE(text_of(e).find(words), std::string::npos) << e.what();
    EXPECT_EQ(e.debug_info["error_type"], "GoogleApiError");
    EXPECT_TRUE(cloud_.objects("stage").empty());
  }

  cloud_.fail_recognize(0, "");
  auto quick = options();
  quick.timeout = 1;
  ASRBasedGoogleCloudAudioToText impatient(quick);
  cloud_.set_operation({.never_done = true});
  logs.clear();
  const auto timeout =
      orva_test::expect_throw<ex::MediaOperationTimeoutError>([&] { (void)run(impatient.convert(long_audio)); });
  EXPECT_EQ(text_of(timeout),
            "The audio transcription operation failed due to timeout: the transcription did not finish within the "
            "configured timeout. Increase timeout, or use shorter audio.");
  EXPECT_TRUE(logs.contains("Error transcribing audio: GoogleOperationTimeoutError"));
  EXPECT_TRUE(cloud_.objects("stage").empty());
  EXPECT_EQ(cloud_.uploads(), cloud_.deletes());
}

// Cancels through `cancel` a moment after `cloud` has answered its first poll.
orva_core::Task<void> cancel_after_first_poll(const orva_test::GoogleCloudTestServer* cloud,
                                              std::function<void()> cancel) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (cloud->polls() < 1) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  pause.expires_after(std::chrono::milliseconds(300));
  co_await pause.async_wait(boost::asio::use_awaitable);
  cancel();
}

// A cancelled conversion stops where it stands: at the operation's start (its server silent, or its answer
// begun and trickling), at an operation poll that stays silent, or in the pause between two polls. The call
// ends with the cancellation at once, the server sees the request closed and no poll after it, and audio
// staged in the bucket is removed all the same.
TEST_F(GoogleCloud, ACancelledConversionStopsItsRequestsAndPollsAtOnce) {
  using Hold = orva_test::LoopbackServer::Hold;
  struct Case {
    const char* name;
    const char* held;  // the request held; none: the pause between polls is cancelled
    Hold hold;
    int frames;
    std::size_t polls;
  };
  const Case cases[] = {
      {"operation start, silent", "/v1/speech:longrunningrecognize", Hold::silent, 8000, 0},
      {"operation start, trickled", "/v1/speech:longrunningrecognize", Hold::trickle, 8000, 0},
      {"operation poll, silent, audio staged", "/v1/operations/.*", Hold::silent, 560000, 1},
      {"between two polls", nullptr, Hold::silent, 8000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orva_test::GoogleCloudTestServer cloud(google_);
    cloud.add_bucket("stage");
    cloud.set_operation({.never_done = true});
    const orva_clients::testing::ScopedGoogleCloudEndpoints endpoints(cloud.base_url(), cloud.base_url());
    auto patient = options();
    patient.timeout = 300;
    ASRBasedGoogleCloudAudioToText converter(patient);
    boost::asio::cancellation_signal signal;
    std::optional<orva_clients::testing::ScopedOperationPollInterval> long_pause;
    if (c.held != nullptr) {
      cloud.hold_next(c.held, canceller(signal), c.hold);
    } else {
      long_pause.emplace(std::chrono::minutes(10));
      // A timer racing the conversion, started once the first poll has come: the client is then in its pause.
      boost::asio::co_spawn(ctx_, cancel_after_first_poll(&cloud, canceller(signal)), boost::asio::detached);
    }
    const std::exception_ptr outcome = run_cancellable(converter.convert(seconds_of_audio(c.frames)), signal);
    EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
    EXPECT_LT(since_cancel(), kCancelledPromptly);
    if (c.held != nullptr) EXPECT_TRUE(cloud.wait_for_closed_holds(1));
    const auto log = cloud.request_log();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const auto& r) { return r.path.rfind("/v1/operations/", 0) == 0; }),
        static_cast<std::ptrdiff_t>(c.polls));
    EXPECT_TRUE(cloud.objects("stage").empty());
    EXPECT_EQ(cloud.uploads(), cloud.deletes());
  }
}

// A cancel that comes while the staged audio is being deleted, the transcript done, ends that deletion at
// once; the audio is then deleted under the short limit all the same.
TEST_F(GoogleCloud, ACancelDuringTheDeletionOfTheStagedAudioEndsItAndStillRemovesTheAudio) {
  orva_test::GoogleCloudTestServer cloud(google_);
  cloud.add_bucket("stage");
  cloud.set_operation({.response = one_result("halo", "2s")});
  const orva_clients::testing::ScopedGoogleCloudEndpoints endpoints(cloud.base_url(), cloud.base_url());
  auto patient = options();
  patient.timeout = 300;
  ASRBasedGoogleCloudAudioToText converter(patient);
  boost::asio::cancellation_signal signal;
  cloud.hold_next("/storage/v1/b/.*", canceller(signal));
  const std::exception_ptr outcome = run_cancellable(converter.convert(seconds_of_audio(560000)), signal);
  EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
  EXPECT_LT(since_cancel(), kCancelledPromptly);
  EXPECT_TRUE(cloud.wait_for_closed_holds(1));
  EXPECT_TRUE(cloud.objects("stage").empty());
}

TEST_F(GoogleCloud, BucketsThatCannotTakeTheUpload) {
  const auto long_audio = seconds_of_audio(560000);
  const std::pair<const char*, int> cases[] = {{"missing", 404}, {"read-only", 403}};
  for (const auto& [bucket, status] : cases) {
    ASRBasedGoogleCloudAudioToText converter(options(bucket));
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)run(converter.convert(long_audio)); });
    EXPECT_EQ(e.debug_info["parameter"], "bucket_name");
    EXPECT_EQ(e.debug_info["status_code"], status);
  }
  // A refused upload stored nothing: there is nothing to delete.
  EXPECT_EQ(cloud_.deletes(), 0);
  // A failure of the upload names Cloud Storage, not the transcription service.
  // The 503 comes once the body has been read, as a service answers a request it has taken whole.
  cloud_.fail_next_upload(orva_test::GoogleCloudTestServer::UploadFailure::status_unstored, {}, 503, 10);
  ASRBasedGoogleCloudAudioToText converter(options());
  const auto e =
      orva_test::expect_throw<ex::MediaOperationFailedError>([&] { (void)run(converter.convert(long_audio)); });
  EXPECT_EQ(e.message(),
            "The audio transcription operation failed: Cloud Storage is unavailable. Wait and try again later.");
  EXPECT_TRUE(cloud_.recognize_bodies().empty());
}

// An upload that fails once its body went out may have left the audio stored all the same: the caller
// cancelled while the answer was awaited, no answer came in time, the connection was reset, the service
// answered with an error after storing it, or before (nothing stored, the deletion then finds nothing). The
// object it named is deleted whichever way, the caller hears the upload's own failure, and a deletion that
// finds nothing logs no warning.
TEST_F(GoogleCloud, AnUploadThatFailsAfterItsBodyWentOutDeletesWhatItNamed) {
  using Failure = orva_test::GoogleCloudTestServer::UploadFailure;
  struct Case {
    const char* name;
    Failure failure;
    bool cancel;
    bool capped;          // the upload's time limit is cut to a second
    const char* outcome;  // the error's type and message; none: the cancellation
  };
  const Case cases[] = {
      {"cancelled while the answer is awaited", Failure::no_answer, true, false, nullptr},
      {"no answer in time", Failure::no_answer, false, true,
       "MediaOperationTimeoutError: The audio transcription operation failed due to timeout: Cloud Storage did not "
       "answer in time (no complete answer within 1 s). Try again later, or use shorter audio."},
      {"connection reset", Failure::reset, false, false,
       "MediaOperationFailedError: The audio transcription operation failed: Cloud Storage could not be reached (the "
       "connection broke before any answer came). Check the network connection, then try again."},
      {"an error status after storing", Failure::status, false, false,
       "MediaOperationFailedError: The audio transcription operation failed: Cloud Storage is unavailable. Wait and "
       "try again later."},
      {"an error status before storing", Failure::status_unstored, false, false,
       "MediaOperationFailedError: The audio transcription operation failed: Cloud Storage is unavailable. Wait and "
       "try again later."},
  };
  const auto long_audio = seconds_of_audio(560000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orva_test::GoogleCloudTestServer cloud(google_);
    cloud.add_bucket("stage");
    const orva_clients::testing::ScopedGoogleCloudEndpoints endpoints(cloud.base_url(), cloud.base_url());
    std::optional<orva_clients::testing::ScopedTimeoutCap> cap;
    if (c.capped) cap.emplace(std::chrono::seconds(1), cloud.url("/upload/"));
    boost::asio::cancellation_signal signal;
    cloud.fail_next_upload(c.failure, c.cancel ? canceller(signal) : std::function<void()>());
    auto settings = options();
    if (c.cancel) settings.timeout = 300;  // a missed cancel would then wait minutes, not the 5 s of the others
    ASRBasedGoogleCloudAudioToText converter(settings);
    orva_core::testing::LogCapture logs;
    const std::exception_ptr outcome = run_cancellable(converter.convert(long_audio), signal);
    ASSERT_TRUE(outcome);
    if (c.outcome == nullptr) {
      EXPECT_TRUE(orva_core::is_cancellation(outcome));
      EXPECT_LT(since_cancel(), kCancelledPromptly);
    } else {
      try {
        std::rethrow_exception(outcome);
      } catch (const std::exception& e) {
        EXPECT_EQ(orva_core::type_name(e) + ": " + e.what(), c.outcome);
      }
    }
    // The deletion names the object the upload named.
    const auto deleted = cloud.deleted_names();
    EXPECT_EQ(deleted.size(), 1U);
    EXPECT_EQ(cloud.uploaded_names(), deleted);
    EXPECT_TRUE(cloud.objects("stage").empty());
    EXPECT_TRUE(cloud.recognize_bodies().empty());
    for (const auto& record : logs.records()) {
      EXPECT_NE(record.level, orva_core::LogLevel::warning) << record.message;
    }
  }
}

// The deletion that follows a cancel, or an upload's failure, holds the caller the clean-up limit at most (5 s,
// kept here: the deletion must ask for its token within it, which a loaded machine does in far less), all of it:
// an access token it must fetch first, from a token service that no longer answers (the fetch's own limit is
// 60 s), is cut there too. The caller hears how its call ended, and a warning says what was left.
TEST_F(GoogleCloud, TheCleanupAfterACancelOrAFailedUploadEndsWithinItsLimitTokenIncluded) {
  using Failure = orva_test::GoogleCloudTestServer::UploadFailure;
  enum class Step { upload_cancelled, upload_failed, recognition_cancelled };
  const struct {
    const char* name;
    Step step;
    const char* warning;
  } cases[] = {
      {"cancelled while the upload's answer is awaited", Step::upload_cancelled,
       "Could not delete the audio of a failed upload from GCS within 1 s"},
      {"an upload that failed once stored", Step::upload_failed,
       "Could not delete the audio of a failed upload from GCS within 1 s"},
      {"cancelled while the recognition is polled", Step::recognition_cancelled,
       "Could not delete the uploaded audio from GCS within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_clients::clear_google_token_cache();
    orva_test::GoogleTestServer auth;
    orva_test::GoogleCloudTestServer cloud(auth);
    cloud.add_bucket("stage");
    cloud.set_operation({.never_done = true});
    const orva_clients::testing::ScopedGoogleCloudEndpoints endpoints(cloud.base_url(), cloud.base_url());
    const orva_test::TempDir keys;
    ASRBasedGoogleCloudAudioToText converter(
        {.credentials_json = auth.write_key_file(keys.path()).string(), .bucket_name = "stage", .timeout = 300});
    boost::asio::cancellation_signal signal;
    std::atomic<std::chrono::steady_clock::rep> stalled_at{0};
    // From here on the token service stays silent, and the deletion must fetch a token.
    const auto stall_tokens = [&auth, &stalled_at,
                               cancel = c.step == Step::upload_failed ? std::function<void()>() : canceller(signal)] {
      orva_clients::clear_google_token_cache();
      auth.hang_token();
      stalled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      if (cancel) cancel();
    };
    if (c.step == Step::recognition_cancelled) {
      cloud.hold_next("/v1/operations/.*", stall_tokens);
    } else {
      cloud.fail_next_upload(c.step == Step::upload_cancelled ? Failure::no_answer : Failure::status, stall_tokens);
    }
    orva_core::testing::LogCapture logs;
    // The clean-up's limit cut to 1 s, so that the test does not wait out the real 5 s three times.
    const asr::testing::ScopedCleanupLimit cleanup_limit(std::chrono::seconds(1));
    // A run limit beyond the token fetch's own 60 s, so that a clean-up held that long is seen as such.
    const std::exception_ptr outcome =
        run_cancellable(converter.convert(seconds_of_audio(560000)), signal, std::chrono::seconds(120));
    const auto held = std::chrono::steady_clock::now() -
                      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stalled_at.load()));
    // Held for the 1 s limit; were the deletion's token fetch outside it, for that fetch's own 60 s. The bound
    // lies far from both.
    EXPECT_LT(held, std::chrono::seconds(40));
    ASSERT_TRUE(outcome);
    if (c.step == Step::upload_failed) {
      EXPECT_THROW(std::rethrow_exception(outcome), ex::MediaOperationFailedError);
    } else {
      EXPECT_TRUE(orva_core::is_cancellation(outcome));
    }
    // The upload's token, then the deletion's, which is never answered; how far the deletion got before the
    // limit ended it (its token request sent or not yet) depends on the machine's load, and the caller is held
    // for the limit either way, so it is not asserted.
    EXPECT_TRUE(logs.contains(c.warning)) << logs.text();
  }
}

TEST_F(GoogleCloud, AFailedRemovalOnlyWarns) {
  cloud_.set_operation({.response = one_result("halo", "2s")});
  cloud_.fail_delete(503);
  orva_core::testing::LogCapture logs;
  ASRBasedGoogleCloudAudioToText converter(options());
  EXPECT_EQ(run(converter.convert(seconds_of_audio(560000))).size(), 1u);
  EXPECT_TRUE(logs.contains("Could not delete the uploaded audio from GCS: GoogleApiError"));
}

TEST_F(GoogleCloud, SourcesItCannotRead) {
  ASRBasedGoogleCloudAudioToText converter(options());
  EXPECT_THROW(run(converter.convert(std::string("no audio here"))), ex::MediaInputInvalidError);
  // Bytes libsndfile cannot decode: the codec failure is kept as the cause.
  const auto e = orva_test::expect_throw<ex::MediaProfilingError>(
      [&] { (void)run(converter.convert(media_fixtures::to_bytes(std::string(100, 'x')))); });
  EXPECT_NE(e.cause(), nullptr);
  EXPECT_TRUE(cloud_.recognize_bodies().empty());
}

TEST_F(GoogleCloud, ResponsesBecomeSegments) {
  ASRBasedGoogleCloudAudioToText converter(options());
  struct Case {
    const char* name;
    Json response;
    std::vector<AudioTranscript> expected;
  };
  const auto result = [](Json alternatives, const char* end, const char* language) {
    Json r = {{"alternatives", std::move(alternatives)}, {"languageCode", language}};
    if (end != nullptr) r["resultEndTime"] = end;
    return r;
  };
  const auto alt = [](const char* text) { return Json::array({{{"transcript", text}}}); };
  const Case cases[] = {
      {"fractions kept",
       {{"results",
         {result(alt("a"), "4.200s", "id-ID"), result(alt("b"), "9s", "en-US"), result(alt("c"), "12.700s", "en-GB")}}},
       {{"a", 0, 4.2, "id"}, {"b", 4.2, 9, "en"}, {"c", 9, 12.7, "en"}}},
      {"one short result", {{"results", {result(alt("x"), "0.800s", "id-ID")}}}, {{"x", 0, 0.8, "id"}}},
      {"no results", Json::object(), {}},
      {"first alternative wins",
       {{"results", {result({{{"transcript", "one"}}, {{"transcript", "two"}}}, "1s", "id-ID")}}},
       {{"one", 0, 1, "id"}}},
      {"empty transcript stays", {{"results", {result(alt(""), "1s", "id-ID")}}}, {{"", 0, 1, "id"}}},
      {"a result without alternatives is skipped, its end still counts",
       {{"results",
         {result(alt("a"), "1s", "id-ID"), result(Json::array(), "3s", "id-ID"), result(alt("b"), "5s", "id-ID")}}},
       {{"a", 0, 1, "id"}, {"b", 3, 5, "id"}}},
      {"a zero end is left out", {{"results", {result(alt("z"), nullptr, "id-ID")}}}, {{"z", 0, 0, "id"}}},
      {"malformed language code", {{"results", {result(alt("m"), "1s", "not a tag")}}}, {{"m", 0, 1, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converter._convert_google_cloud_response_to_audio_transcripts(c.response), c.expected);
  }
  for (const Json& bad : {Json{{"results", "x"}}, Json{{"results", {result(alt("a"), "soon", "id-ID")}}},
                          Json{{"results", {result({"text"}, "1s", "id-ID")}}},
                          Json{{"results", {result({{{"transcript", 5}}}, "1s", "id-ID")}}}}) {
    EXPECT_THROW((void)converter._convert_google_cloud_response_to_audio_transcripts(bad),
                 ex::MediaResultOperationError)
        << bad.dump();
  }
  orva_core::testing::ScopedLogLevel debug("ASRBasedGoogleCloudAudioToText", orva_core::LogLevel::debug);
  orva_core::testing::LogCapture logs;
  EXPECT_EQ(converter._convert_language_code_to_iso_639("x y"), std::nullopt);
  EXPECT_TRUE(logs.contains("Failed to convert language code: x y to ISO 639 code"));
}

// What goes wrong between the converter and the service is named, never "unavailable": an answer past its
// bound, one that cannot be read, a redirect (not followed: the audio goes nowhere else), an answer that
// trickles in, one cut off halfway, a service not reached, and a token service that issues no token although
// the key is fine.
TEST_F(GoogleCloud, FailuresOnTheWayNameWhatHappened) {
  const std::string failed = "The audio transcription operation failed: ";
  const std::string retry = "Try again, and contact the application owner if it persists.";
  orva_test::CatchAllServer elsewhere;
  orva_test::RedirectServer redirecting{307, elsewhere.base_url()};
  orva_test::TrickleServer trickle;
  orva_test::CutOffServer cut(100, 1000);  // its head is 73 bytes
  const std::string closed = orva_test::kDeadLoopbackUrl;
  orva_test::FloodServer flood(200'000'000, /*announce_length=*/false);
  // A list of empty texts just past the operation answer's bound (the costliest answer per byte to read).
  std::string empty_texts = "[\"\"";
  while (empty_texts.size() <= orva_clients::MAX_TRANSCRIPT_REPLY_BYTES) empty_texts += ",\"\"";
  empty_texts += "]";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<orva_clients::testing::ScopedGoogleCloudEndpoints>()> arrange;
    const char* class_name;
    std::string message;
  };
  const auto speech_at = [&](const std::string& base) {
    return [this, base] {
      return std::make_unique<orva_clients::testing::ScopedGoogleCloudEndpoints>(base, cloud_.base_url());
    };
  };
  const auto scripted = [&](orva_test::LoopbackServer& server, std::string path,
                            orva_test::LoopbackServer::ScriptedFailure answer) {
    return [&server, path, answer]() -> std::unique_ptr<orva_clients::testing::ScopedGoogleCloudEndpoints> {
      server.fail_next(path, answer);
      return nullptr;
    };
  };
  const Case cases[] = {
      {"an operation answer past its bound",
       scripted(cloud_, "/v1/operations/.*", {.status = 200, .body = empty_texts}), "MediaOperationFailedError",
       failed + "the transcription service's answer was larger than the limit of 12 MiB. Transcribe shorter audio, "
                "then try again."},
      {"a 200 MB answer to the recognition", speech_at(flood.base_url()), "MediaOperationFailedError",
       failed + "the transcription service's answer was larger than the limit of 1 MiB. Transcribe shorter audio, "
                "then try again."},
      {"an answer 100,000 levels deep",
       scripted(cloud_, "/v1/operations/.*",
                {.status = 200, .body = std::string(100000, '[') + std::string(100000, ']')}),
       "MediaOperationFailedError",
       failed + "the transcription service sent an answer that could not be read. " + retry},
      {"a redirect", speech_at(redirecting.base_url()), "MediaOperationFailedError",
       failed + "the transcription service answered with a redirect (HTTP 307), which is not followed. Check that "
                "requests reach Google Cloud directly (a proxy may be redirecting them), then try again."},
      {"an answer that trickles in", speech_at(trickle.base_url()), "MediaOperationTimeoutError",
       "The audio transcription operation failed due to timeout: the transcription service was too slow (its "
       "answer stayed below 1024 bytes a second for 0.5 s). Try again later, or use shorter audio."},
      {"an answer cut off halfway", speech_at(cut.url("")), "MediaOperationFailedError",
       failed + "the answer from the transcription service was cut off (the connection broke after 173 bytes of "
                "the answer). Check the network connection, then try again."},
      {"a service not reached", speech_at(closed), "MediaOperationFailedError",
       failed + "the transcription service could not be reached (no connection could be made). Check the network "
                "connection, then try again."},
      {"a token service error", scripted(google_, "/token", {.status = 503, .body = "busy"}),
       "MediaOperationFailedError",
       failed + "the Google authentication service issued no access token. Wait and try again later."},
      {"a token answer without a token", scripted(google_, "/token", {.status = 200, .body = "{}"}),
       "MediaOperationFailedError",
       failed + "the Google authentication service issued no access token. Wait and try again later."},
  };
  ASRBasedGoogleCloudAudioToText converter(options());
  const orva_clients::testing::ScopedStallWindow window(std::chrono::milliseconds(500), trickle.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_clients::clear_google_token_cache();
    const auto endpoints = c.arrange();
    try {
      (void)run(converter.convert(seconds_of_audio(8000)));
      ADD_FAILURE() << "no error";
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.class_name(), c.class_name);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(elsewhere.requests(), 0);
}

TEST_F(GoogleCloud, FailuresOutsideTheTableAreNotTranslated) {
  ASRBasedGoogleCloudAudioToText converter(options());
  EXPECT_EQ(converter._translate_speech_error(std::make_exception_ptr(std::invalid_argument("x"))), nullptr);
  using Failure = orva_clients::HttpFailure;
  const auto unreachable = converter._translate_speech_error(std::make_exception_ptr(
      orva_clients::GoogleAuthTransportError(Failure{Failure::Kind::not_reached, "no connection could be made"})));
  ASSERT_NE(unreachable, nullptr);
  EXPECT_NE(std::string(unreachable->what()).find("the Google authentication service could not be reached. Check"),
            std::string::npos);
  const auto cut_off = converter._translate_speech_error(std::make_exception_ptr(
      orva_clients::GoogleAuthTransportError(Failure{Failure::Kind::cut_off, "the connection broke after 9 bytes"})));
  ASSERT_NE(cut_off, nullptr);
  EXPECT_NE(std::string(cut_off->what())
                .find("the answer from the Google authentication service was cut off (the connection broke after 9 "
                      "bytes)"),
            std::string::npos);
  const auto refused = converter._translate_speech_error(std::make_exception_ptr(orva_clients::GoogleAuthError("no")));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->debug_info["parameter"], "credentials_json");
}

}  // namespace
