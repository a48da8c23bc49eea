/*
 * Runs the Snowflake audio converter against in-process fakes instead of a live account.
 * FakeSession records statements and PUTs in one list, models which files lie on the stage, and
 * can be told to fail or hang; FakeProvider hands it out as the active session or builds a new one
 * from a config. The fixture installs the provider for the length of a test. A conversion of bytes
 * then goes through stage creation, PUT, AI_TRANSCRIBE query and REMOVE, and the tests read back
 * what was recorded. The switches on the fakes stay set until a test changes them, so their order
 * within a test matters.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "orva_core/base64.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/snowflake_audio_to_text.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
namespace ex = orva_multimodal::exceptions;
using asr::ASRBasedSnowflakeAudioToText;
using orva_clients::SqlRow;
using orva_clients::SqlValue;
using orva_core::AudioTranscript;
using orva_core::Json;

namespace {

// An in-process Snowflake: statements and uploads are recorded; the query answers `result`.
struct FakeSession : orva_clients::SnowflakeSession {
  // A PUT is kept here too, as "PUT " plus the stage reference and without parameters, so
  // statements and uploads share one order that tests can index.
  struct Call {
    std::string statement;
    std::vector<SqlValue> params;
  };
  std::vector<Call> calls;
  std::vector<std::string> uploads;       // file names that reached the stage
  std::vector<std::string> upload_paths;  // local paths (checked to be gone afterwards)
  // Bare file names, without the stage they belong to: put() inserts them and a REMOVE that
  // succeeds erases them. Empty after a stored upload means the clean-up got through.
  std::set<std::string> stage;
  // The answer is JSON text without segments, so a conversion yields one transcript that runs from
  // 0 to audio_duration, here 12.5.
  SqlValue result = Json{{"text", "halo"}, {"audio_duration", 12.5}}.dump();
  std::string fail_on;  // a statement prefix that fails
  // How the next PUTs fail: before the file reaches the stage, or once it is there (as an upload the driver
  // loses track of may end).
  std::exception_ptr put_failure;
  bool put_fails_after_storing = false;
  // A REMOVE runs until the job's stop token stops (a minute at most), then ends as the ODBC session ends a
  // cancelled statement; removals_stopped counts those ended by the stop.
  bool remove_hangs = false;
  int removals_stopped = 0;
  bool closed = false;
  int closes = 0;
  bool fail_close = false;

  // The call is recorded before anything can throw, so count() also sees statements that failed or
  // were cancelled. The failure check comes first, then the hang, then the change to the stage: a
  // REMOVE that fails or is stopped leaves its file in the set.
  std::vector<SqlRow> execute(std::string_view statement, const std::vector<SqlValue>& params) override {
    calls.push_back({std::string(statement), params});
    // The empty check is needed because starts_with("") is true for any statement, which would
    // make the default setting fail them all.
    if (!fail_on.empty() && statement.starts_with(fail_on)) {
      // The last argument plays the driver's detail text; FailuresKeepTheStageClean checks that
      // "account xy" does not reach the diagnostics.
      throw orva_clients::SnowflakeDatabaseError("statement failed", "42000", "SQL compilation error near account xy");
    }
    if (remove_hangs && statement.starts_with("REMOVE @")) {
      try {
        orva_core::interruptible_sleep(std::chrono::minutes(1));
      } catch (...) {
        // Counted and then rethrown, so the converter still meets the cancellation as it would
        // from a real session.
        ++removals_stopped;
        throw;
      }
    }
    // The name is what follows the last slash: "REMOVE @st/audio_1.wav" erases "audio_1.wav".
    if (statement.starts_with("REMOVE @")) stage.erase(std::string(statement.substr(statement.rfind('/') + 1)));
    // One row with one column, which holds the transcription answer.
    if (statement.starts_with("SELECT AI_TRANSCRIBE")) return {{result}};
    return {};
  }
  // The two throw points model the two outcomes of a failed upload. Before storing, uploads and
  // stage stay untouched; after storing, the file is on the stage although the caller sees an
  // exception.
  void put(const std::filesystem::path& local_file, std::string_view stage_ref) override {
    calls.push_back({"PUT " + std::string(stage_ref), {}});
    if (put_failure && !put_fails_after_storing) std::rethrow_exception(put_failure);
    // The local copy has to outlive the PUT; tests check its removal later through upload_paths.
    EXPECT_TRUE(std::filesystem::exists(local_file));
    upload_paths.push_back(local_file.string());
    uploads.push_back(local_file.filename().string());
    stage.insert(local_file.filename().string());
    if (put_failure) std::rethrow_exception(put_failure);
  }
  void close() override {
    ++closes;
    // Thrown before closed is set, so a failed close leaves the session counted as open.
    if (fail_close) throw std::runtime_error("close failed");
    closed = true;
  }
  [[nodiscard]] int count(std::string_view prefix) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.statement.starts_with(prefix); }));
  }
};

// Stands in for the provider that the converter asks for sessions: create_session serves
// converters with their own config, active_session those without one.
struct FakeProvider : orva_clients::SnowflakeSessionProvider {
  std::shared_ptr<FakeSession> active;  // null: no active session
  std::vector<Json> configs;
  std::exception_ptr create_failure;
  std::string_view name() const noexcept override { return "fake"; }
  bool available() const override { return true; }
  std::unique_ptr<orva_clients::SnowflakeSession> create_session(const Json& config) override {
    // Recorded before a possible failure, so the list holds attempts as well as sessions made.
    configs.push_back(config);
    if (create_failure) std::rethrow_exception(create_failure);
    // The new session goes to the converter alone; a test that wants to inspect a session has to
    // pass one in or make it the active one.
    return std::make_unique<FakeSession>();
  }
  std::shared_ptr<orva_clients::SnowflakeSession> active_session() override {
    if (!active) throw orva_clients::SnowflakeNoActiveSessionError();
    return active;
  }
};

std::string snowflake_error_text(const std::exception& e) {
  return e.what();
}

// Member order matters: scope_ is built from provider_, so provider_ must be declared before it,
// and it is destroyed after it. wav_ is a tenth of a second of audio, 800 samples at 8000 Hz.
class Snowflake : public orva_test::AsyncTest {
 protected:
  // The body runs once the members exist. Provider and test share the same session object, so
  // changes made through session_ reach the converter.
  Snowflake() { provider_->active = session_; }
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  orva_clients::testing::ScopedSnowflakeProvider scope_{provider_};
  media_fixtures::Bytes wav_ = media_fixtures::make_wav(800, 8000);
};

TEST_F(Snowflake, LifecycleOwnAndBorrowedSessions) {
  // Built without parameters: no session until first use; outside Snowflake that use fails, and is retried.
  provider_->active = nullptr;
  ASRBasedSnowflakeAudioToText borrowed;
  EXPECT_FALSE(borrowed.has_session());
  // The second round shows that the first failure is not remembered: the converter looks for an
  // active session again on the next use.
  for (int i = 0; i < 2; ++i) {
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)run(borrowed.convert(wav_)); });
    EXPECT_NE(snowflake_error_text(e).find("run the converter inside Snowflake"), std::string::npos);
    EXPECT_EQ(e.debug_info["error_type"], "SnowflakeNoActiveSessionError");
  }
  provider_->active = session_;
  // The same converter now succeeds, as the active session is looked up at use and not at
  // construction.
  EXPECT_EQ(run(borrowed.convert(wav_)), (std::vector<AudioTranscript>{{"halo", 0.0, 12.5, {}}}));
  borrowed.close();  // a borrowed session is never closed
  EXPECT_FALSE(session_->closed);
  // Unlike a converter with its own session, one that borrows still accepts work after close().
  EXPECT_NO_THROW((void)run(borrowed.convert(wav_)));

  // Own session from parameters: made at once, closed by close(); a closed converter refuses work.
  {
    ASRBasedSnowflakeAudioToText own({.session_config = Json{{"connection_name", "prod"}, {"password", "pw"}}});
    EXPECT_EQ(provider_->configs.back(), (Json{{"connection_name", "prod"}, {"password", "pw"}}));
    EXPECT_TRUE(own.has_session());
    own.close();
    EXPECT_TRUE(own.closed());
    EXPECT_FALSE(own.has_session());
    // A second close() must do nothing and must not throw.
    own.close();
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)run(own.convert(wav_)); });
    EXPECT_EQ(snowflake_error_text(e),
              "ASRBasedSnowflakeAudioToText needs a valid session. This converter was closed; create a new "
              "converter.");
  }
  // A failing close leaves the converter open; the destructor closes what is left.
  auto reused = std::make_shared<FakeSession>();
  reused->fail_close = true;
  {
    ASRBasedSnowflakeAudioToText own(
        {.session_config = asr::SnowflakeSessionConfig::model_validate(Json::object(), reused)});
    // The exception reaches the caller, and the converter stays open so that the close can be
    // tried again.
    EXPECT_THROW(own.close(), std::runtime_error);
    EXPECT_FALSE(own.closed());
    // Cleared before the scope ends, so that the destructor's own close succeeds and sets closed,
    // which is checked right after the block.
    reused->fail_close = false;
  }
  EXPECT_TRUE(reused->closed);
  // The one config is that of the "prod" converter above; wrapping an open session did not ask the
  // provider for another.
  EXPECT_TRUE(provider_->configs.size() == 1);  // a given session is used as it is

  ASRBasedSnowflakeAudioToText a, b;
  EXPECT_TRUE(std::regex_match(a.stage_name, std::regex("orva_audio_stage_[0-9a-f]{8}")));
  // Both converters may borrow the same session, and CREATE OR REPLACE under a shared name would
  // drop the other's stage with its files.
  EXPECT_NE(a.stage_name, b.stage_name);
}

// The constructor itself must refuse these options, with a message that tells the user what to
// change and without leaking credentials.
TEST_F(Snowflake, ConstructionErrors) {
  struct Case {
    const char* name;
    asr::SnowflakeOptions options;
    std::exception_ptr create_failure;
    const char* expected;
  };
  // The first three rows run with a provider that would succeed, so their errors come from
  // checking the options: an account without a user is not enough, and a port must be a number.
  // The last two come from the provider: an operational error with 08001 is told as an unreachable
  // backend, a database error with 28000 as wrong credentials.
  const Case cases[] = {
      {"granularity",
       {.timestamp_granularity = "Word"},
       nullptr,
       "needs a valid timestamp_granularity. Use word, speaker, or None."},
      {"no bootstrap",
       {.session_config = Json{{"account", "acme"}}},
       nullptr,
       "needs a valid session_config. Pass connection_name, or both account and user with their credentials, or an "
       "open connection."},
      {"mistyped field",
       {.session_config = Json{{"connection_name", "c"}, {"port", "x"}}},
       nullptr,
       "Check the types of the session_config fields, for example port must be a number."},
      {"unreachable account",
       {.session_config = Json{{"connection_name", "c"}}},
       std::make_exception_ptr(orva_clients::SnowflakeOperationalError("no route", "08001", "host acme.example")),
       "The selected Snowflake backend is unavailable. Check the network connection and the Snowflake account "
       "identifier, then try again."},
      {"refused credentials",
       {.session_config = Json{{"account", "a"}, {"user", "u"}, {"password", "hunter2"}}},
       std::make_exception_ptr(orva_clients::SnowflakeDatabaseError("refused", "28000", "user u password hunter2")),
       "Check the Snowflake account, user and credentials in session_config."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, null included, so a failure does not carry over to the next case.
    provider_->create_failure = c.create_failure;
    try {
      ASRBasedSnowflakeAudioToText converter(c.options);
      ADD_FAILURE() << "built";
    } catch (const ex::MultimodalError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      // The password stands both in the config and in the driver's detail text, so message and
      // diagnostics are searched for it.
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
      EXPECT_EQ(e.debug_info.dump().find("hunter2"), std::string::npos);
      // An attached cause would carry the driver's exception, and its detail text, along with the
      // error.
      EXPECT_EQ(e.cause(), nullptr);
    }
  }
}

TEST_F(Snowflake, UploadsOncePerSessionTranscribesAndRemoves) {
  ASRBasedSnowflakeAudioToText converter({.timestamp_granularity = "speaker"});
  // The first segment has its end as text and a label; the second has no times and an empty label.
  // The expected values below show the rules: "1.5" becomes 1.5, missing times become 0.0, a label
  // becomes a "[SPEAKER_00] " prefix and an empty one adds nothing.
  session_->result = Json{{"segments",
                           {{{"start", 0.0}, {"end", "1.5"}, {"text", "Hello"}, {"speaker_label", "SPEAKER_00"}},
                            {{"text", "there"}, {"speaker_label", ""}}}}};
  const auto segments = run(converter.convert(wav_));
  EXPECT_EQ(segments, (std::vector<AudioTranscript>{{"[SPEAKER_00] Hello", 0.0, 1.5, {}}, {"there", 0.0, 0.0, {}}}));
  ASSERT_EQ(session_->uploads.size(), 1u);
  const std::string file = session_->uploads[0];
  EXPECT_TRUE(std::regex_match(file, std::regex("audio_[0-9a-f]{8}\\.wav")));
  // The copy lies in a folder of its own, and the whole folder must be gone, not just the file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(session_->upload_paths[0]).parent_path()));
  // The indexes 0 to 3 pin the order stage, PUT, query, REMOVE; an extra statement in between
  // would shift them.
  EXPECT_EQ(session_->calls[0].statement,
            "CREATE OR REPLACE TEMP STAGE " + converter.stage_name + " ENCRYPTION = (TYPE = 'SNOWFLAKE_SSE')");
  EXPECT_EQ(session_->calls[1].statement, "PUT @" + converter.stage_name);
  const auto& query = session_->calls[2];
  EXPECT_TRUE(query.statement.starts_with("SELECT AI_TRANSCRIBE(TO_FILE(?)"));
  // File path and granularity travel as bound parameters, not as part of the SQL text.
  EXPECT_EQ(query.params, (std::vector<SqlValue>{"@" + converter.stage_name + "/" + file, "speaker"}));
  EXPECT_EQ(session_->calls[3].statement, "REMOVE @" + converter.stage_name + "/" + file);
  EXPECT_TRUE(session_->stage.empty());

  (void)run(converter.convert(wav_));
  // The second conversion reuses the stage but uploads under a fresh random name, so the two files
  // cannot collide.
  EXPECT_EQ(session_->count("CREATE OR REPLACE TEMP STAGE"), 1);
  EXPECT_EQ(session_->count("PUT"), 2);
  EXPECT_NE(session_->uploads[0], session_->uploads[1]);

  // A different session gets the stage again.
  auto other = std::make_shared<FakeSession>();
  // A temporary stage exists only within the session that made it, so the converter has to track
  // which session it prepared, not merely that it did so once.
  converter._ensure_stage(other);
  EXPECT_EQ(other->count("CREATE OR REPLACE TEMP STAGE"), 1);
}

TEST_F(Snowflake, StagePathsAreTranscribedWhereTheyLie) {
  ASRBasedSnowflakeAudioToText converter;
  (void)run(converter.convert(std::string("  @mystage/audio.ogg ")));
  // The query is the sole call: audio already on a stage needs no stage creation or PUT, and the
  // user's file is not removed.
  ASSERT_EQ(session_->calls.size(), 1u);
  EXPECT_EQ(session_->calls[0].params, (std::vector<SqlValue>{"@mystage/audio.ogg"}));  // trimmed, bound
  // The path must not be pasted into the SQL, where its characters could change the statement.
  EXPECT_EQ(session_->calls[0].statement.find("mystage"), std::string::npos);
  // One character after the @ is enough to count as a stage path, while a bare @ is refused with
  // an example of a valid one.
  EXPECT_TRUE(ASRBasedSnowflakeAudioToText::_is_stage_path("@a"));
  const auto e =
      orva_test::expect_throw<ex::MediaInputInvalidError>([&] { (void)run(converter.convert(std::string("@"))); });
  EXPECT_NE(snowflake_error_text(e).find("a Snowflake stage path such as @my_stage/audio.wav"), std::string::npos);
}

TEST_F(Snowflake, FailuresKeepTheStageClean) {
  orva_core::testing::LogCapture logs;
  ASRBasedSnowflakeAudioToText converter;
  // The prefix matches the transcription query and leaves CREATE, PUT and REMOVE working.
  session_->fail_on = "SELECT";
  const auto query =
      orva_test::expect_throw<ex::MediaOperationFailedError>([&] { (void)run(converter.convert(wav_)); });
  EXPECT_NE(snowflake_error_text(query).find(asr::TRANSCRIBE_FAILED_REASON), std::string::npos);
  EXPECT_EQ(query.debug_info["error_type"], "SnowflakeDatabaseError");
  EXPECT_EQ(query.debug_info.dump().find("account xy"), std::string::npos);
  EXPECT_TRUE(session_->stage.empty());  // removed although the query failed

  // A failed clean-up must not cost the caller the transcript: the result is returned and the
  // failure is logged. The fake keeps the file on its stage here, which is why the loop below
  // clears the set.
  session_->fail_on = "REMOVE";
  EXPECT_EQ(run(converter.convert(wav_)).size(), 1u);
  EXPECT_TRUE(logs.contains("Could not remove the uploaded audio from the stage: SnowflakeDatabaseError"));

  // A PUT that fails: the caller hears the upload's failure. The file it named is removed only where the PUT may
  // have stored it (its time ran out under way); a refused PUT, or one on a connection that is gone, stored
  // nothing, and a REMOVE there would only warn of a removal that cannot be.
  session_->fail_on.clear();
  const struct {
    const char* name;
    const char* sqlstate;
    bool stores;  // the file reaches the stage before the failure
  } puts[] = {
      {"refused", "42000", false},
      {"the connection is gone", "08S01", false},
      {"timed out once the file was stored", "HYT00", true},
  };
  for (const auto& c : puts) {
    SCOPED_TRACE(c.name);
    logs.clear();
    session_->stage.clear();
    session_->put_failure =
        std::make_exception_ptr(orva_clients::SnowflakeDatabaseError("put failed", c.sqlstate, "denied"));
    session_->put_fails_after_storing = c.stores;
    // The call list grows over the whole test, so the number of REMOVEs is compared with the count
    // before this case.
    const int removals = session_->count("REMOVE");
    const auto upload =
        orva_test::expect_throw<ex::MediaOperationFailedError>([&] { (void)run(converter.convert(wav_)); });
    EXPECT_NE(snowflake_error_text(upload).find("the audio could not be uploaded to a Snowflake stage"),
              std::string::npos);
    EXPECT_EQ(upload.debug_info["size_bytes"], wav_.size());
    EXPECT_EQ(session_->count("REMOVE"), removals + (c.stores ? 1 : 0));
    if (c.stores) {
      // uploads.back() is the name that reached the stage; the clean-up must aim at exactly that
      // file.
      EXPECT_EQ(session_->calls.back().statement, "REMOVE @" + converter.stage_name + "/" + session_->uploads.back());
    }
    EXPECT_TRUE(session_->stage.empty());
    // In the cases without a stored file this shows that no pointless removal was tried and
    // reported.
    EXPECT_FALSE(logs.contains("Could not remove")) << logs.text();
  }
  session_->put_failure = nullptr;
  session_->put_fails_after_storing = false;

  // The local copy the upload sends cannot be made (TMPDIR names a regular file): said as it is.
  session_->fail_on.clear();
  {
    orva_test::TempDir dir;
    const auto not_a_folder = dir.write("tmp", "a file");
    // Declared after dir, so it is destroyed first and TMPDIR no longer names a path inside the
    // folder when that is deleted.
    orva_test::ScopedEnvVars env;
    env.set("TMPDIR", not_a_folder.string());
    const auto local =
        orva_test::expect_throw<ex::MediaOperationFailedError>([&] { (void)run(converter.convert(wav_)); });
    // "Not a directory" is the system's reason, passed on to the user together with the setting to
    // check.
    EXPECT_EQ(snowflake_error_text(local),
              "The audio transcription operation failed: the temporary folder (TMPDIR, else /tmp) is unusable: Not a "
              "directory. Check that TMPDIR (else /tmp) names a writable folder with free space, then try again.");
  }

  session_->stage.clear();
  // With clean-up turned off the uploaded file stays on the stage for the caller to use or remove.
  ASRBasedSnowflakeAudioToText keep({.auto_cleanup_stage_file = false});
  (void)run(keep.convert(wav_));
  EXPECT_EQ(session_->stage.size(), 1u);

  // Covers the whole test: neither the failed uploads nor the successful ones may leave a local
  // folder behind.
  EXPECT_EQ(orva_test::count_temp_entries("orva_snowflake_"), 0u);
}

// A REMOVE of uploaded audio that does not end (after the transcription, or after a PUT that timed out once the
// file was stored) is cancelled at the clean-up limit (5 s, a fifth of a second here) instead of running its
// minute: the caller gets its result or the upload's failure, and the removal left undone is a warning. The
// REMOVE is recorded before it waits, so a limit that passes before the statement starts ends it all the same.
TEST_F(Snowflake, ARemovalThatHangsHoldsTheCallerItsCleanupLimitAtMost) {
  // Shortens the limit for this test alone; with the usual limit the two cases would take about
  // ten seconds.
  const asr::testing::ScopedCleanupLimit cleanup_limit(std::chrono::milliseconds(200));
  const struct {
    const char* name;
    bool put_times_out;
    const char* warning;
  } cases[] = {
      {"after the transcription", false, "Could not remove the uploaded audio from the stage: TimeoutError"},
      {"after a PUT that timed out", true,
       "Could not remove the audio of a failed upload from the stage: TimeoutError"},
  };
  ASRBasedSnowflakeAudioToText converter;
  session_->remove_hangs = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the warning of the first cannot satisfy the check of the
    // second.
    orva_core::testing::LogCapture logs;
    session_->put_failure =
        c.put_times_out ? std::make_exception_ptr(orva_clients::SnowflakeDatabaseError("put failed", "HYT00", ""))
                        : nullptr;
    session_->put_fails_after_storing = c.put_times_out;
    const int stopped = session_->removals_stopped;
    if (c.put_times_out) {
      EXPECT_THROW((void)run(converter.convert(wav_)), ex::MediaOperationFailedError);
    } else {
      EXPECT_EQ(run(converter.convert(wav_)).size(), 1U);
    }
    // Exactly one more REMOVE ended by the stop. Had the sleep run its full minute, the counter
    // would not have moved.
    EXPECT_EQ(session_->removals_stopped, stopped + 1);
    EXPECT_TRUE(logs.contains(c.warning)) << logs.text();
    EXPECT_EQ(session_->calls.back().statement, "REMOVE @" + converter.stage_name + "/" + session_->uploads.back());
  }
}

TEST_F(Snowflake, UploadFormatAndSize) {
  using S = ASRBasedSnowflakeAudioToText;
  const auto flac = media_fixtures::make_audio(800, 8000, 1, SF_FORMAT_FLAC, SF_FORMAT_PCM_16);
  const auto aiff = media_fixtures::make_audio(800, 8000, 1, SF_FORMAT_AIFF, SF_FORMAT_PCM_16);
  // A hundred equal bytes match no audio signature, so in the cases that use them the format has
  // to come from the source's name.
  const auto noise = media_fixtures::to_bytes(std::string(100, '\x03'));
  EXPECT_EQ(S::_resolve_upload_format(flac, orva_multimodal::modality_converter::ConverterSource(std::string("x.mp3"))),
            "flac");  // content wins
  // The extension is read from a URL as well, whatever its case.
  EXPECT_EQ(S::_resolve_upload_format(
                noise, orva_multimodal::modality_converter::ConverterSource(std::string("https://h/a.FLAC"))),
            "flac");
  EXPECT_EQ(
      S::_resolve_upload_format(noise, orva_multimodal::modality_converter::ConverterSource(std::string("a.oga"))),
      "ogg");
  // Raw bytes carry no name to fall back on, so unrecognised content ends as a profiling error;
  // empty input ends the same way.
  EXPECT_THROW((void)S::_resolve_upload_format(noise, orva_multimodal::modality_converter::ConverterSource(noise)),
               ex::MediaProfilingError);
  EXPECT_THROW((void)S::_resolve_upload_format(
                   {}, orva_multimodal::modality_converter::ConverterSource(media_fixtures::Bytes{})),
               ex::MediaProfilingError);
  const std::pair<orva_multimodal::modality_converter::ConverterSource, const char*> refused[] = {
      {std::string("a.m4a"), "audio/mp4"}, {std::string("a.wave"), "audio/wav"}};
  for (const auto& c : refused) {
    const auto e = orva_test::expect_throw<ex::MediaInputUnsupportedError>(
        [&] { (void)S::_resolve_upload_format(noise, c.first); });
    EXPECT_NE(snowflake_error_text(e).find(c.second), std::string::npos);
    EXPECT_NE(snowflake_error_text(e).find("audio/flac, audio/mpeg, audio/ogg, audio/wav, audio/webm"),
              std::string::npos);
  }
  // Recognised content wins here too: AIFF is refused although the name claims an accepted format.
  EXPECT_THROW(
      (void)S::_resolve_upload_format(aiff, orva_multimodal::modality_converter::ConverterSource(std::string("a.wav"))),
      ex::MediaInputUnsupportedError);

  // The size bound, checked on a view of the right length (no 700 MiB buffer is made).
  const std::span<const std::uint8_t> at_limit(wav_.data(), asr::MAX_AUDIO_SIZE_BYTES);
  // The limit itself is still allowed; the first refused size is one byte more.
  EXPECT_NO_THROW(S::_validate_audio_bytes(at_limit));
  const auto e = orva_test::expect_throw<ex::MediaOperationFailedError>(
      [&] { S::_validate_audio_bytes(std::span<const std::uint8_t>(wav_.data(), asr::MAX_AUDIO_SIZE_BYTES + 1)); });
  // One byte over is shown rounded up as 700.1, since "700.0 MB, over the 700 MB limit" would read
  // as a contradiction.
  EXPECT_NE(snowflake_error_text(e).find("the audio is 700.1 MB, over the 700 MB limit of Snowflake AI_TRANSCRIBE"),
            std::string::npos);
}

TEST_F(Snowflake, QueryResults) {
  struct Case {
    const char* name;
    SqlValue raw;
    std::optional<std::vector<AudioTranscript>> expected;  // none: MediaResultOperationError
    // True where an exception from parsing or converting lies behind the failure; its type is then
    // reported as error_type. False where the answer was read but holds nothing usable.
    bool with_error = false;
  };
  // The answer may come as JSON text or as a JSON value. Segments are preferred, an empty list
  // falls back to the whole text, and a missing duration gives an end of 0. Times given as text
  // may have spaces around them, so " 1.5 " is 1.5, while "soon" is an error.
  const Case cases[] = {
      {"whole-file text", Json{{"text", "hi"}, {"audio_duration", 12.5}}, {{{"hi", 0, 12.5, {}}}}},
      {"json text", R"({"text": "hi"})", {{{"hi", 0, 0, {}}}}},
      {"empty segments fall back", Json{{"segments", Json::array()}, {"text", "all"}}, {{{"all", 0, 0, {}}}}},
      {"start as text", Json{{"segments", {{{"start", " 1.5 "}, {"end", 2}, {"text", "a"}}}}}, {{{"a", 1.5, 2, {}}}}},
      {"null", nullptr, std::nullopt},
      {"a list", "[1, 2]", std::nullopt},
      {"only the duration", Json{{"audio_duration", 3}}, std::nullopt},
      {"not json", "{oops", std::nullopt, true},
      {"start a word", Json{{"segments", {{{"start", "soon"}, {"text", "a"}}}}}, std::nullopt, true},
      {"segment not an object", Json{{"segments", {"a"}}}, std::nullopt, true},
  };
  ASRBasedSnowflakeAudioToText converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_->result = c.raw;
    if (c.expected) {
      // Called directly with a stage path, so the table tests how the answer is read, without an
      // upload around it.
      EXPECT_EQ(converter._transcribe_stage_file("@s/a.wav"), *c.expected);
      continue;
    }
    const auto e = orva_test::expect_throw<ex::MediaResultOperationError>(
        [&] { (void)converter._transcribe_stage_file("@s/a.wav"); });
    // Without an underlying exception, error_type names the result error itself, so the comparison
    // is false and matches with_error.
    EXPECT_EQ(e.debug_info["error_type"] != "MediaResultOperationError", c.with_error) << e.debug_info.dump();
  }
}

}  // namespace
