/*
 * Drives the Prosa converter against a scripted test server, from the audio source through
 * submission and polling to the finished transcript. The fixture joins that server to a fake poll
 * clock, so pauses of minutes or hours take no real time and are recorded. Tests queue answers
 * before a run, then read back the submissions, polls and pauses it left behind. Some enter at
 * convert, which checks the source first, others at _process_audio_transcription, which starts
 * with the submission, and one hands a finished record straight to _result_to_audio_transcript.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orva_clients/http.hpp"
#include "orva_core/base64.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/time_limit.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/prosa_audio_to_text.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/prosa_server.hpp"
#include "support/temp_dir.hpp"

namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
namespace ex = orva_multimodal::exceptions;
using asr::ASRBasedProsaAudioToText;
using orva_core::AudioTranscript;
using orva_core::Json;
using Answer = orva_test::ProsaTestServer::Answer;

namespace {

// A poll clock that only moves when the converter sleeps.
class FakeClock {
 public:
  // Both hooks capture this, so the clock has to stay at the address where it was built.
  FakeClock()
      : scope_([this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_)); },
               [this](std::chrono::milliseconds d) -> orva_core::Task<void> {
                 // The pause is recorded and the time moved on before the task ends, so the next
                 // clock reading is already later. Without that step a deadline would never come.
                 sleeps_.push_back(d);
                 now_ms_ += d.count();
                 co_return;
               }) {}
  // Holds the pauses in the order they were asked for. It grows over a whole test, so loops that
  // compare it per case clear it first.
  std::vector<std::chrono::milliseconds> sleeps_;

 private:
  long long now_ms_ = 1'000'000;
  // Declared last so that it is built after the fields its hooks use and destroyed before them.
  asr::testing::ScopedProsaPollClock scope_;
};

std::string prosa_error_text(const std::exception& e) {
  return e.what();
}

// Each test gets a fresh server and clock, but cases looped inside one test share them, so counts
// there are compared with a value taken beforehand.
class Prosa : public orva_test::AsyncTest {
 protected:
  asr::ProsaOptions options() { return {.api_key = orva_test::ProsaTestServer::kApiKey, .base_url = prosa_.stt_url()}; }
  static media_fixtures::Bytes seconds_of_audio(double seconds) {
    // The sample count is rounded, not truncated: 55.01 s at 8000 samples per second has to give
    // 440080 samples even if the product lands just below that.
    return media_fixtures::make_wav(static_cast<int>(std::lround(seconds * 8000)), 8000);
  }

  orva_test::ProsaTestServer prosa_;
  // As a member it is in place before a test body builds its converter, and it stays until the
  // test is over.
  FakeClock clock_;
};

TEST_F(Prosa, SettingsAndTheirChecks) {
  orva_core::testing::LogCapture logs;
  ASRBasedProsaAudioToText defaults({.api_key = "k"});
  EXPECT_EQ(defaults.url, asr::DEFAULT_PROSA_STT_BASE_URL);
  EXPECT_EQ(defaults.model, "stt-general");
  EXPECT_EQ(defaults.polling_interval(), 5);
  EXPECT_EQ(defaults.max_wait_time, 1800);
  EXPECT_FALSE(logs.contains("deprecated"));

  struct UrlCase {
    std::optional<std::string> base_url, url;
    std::string expected;
    bool notice;
  };
  // A base_url wins over url when both are set. The notice depends on url being present, not on
  // its content: an empty url still logs it and falls back to the default, while an empty base_url
  // falls back silently.
  const UrlCase urls[] = {{std::nullopt, "https://a/v2/speech/stt", "https://a/v2/speech/stt", true},
                          {"https://b", "https://a", "https://b", true},
                          {std::nullopt, "", std::string(asr::DEFAULT_PROSA_STT_BASE_URL), true},
                          {"", std::nullopt, std::string(asr::DEFAULT_PROSA_STT_BASE_URL), false}};
  for (const auto& c : urls) {
    // Drops what the previous case logged, so that its notice cannot be taken for this one's.
    logs.clear();
    ASRBasedProsaAudioToText converter({.api_key = "k", .base_url = c.base_url, .url = c.url});
    EXPECT_EQ(converter.url, c.expected);
    EXPECT_EQ(logs.contains("Parameter 'url' is deprecated. Use 'base_url' instead."), c.notice) << c.expected;
  }

  struct Bad {
    long long polling;
    std::optional<double> wait;
    const char* parameter;
  };
  // The shortest interval accepted is 5. The pair {1, 0} is wrong in both fields and must name
  // polling_interval, which fixes the order of the checks. NaN is listed because it compares false
  // with every number, so a test for wait <= 0 alone would let it through.
  const Bad bad[] = {{4, 10, "polling_interval"}, {0, 10, "polling_interval"}, {1, 0, "polling_interval"},
                     {5, 0, "max_wait_time"},     {5, -1, "max_wait_time"},    {5, std::nan(""), "max_wait_time"}};
  for (const auto& c : bad) {
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>(
        [&] { ASRBasedProsaAudioToText p({.api_key = "k", .polling_interval = c.polling, .max_wait_time = c.wait}); });
    EXPECT_EQ(e.debug_info["parameter"], c.parameter);
  }
  // No wait at all means no limit, and a wait far shorter than the interval is allowed, since the
  // pause is cut to fit it.
  for (const auto& wait : {std::optional<double>{}, std::optional<double>{0.5}, std::optional<double>{1}}) {
    EXPECT_NO_THROW(ASRBasedProsaAudioToText({.api_key = "k", .polling_interval = 3600, .max_wait_time = wait}));
  }
  ASRBasedProsaAudioToText converter({.api_key = "k"});
  EXPECT_THROW(converter.set_polling_interval(4), ex::ComponentConfigError);
  // The setter has to check before it stores, so a refused value leaves the old interval in force.
  EXPECT_EQ(converter.polling_interval(), 5);
  converter.set_polling_interval(10);
  EXPECT_EQ(converter.polling_interval(), 10);
}

TEST_F(Prosa, InlineAudioUpToFiftyFiveSecondsAndUrlsByReference) {
  prosa_.set_result(Json::array({{{"channel", 0}, {"time_start", 0.5}, {"time_end", 1.5}, {"transcript", "halo"}}}));
  ASRBasedProsaAudioToText converter(options());
  // Exactly 55 seconds is still sent inline, so the limit itself is included.
  const auto exactly = seconds_of_audio(55.0);
  EXPECT_EQ(run(converter.convert(exactly, {{"extra", 1}})), (std::vector<AudioTranscript>{{"halo", 0.5, 1.5, {}}}));
  auto sub = prosa_.submissions().back();
  // The whole body is compared, so the extra option passed to convert must not turn up in it.
  EXPECT_EQ(sub.body.dump(), Json({{"config", {{"model", "stt-general"}, {"wait", false}, {"auto_punctuation", true}}},
                                   {"request", {{"data", orva_core::base64_encode(exactly)}}}})
                                 .dump());
  // The key travels in this header and must not be repeated in another one of the converter's own.
  EXPECT_EQ(sub.own_headers, std::vector<std::string>{"x-api-key"});
  EXPECT_EQ(sub.content_type, "application/json");

  const orva_test::TempDir dir;
  // A path is read and its content encoded, so the service gets the audio and never the local file
  // name.
  const auto short_file = dir.write("short.wav", media_fixtures::to_string(seconds_of_audio(10)));
  (void)run(converter.convert(short_file.string()));
  EXPECT_EQ(prosa_.submissions().back().body["request"]["data"],
            orva_core::base64_encode(media_fixtures::to_bytes(media_fixtures::to_string(seconds_of_audio(10)))));
  const std::string b64 = orva_core::base64_encode(seconds_of_audio(10));
  (void)run(converter.convert(b64));
  EXPECT_EQ(prosa_.submissions().back().body["request"]["data"], b64);  // the caller's text itself
  // The scheme is recognised in any letter case, and the URL goes out exactly as the caller wrote
  // it.
  for (const char* url : {"https://media.example/long.wav", "HTTPS://media.example/x"}) {
    (void)run(converter.convert(std::string(url)));
    EXPECT_EQ(prosa_.submissions().back().body["request"], (Json{{"uri", url}}));
  }

  // Taken before the refused sources, so the check after the loop shows that none of them reached
  // the service.
  const int before = static_cast<int>(prosa_.submissions().size());
  struct TooLong {
    std::variant<media_fixtures::Bytes, std::string> source;
    const char* shown;
    const char* kind;
  };
  const auto long_file = dir.write("long.wav", media_fixtures::to_string(seconds_of_audio(70)));
  // The length shown is rounded up to a tenth: 55.01 s appears as 55.1, because 55.0 would seem to
  // be within the limit that the same message names. Whole seconds appear without decimals.
  const TooLong too_long[] = {{seconds_of_audio(55.01), "55.1 seconds", "bytes"},
                              {seconds_of_audio(60), "is 60 seconds", "bytes"},
                              {long_file.string(), "is 70 seconds", "string"},
                              {orva_core::base64_encode(seconds_of_audio(70)), "is 70 seconds", "string"}};
  for (const auto& c : too_long) {
    const auto e = orva_test::expect_throw<ex::MediaOperationFailedError>([&] {
      (void)run(std::visit(
          [&](const auto& s) { return converter.convert(orva_multimodal::modality_converter::ConverterSource(s)); },
          c.source));
    });
    EXPECT_NE(prosa_error_text(e).find(c.shown), std::string::npos) << e.what();
    EXPECT_NE(prosa_error_text(e).find("over the 55-second limit for audio sent directly to Prosa"), std::string::npos);
    // A path and a base64 text both count as a string here; only raw bytes are reported as bytes.
    EXPECT_EQ(e.debug_info["source_kind"], c.kind);
  }
  EXPECT_EQ(static_cast<int>(prosa_.submissions().size()), before);
}

TEST_F(Prosa, SourcesNoFormAccepts) {
  ASRBasedProsaAudioToText converter(options());
  const auto noise = media_fixtures::to_bytes(std::string(300, '\x07'));
  // Raw bytes can only be audio, so when they do not decode the error is a profiling one that
  // gives their size and keeps the underlying cause. The same bytes sent as base64 text below
  // count as an invalid input instead.
  const auto profiling = orva_test::expect_throw<ex::MediaProfilingError>([&] { (void)run(converter.convert(noise)); });
  EXPECT_EQ(profiling.debug_info["size_bytes"], 300);
  EXPECT_NE(profiling.cause(), nullptr);

  const orva_test::TempDir dir;
  const auto text_file = dir.write("notes.txt", "not audio");
  // Plain http, an https address without a host or without slashes, base64 that holds no audio,
  // and a data URL all end in the message that lists the valid forms.
  for (const std::string& source :
       {std::string("http://media.example/a.wav"), std::string("https://"), std::string("https:no-slashes"),
        orva_core::base64_encode(noise), std::string("data:audio/wav;base64,AAAA")}) {
    const auto e = orva_test::expect_throw<ex::MediaInputInvalidError>([&] { (void)run(converter.convert(source)); });
    EXPECT_NE(prosa_error_text(e).find(asr::PROSA_VALID_SOURCE), std::string::npos);
  }
  // A file it was given but does not decode is named by its type.
  const auto text = orva_test::expect_throw<ex::MediaInputUnsupportedError>(
      [&] { (void)run(converter.convert(text_file.string())); });
  // The count is fixed, so adding or dropping a supported type means changing it here as well.
  EXPECT_EQ(text.supported_mime_types().size(), 7U);
  EXPECT_NE(text.message().find("(MIME type text/plain)"), std::string::npos);
  // Text that reads as a path but names no file gets its own error, so the caller looks for the
  // file and not at the format.
  EXPECT_THROW(run(converter.convert(std::string("recordings/missing.wav"))), ex::MediaSourceNotFoundError);
  EXPECT_TRUE(prosa_.submissions().empty());
}

TEST_F(Prosa, SubmissionAnswers) {
  const char* kRejected = "the transcription service rejected the request";
  const char* kNotAccepted = "the transcription service did not accept the request";
  const char* kInvalid = "the transcription service returned an invalid response";
  const char* kKey = "Check the Prosa API key and try again.";
  const std::string_view kConfig = ex::ComponentConfigError::kClassName;
  const std::string_view kFailed = ex::MediaOperationFailedError::kClassName;
  struct Case {
    Answer answer;
    std::string_view error;  // the class
    const char* expected;    // in the message
  };
  // For 4xx the status decides before the body is read, so a 404 with plain text is still a
  // rejection. For 500 and above the body matters: JSON gives "did not accept", anything else
  // "invalid response". The job_id in the 500 answer must not be used. With 200, a missing, empty
  // or zero id, or one inside a list, means the job was not accepted, while JSON that breaks off
  // is an invalid response.
  const Case cases[] = {
      {{.status = 401, .body = R"({"detail": "bad key prosa-test-key"})"}, kConfig, kKey},
      {{.status = 403, .body = "{}"}, kConfig, kKey},
      {{.status = 400, .body = "{}"}, kFailed, kRejected},
      {{.status = 404, .body = "not json", .content_type = "text/plain"}, kFailed, kRejected},
      {{.status = 413, .body = "{}"}, kFailed, kRejected},
      {{.status = 429, .body = "{}"}, kFailed, kRejected},
      {{.status = 500, .body = R"({"job_id": "j"})"}, kFailed, kNotAccepted},
      {{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"}, kFailed, kInvalid},
      {{.status = 200, .body = R"({"status": "queued"})"}, kFailed, kNotAccepted},
      {{.status = 200, .body = R"({"job_id": ""})"}, kFailed, kNotAccepted},
      {{.status = 200, .body = R"({"job_id": 0})"}, kFailed, kNotAccepted},
      {{.status = 200, .body = R"([{"job_id": "j"}])"}, kFailed, kNotAccepted},
      {{.status = 200, .body = R"({"job_id": "j")"}, kFailed, kInvalid},
  };
  ASRBasedProsaAudioToText converter(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    SCOPED_TRACE(c.answer.body);
    prosa_.script_submit(c.answer);
    // A plain try is used because the expected class differs from case to case and is compared by
    // name.
    try {
      (void)run(converter._process_audio_transcription(std::string("AAAA")));
      ADD_FAILURE() << "no error";
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.class_name(), c.error);
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      // The 401 answer repeats the key in its body, so this fails if the service's text is copied
      // into the message.
      EXPECT_EQ(std::string(e.what()).find("prosa-test-key"), std::string::npos);
      EXPECT_EQ(e.debug_info["status_code"], c.answer.status);
    }
  }
  // Other success codes are accepted as well, and a numeric id is turned into text for the poll
  // address, 7 into "7".
  for (int status : {201, 202}) {
    prosa_.script_submit({.status = status, .body = R"({"job_id": 7})"});
    EXPECT_NO_THROW((void)run(converter._process_audio_transcription(std::string("AAAA"))));
    EXPECT_EQ(prosa_.polls().back(), "7");
  }
  // Base64 wins over a URL; an empty base64 text sends the URL.
  (void)run(converter._process_audio_transcription(std::string("AAAA"), std::string("https://x/a.wav")));
  EXPECT_EQ(prosa_.submissions().back().body["request"], (Json{{"data", "AAAA"}}));
  (void)run(converter._process_audio_transcription(std::string(""), std::string("https://x/a.wav")));
  EXPECT_EQ(prosa_.submissions().back().body["request"], (Json{{"uri", "https://x/a.wav"}}));

  const int before = static_cast<int>(prosa_.submissions().size());
  // A key of blanks passes construction and is refused when a job starts, before anything is sent.
  ASRBasedProsaAudioToText keyless({.api_key = "   ", .base_url = prosa_.stt_url()});
  const auto e = orva_test::expect_throw<ex::ComponentConfigError>(
      [&] { (void)run(keyless._process_audio_transcription(std::string("AAAA"))); });
  EXPECT_NE(prosa_error_text(e).find("Pass the Prosa API key."), std::string::npos);
  EXPECT_EQ(static_cast<int>(prosa_.submissions().size()), before);
}

// A service address that redirects elsewhere: neither the key nor the audio follows; the status is named.
TEST_F(Prosa, ARedirectToAnotherHostCarriesNeitherTheKeyNorTheAudio) {
  orva_test::CatchAllServer elsewhere;
  // Clients commonly follow a 302 with a GET and a 307 by repeating the POST with its body, so the
  // two cover different ways for the key or the audio to leave.
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    orva_test::RedirectServer api{status, elsewhere.base_url()};
    ASRBasedProsaAudioToText converter({.api_key = orva_test::ProsaTestServer::kApiKey, .base_url = api.url("/v2/stt")});
    const auto e = orva_test::expect_throw<ex::MediaOperationFailedError>(
        [&] { (void)run(converter._process_audio_transcription(std::string("AAAA"))); });
    EXPECT_EQ(e.debug_info["status_code"], status);
    EXPECT_EQ(prosa_error_text(e),
              "The audio transcription operation failed: the transcription service answered with a redirect (HTTP " +
                  std::to_string(status) +
                  "), which is not followed. Check that base_url names the transcription service, then try again.");
    // One request means the redirect answer was not retried either.
    EXPECT_EQ(api.requests(), 1);
  }
  EXPECT_EQ(elsewhere.requests(), 0);
}

TEST_F(Prosa, PollAnswers) {
  const char* kNotRetrieved = "the transcription result could not be retrieved";
  const char* kFailedJob = "the transcription job failed";
  const std::string_view kFailed = ex::MediaOperationFailedError::kClassName;
  struct Case {
    std::vector<Answer> answers;
    std::string_view error;  // the class, empty: the job completes
    const char* expected;    // in the message
  };
  // A poll accepts only 200, so the 202 that is fine for a submission fails here. Failure words
  // match in any letter case, but "Complete" with a capital does not end the job. A status that is
  // null keeps the polling going, while a missing one is an error.
  const Case cases[] = {
      {{{.status = 202, .body = R"({"status": "running"})"}}, kFailed, kNotRetrieved},
      {{{.status = 404, .body = "{}"}}, kFailed, kNotRetrieved},
      {{{.status = 500, .body = "{}"}}, kFailed, kNotRetrieved},
      {{{.status = 200, .body = "<html/>", .content_type = "text/html"}}, kFailed, kNotRetrieved},
      {{{.status = 200, .body = R"({"job_id": "j"})"}}, ex::MediaResultOperationError::kClassName, "Try again later."},
      {{{.status = 200, .body = R"({"status": "rejected"})"}}, kFailed, kFailedJob},
      {{{.status = 200, .body = R"({"status": "FAILED"})"}}, kFailed, kFailedJob},
      {{{.status = 200, .body = R"({"status": "Canceled"})"}}, kFailed, kFailedJob},
      {{{.status = 401, .body = "{}"}}, ex::ComponentConfigError::kClassName, "Check the Prosa API key and try again."},
      // A redirect without a target address: no poll answer came back, and the message says why.
      {{{.status = 307, .body = R"({"status": "complete"})"}}, kFailed, "answered with a redirect (HTTP 307)"},
      {{{.status = 200, .body = R"({"status": "Complete"})"}, {.status = 200, .body = R"({"status": null})"}}, "", ""},
  };
  ASRBasedProsaAudioToText converter(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.front().body);
    // All answers are queued before the run, because the polls happen inside it. Once the queue is
    // empty, the server reports the job as complete.
    for (const auto& a : c.answers) prosa_.script_poll(a);
    if (c.error.empty()) {
      const auto polls = prosa_.polls().size();
      EXPECT_NO_THROW((void)run(converter._process_audio_transcription(std::string("AAAA"))));
      // Neither scripted answer ends the job, so a third poll is needed, and that one finds it
      // complete.
      EXPECT_EQ(prosa_.polls().size(), polls + 3);
      continue;
    }
    try {
      (void)run(converter._process_audio_transcription(std::string("AAAA")));
      ADD_FAILURE() << "no error";
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.class_name(), c.error);
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST_F(Prosa, PollCadenceAndTheJobDeadline) {
  for (int i = 0; i < 4; ++i) prosa_.script_poll({.body = R"({"status": "running"})"});
  auto opts = options();
  // Not a multiple of the 5-second interval, so the last pause has to be shortened: 5 + 5 + 2 =
  // 12.
  opts.max_wait_time = 12;
  ASRBasedProsaAudioToText converter(opts);
  const auto e = orva_test::expect_throw<ex::MediaOperationTimeoutError>(
      [&] { (void)run(converter._process_audio_transcription(std::string("AAAA"))); });
  // Polls at 0, 5, 10 and 12 s after the submission (the last pause ends at the deadline); the fourth finds
  // the deadline reached.
  EXPECT_EQ(prosa_.polls().size(), 4u);
  EXPECT_EQ(clock_.sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(5),
                                                                    std::chrono::seconds(2)}));
  EXPECT_NE(prosa_error_text(e).find("the Prosa job did not finish within max_wait_time (12 seconds)"),
            std::string::npos);
  EXPECT_NE(prosa_error_text(e).find("Try again later, or increase max_wait_time."), std::string::npos);

  // The deadline comes during an interval: the pause ends there, one more poll follows, and its result counts.
  for (int i = 0; i < 2; ++i) prosa_.script_poll({.body = R"({"status": "running"})"});
  // Polls fall at 0, 5 and 7 s. The first two use up the scripted answers, and the third, made
  // right at the deadline, finds the job complete, so the run succeeds instead of timing out.
  opts.max_wait_time = 7;
  ASRBasedProsaAudioToText late(opts);
  EXPECT_NO_THROW((void)run(late._process_audio_transcription(std::string("AAAA"))));

  // No limit: polls until a final status however long that takes.
  for (int i = 0; i < 50; ++i) prosa_.script_poll({.body = R"({"status": "running"})"});
  // Fifty pauses of 5 s make 250 s on the fake clock, and none of it is real waiting.
  opts.max_wait_time = std::nullopt;
  ASRBasedProsaAudioToText patient(opts);
  EXPECT_NO_THROW((void)run(patient._process_audio_transcription(std::string("AAAA"))));
}

// A job that never finishes ends when its time is up, however long the interval: the pause before the last
// poll is only what is left of max_wait_time, never a whole interval past it.
TEST_F(Prosa, APauseNeverRunsPastTheJobsDeadline) {
  struct Case {
    const char* name;
    long long polling;
    double wait;
    std::chrono::milliseconds pause;
  };
  // In each case the interval is longer than the wait, so the expected pause is the whole wait.
  const Case cases[] = {
      {"a minute's interval", 60, 10, std::chrono::seconds(10)},
      {"an hour's interval", 3600, 10, std::chrono::seconds(10)},
      {"the largest interval", std::numeric_limits<long long>::max(), 10, std::chrono::seconds(10)},
      {"half a second's wait", 5, 0.5, std::chrono::milliseconds(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two answers are needed, one for the first poll and one for the poll at the deadline. With
    // only one, the second poll would find the job complete and no timeout would follow.
    for (int i = 0; i < 2; ++i) prosa_.script_poll({.body = R"({"status": "running"})"});
    auto opts = options();
    opts.polling_interval = c.polling;
    opts.max_wait_time = c.wait;
    ASRBasedProsaAudioToText converter(opts);
    // The clock is shared by the cases, so the pauses of the previous one have to go before this
    // run.
    clock_.sleeps_.clear();
    const auto polls = prosa_.polls().size();
    const auto e = orva_test::expect_throw<ex::MediaOperationTimeoutError>(
        [&] { (void)run(converter._process_audio_transcription(std::string("AAAA"))); });
    // One poll at the submission, one when the time is up.
    EXPECT_EQ(prosa_.polls().size(), polls + 2);
    EXPECT_EQ(clock_.sleeps_, std::vector<std::chrono::milliseconds>{c.pause});
    // The limit is printed in short form, 10 or 0.5, without trailing zeros.
    EXPECT_NE(
        prosa_error_text(e).find("did not finish within max_wait_time (" + orva_core::format_g(c.wait) + " seconds)"),
        std::string::npos)
        << prosa_error_text(e);
  }
}

// max_wait_time is a plain field: a figure set after construction that is no time limit is refused when a
// job starts, before anything is sent (a NaN deadline would never come, and pause for nothing between polls).
TEST_F(Prosa, AWaitSetLaterIsCheckedBeforeTheJobIsSent) {
  ASRBasedProsaAudioToText converter(options());
  // Infinity is refused although 1e300 is accepted in a later test; a caller who wants no limit
  // leaves the wait unset.
  for (const double wait : {std::nan(""), 0.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(wait);
    converter.max_wait_time = wait;
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>(
        [&] { (void)run(converter._process_audio_transcription(std::string("AAAA"))); });
    EXPECT_EQ(e.debug_info["parameter"], "max_wait_time");
  }
  // The server saw nothing, so the check comes before the submission and not only when the
  // deadline is worked out.
  EXPECT_TRUE(prosa_.submissions().empty());
}

// Figures too large to count are a very long time: an interval of the largest whole number pauses for the
// longest limit (never a wrapped, negative pause), and a wait of 1e300 s never runs out.
TEST_F(Prosa, TimingsTooLargeToCountAreAVeryLongTime) {
  struct Case {
    const char* name;
    long long polling;
    std::optional<double> wait;
    std::chrono::milliseconds pause;
  };
  // The largest interval is about 9.2e18 s, and turning that into milliseconds multiplies it by
  // 1000, beyond a 64-bit count, so it has to be capped first. In the last case the interval is
  // ordinary and only the wait is huge, so the pause stays at 5 s.
  const Case cases[] = {
      {"largest interval, no limit", std::numeric_limits<long long>::max(), std::nullopt,
       orva_core::LONGEST_TIME_LIMIT},
      {"largest interval, 1e300 s wait", std::numeric_limits<long long>::max(), 1e300, orva_core::LONGEST_TIME_LIMIT},
      {"1e300 s wait", 5, 1e300, std::chrono::seconds(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One unfinished answer gives exactly one pause, and the poll after it completes the job.
    prosa_.script_poll({.body = R"({"status": "running"})"});
    auto opts = options();
    opts.polling_interval = c.polling;
    opts.max_wait_time = c.wait;
    ASRBasedProsaAudioToText converter(opts);
    clock_.sleeps_.clear();
    EXPECT_NO_THROW((void)run(converter._process_audio_transcription(std::string("AAAA"))));
    EXPECT_EQ(clock_.sleeps_, std::vector<std::chrono::milliseconds>{c.pause});
  }
}

TEST_F(Prosa, RequestsThatHangOrCannotConnect) {
  ASRBasedProsaAudioToText converter(options());
  prosa_.script_submit({.hang = true});
  {
    // The fake clock does not cover the HTTP request itself, so the real timeout is cut to 300 ms.
    // The message still names the configured 60 seconds. The block ends the cap before the
    // requests further down.
    orva_clients::testing::ScopedTimeoutCap cap(std::chrono::milliseconds(300));
    const auto e = orva_test::expect_throw<ex::MediaOperationTimeoutError>(
        [&] { (void)run(converter._process_audio_transcription(std::string("AAAA"))); });
    EXPECT_NE(prosa_error_text(e).find("the transcription service did not respond within 60 seconds. Try again later."),
              std::string::npos);
    // The class of the transport error is kept in the debug info, beside the timeout error the
    // caller sees.
    EXPECT_EQ(e.debug_info["error_type"], "HttpTimeoutError");
  }
  ASRBasedProsaAudioToText unreachable({.api_key = "k", .base_url = std::string(orva_test::kDeadLoopbackUrl)});
  const auto e = orva_test::expect_throw<ex::MediaOperationFailedError>(
      [&] { (void)run(unreachable._process_audio_transcription(std::string("AAAA"))); });
  EXPECT_NE(prosa_error_text(e).find("could not be reached. Check the network connection and base_url, then try again."),
            std::string::npos);
  // An answer that broke off halfway (the connection reset) was cut off, not unreached.
  orva_test::CutOffServer cut(100, 1000);  // its head is 73 bytes
  // The number in the message counts the head as well as the body: 73 + 100 = 173 bytes.
  ASRBasedProsaAudioToText cut_short({.api_key = "k", .base_url = cut.url("")});
  const auto broken = orva_test::expect_throw<ex::MediaOperationFailedError>(
      [&] { (void)run(cut_short._process_audio_transcription(std::string("AAAA"))); });
  EXPECT_NE(prosa_error_text(broken).find("the answer from the transcription service was cut off (the connection broke "
                                          "after 173 bytes of the answer). Check the network connection and base_url"),
            std::string::npos)
      << prosa_error_text(broken);
  // An endpoint that answers 200 MB is no transcription service that could not be reached.
  orva_test::FloodServer flood(200'000'000);
  // The limit of 12 MiB is 12,582,912 bytes, far below the 200,000,000 offered. The message points
  // at base_url, since an answer of that size suggests a wrong address.
  ASRBasedProsaAudioToText flooded({.api_key = "k", .base_url = flood.base_url()});
  const auto large = orva_test::expect_throw<ex::MediaOperationFailedError>(
      [&] { (void)run(flooded._process_audio_transcription(std::string("AAAA"))); });
  EXPECT_NE(prosa_error_text(large).find("the transcription service's answer was larger than the limit of 12 MiB. Check that "
                                "base_url names the transcription service, then try again."),
            std::string::npos)
      << prosa_error_text(large);
}

TEST_F(Prosa, SegmentsOfACompleteJob) {
  struct Case {
    const char* name;
    Json data;
    std::vector<AudioTranscript> expected;
  };
  // Builds one segment as the service reports it. A null channel leaves the key out altogether,
  // which is not the same record as one with a null value.
  const auto seg = [](Json channel, double start, double end, std::string text) {
    Json s = {{"time_start", start}, {"time_end", end}, {"transcript", std::move(text)}};
    if (!channel.is_null()) s["channel"] = channel;
    return s;
  };
  // Channels are compared by their joined text. In the third case channel 1, put in order of
  // start, reads "a b" like channel 2, so only channel 1 is kept, with its two segments. Channels
  // whose texts differ are all kept, sorted by channel and then by start, and a segment without a
  // channel comes before channel 0.
  const Case cases[] = {
      {"empty", Json::array(), {}},
      {"a repeated channel keeps the lowest", {seg(1, 0, 1, "halo"), seg(0, 0, 1, "halo")}, {{"halo", 0, 1, {}}}},
      {"combined texts compare, not segments",
       {seg(2, 0, 2, "a b"), seg(1, 1, 2, "b"), seg(1, 0, 1, "a")},
       {{"a", 0, 1, {}}, {"b", 1, 2, {}}}},
      {"different channels in channel then start order",
       {seg(1, 0, 1, "y"), seg(0, 3, 4, "x2"), seg(0, 1, 2, "x1")},
       {{"x1", 1, 2, {}}, {"x2", 3, 4, {}}, {"y", 0, 1, {}}}},
      {"no channel first, missing times are 0",
       {seg(0, 1, 2, "zero"), Json{{"transcript", "none"}}},
       {{"none", 0, 0, {}}, {"zero", 1, 2, {}}}},
  };
  ASRBasedProsaAudioToText converter(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converter._result_to_audio_transcript({{"status", "complete"}, {"result", {{"data", c.data}}}}),
              c.expected);
  }
  struct Bad {
    const char* name;
    Json record;
    // True where reading the segments raised another error first, false where the record's outer
    // shape was already refused.
    bool with_error;
  };
  // Text and numeric channels in one result are refused rather than put in some order, and so is a
  // channel that is a list.
  const Bad bad[] = {
      {"no result", {{"status", "complete"}}, false},
      {"data an object", {{"status", "complete"}, {"result", {{"data", {{"a", 1}}}}}}, false},
      {"a text element", {{"status", "complete"}, {"result", {{"data", {"text"}}}}}, true},
      {"text beside numeric channel",
       {{"status", "complete"}, {"result", {{"data", {seg("a", 0, 1, "x"), seg(1, 0, 1, "y")}}}}},
       true},
      {"a list channel", {{"status", "complete"}, {"result", {{"data", {seg(Json::array({1}), 0, 1, "x")}}}}}, true},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // These records go through a whole job, so the test also covers how the error reaches the
    // caller of the conversion.
    prosa_.script_poll({.body = c.record.dump()});
    const auto e = orva_test::expect_throw<ex::MediaResultOperationError>(
        [&] { (void)run(converter._process_audio_transcription(std::string("AAAA"))); });
    EXPECT_NE(prosa_error_text(e).find("Try again, and contact the application owner if it persists."),
              std::string::npos);
    // The debug info names the class of the inner error if there was one, and otherwise the result
    // error itself.
    EXPECT_EQ(e.debug_info["error_type"] != "MediaResultOperationError", c.with_error) << e.debug_info.dump();
    // The inner error is named in the debug info only and is not attached as a cause.
    EXPECT_EQ(e.cause(), nullptr);
  }
}

}  // namespace
