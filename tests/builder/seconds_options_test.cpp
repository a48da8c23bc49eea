// Every time limit a caller gives in seconds, through the way a host gives it (the builders' options where a
// builder takes it): NaN, 0, a negative number and infinity are refused when the thing is built, each as the
// configuration error of its own family naming the option; a good figure is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "orva_clients/openai.hpp"
#include "orva_clients/snowflake.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/em_invoker/em_invoker.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "support/google_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;

// A Snowflake that opens sessions which do nothing: enough to build the converter.
struct IdleSnowflake : orva_clients::SnowflakeSessionProvider {
  // Accepts every call and returns no rows, so nothing a converter does with its session can fail
  // or leave the process.
  struct Session : orva_clients::SnowflakeSession {
    std::vector<orva_clients::SqlRow> execute(std::string_view, const std::vector<orva_clients::SqlValue>&) override {
      return {};
    }
    void put(const std::filesystem::path&, std::string_view) override {}
    void close() override {}
  };
  // Counts the sessions opened. The test reads it at the end to prove that refused figures never
  // got as far as opening one.
  int sessions = 0;
  std::string_view name() const noexcept override { return "idle"; }
  bool available() const override { return true; }
  // Ignores the configuration it is given, so a bad login_timeout can only be refused by the code
  // that calls this.
  std::unique_ptr<orva_clients::SnowflakeSession> create_session(const Json&) override {
    ++sessions;
    return std::make_unique<Session>();
  }
  // Reports that no session is already active, which leaves create_session, and its counter, as
  // the only way to obtain one.
  std::shared_ptr<orva_clients::SnowflakeSession> active_session() override {
    throw orva_clients::SnowflakeNoActiveSessionError();
  }
};

// Leaves preset, model ID and strategy out, so the converter is built from the approach and its
// own options alone.
std::shared_ptr<orva_multimodal::modality_converter::BaseModalityConverter> transcriber(std::string approach,
                                                                                        Json options) {
  return orva_multimodal::builder::build_modality_converter("audio", "text", "transcript", std::move(approach),
                                                            std::nullopt, std::nullopt, std::nullopt,
                                                            Kwargs::from_json(options));
}

// Builds the transcriber of `approach` from `options` with the figure at `pointer`.
std::function<void(const Json&)> transcriber_with(std::string approach, Json options, std::string pointer) {
  // Captures by copy because the returned function outlives these parameters: the table stores it
  // and calls it later, once per figure.
  return [=](const Json& figure) {
    // Each call starts from a fresh copy, so one figure never carries over to the next.
    Json given = options;
    // The pointer can reach into nested options: "/session_config/login_timeout" adds the figure
    // beside connection_name and leaves that entry in place.
    given[Json::json_pointer(pointer)] = figure;
    (void)transcriber(approach, given);
  };
}

// An invoker factory's options with `timeout` in its retry setting.
Kwargs invoker_options(const char* model_id, const Json& timeout) {
  // The same nesting serves the language-model and the embedding factory; only the model ID
  // differs.
  return Kwargs{{"model_id", model_id}, {"credentials", "k"}, {"config", {{"retry_config", {{"timeout", timeout}}}}}};
}

// Runs `build`, which must throw exactly `Error` (one family's configuration error), and returns what the
// refusal says; an accepted figure fails its row and the table goes on.
template <class Error>
std::string refusal_said(const std::function<void()>& build, std::string (*said)(const Error&)) {
  // An exception of another family is not caught here. It leaves the function and ends the test
  // instead of counting as a refusal.
  try {
    build();
  } catch (const Error& e) {
    // Catching by reference also accepts derived classes, so the exact type is compared
    // separately.
    EXPECT_TRUE(typeid(e) == typeid(Error)) << orva_core::type_name(e) << ": " << e.what();
    return said(e);
  }
  // Records the failure without stopping, then returns an empty text, which also fails the
  // caller's search for the option's name.
  ADD_FAILURE() << "accepted";
  return {};
}
// Reads message() from the converter family's error, while the plain and client helpers below read
// what().
std::string converter_refusal(const std::function<void()>& build) {
  return refusal_said<orva_multimodal::exceptions::ComponentConfigError>(build, [](const auto& e) { return e.message(); });
}
// Turns the single validation error into its location and message, for example ["timeout"]
// followed by "Input should be" and the rest, so a row can check the field and the complaint in
// one search.
std::string record_refusal(const std::function<void()>& build) {
  return refusal_said<orva_core::ValidationError>(build, [](const orva_core::ValidationError& e) {
    EXPECT_EQ(e.error_count(), 1u) << e.what();
    // The count check above does not stop the function, so an empty error list has to be handled
    // before the first entry is read.
    return e.errors().empty() ? std::string() : e.errors()[0].loc.dump() + " " + e.errors()[0].msg;
  });
}
std::string plain_refusal(const std::function<void()>& build) {
  return refusal_said<orva_core::OptionValueError>(
      build, [](const orva_core::OptionValueError& e) { return std::string(e.what()); });
}
std::string client_refusal(const std::function<void()>& build) {
  return refusal_said<orva_clients::OpenAIError>(build,
                                            [](const orva_clients::OpenAIError& e) { return std::string(e.what()); });
}

// Feeds each row its bad figures and then a good one. A new option that takes seconds needs a row
// here with its builder, the helper for its error family and the words that name it.
TEST(SecondsOptions, EveryTimeLimitRefusesNaNZeroNegativeAndInfinity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Zero appears both as an integer and as a floating-point number because JSON keeps the two as
  // different number types, and a check could handle only one of them.
  const std::vector<Json> any_figure{Json(nan), Json(-1), Json(0), Json(0.0), Json(inf), Json(-inf)};
  // For limits held as whole numbers: NaN and infinity have no integer form, so only zero and
  // negative figures apply.
  const std::vector<Json> whole_figure{Json(0), Json(-1), Json(-300)};

  orva_test::TempDir dir;
  const orva_test::GoogleTestServer google;
  // The Speech-to-Text row needs a credentials file that exists, so that its refusal is about the
  // timeout and not the key. The directory must outlive the table's builds.
  const std::string key_file = google.write_key_file(dir.path()).string();
  // The test keeps its own pointer to the provider so that it can read the session counter after
  // the loop.
  const auto snowflake = std::make_shared<IdleSnowflake>();
  // Must be in place before any row is built, since the Snowflake row opens its session through
  // this provider.
  const orva_clients::testing::ScopedSnowflakeProvider provider(snowflake);

  // One option under test: how to build with a figure, how to read the refusal, the text expected
  // in it, the figures to refuse and one to accept.
  struct Row {
    std::string name;
    std::function<void(const Json&)> build;
    std::function<std::string(const std::function<void()>&)> refusal;
    std::string names;  // what the refusal says, naming the option
    std::vector<Json> bad;
    // The rows leave this out and so share 30. That means seconds everywhere except the
    // OpenAIClient row, whose builder reads the figure as milliseconds.
    Json good = 30;
  };
  // Shared ending of the messages from the typed retry setting and the OpenAI client, which word
  // the rule alike.
  const std::string rule = "must be a finite number of seconds greater than 0.";
  const std::vector<Row> rows{
      {"Qwen3-ASR timeout",
       transcriber_with("qwen", {{"api_key", "k"}, {"base_url", "http://127.0.0.1:9/v1"}}, "/timeout"),
       converter_refusal,
       "ASRBasedQwenAudioToText needs a valid timeout. Pass a finite number of seconds greater than 0, for example "
       "120.",
       any_figure},
      {"Speech-to-Text timeout (whole seconds)",
       transcriber_with("google_cloud", {{"credentials_json", key_file}, {"bucket_name", "b"}}, "/timeout"),
       converter_refusal, "ASRBasedGoogleCloudAudioToText needs a valid timeout.", whole_figure},
      {"Prosa max_wait_time", transcriber_with("prosa", {{"api_key", "k"}}, "/max_wait_time"), converter_refusal,
       "ASRBasedProsaAudioToText needs a valid max_wait_time.", any_figure},
      {"YouTube transcript timeout", transcriber_with("transcript_fetch", Json::object(), "/timeout"),
       converter_refusal, "FetchBasedYouTubeAudioToText needs a valid timeout.", any_figure},
      {"Gemini transcriber timeout", transcriber_with("lm_based", {{"api_key", "k"}}, "/timeout"), converter_refusal,
       "LMBasedGeminiAudioToText needs a valid timeout.", any_figure},
      {"Snowflake login_timeout",
       transcriber_with("snowflake", {{"session_config", {{"connection_name", "c"}}}}, "/session_config/login_timeout"),
       converter_refusal,
       "ASRBasedSnowflakeAudioToText needs a valid session_config. Set its login_timeout to a finite number of "
       "seconds greater than 0, or leave it out.",
       any_figure},
      {"RetryConfig timeout",
       [](const Json& v) {
         (void)orva_core::RetryConfig::model_validate({{"timeout", v}});
       },
       record_refusal, R"(["timeout"] Input should be)", any_figure},
      {"language-model invoker retry_config timeout (options)",
       [](const Json& v) { (void)orva_inference::build_lm_invoker(invoker_options("google/gemini-2.5-flash", v)); },
       record_refusal, R"(["timeout"] Input should be)", any_figure},
      {"language-model invoker retry_config timeout (typed)",
       [](const Json& v) {
         (void)orva_inference::build_lm_invoker("google/gemini-2.5-flash", "k",
                                                {.retry_config = {.timeout = v.get<double>()}});
       },
       plain_refusal, "The retry time-out " + rule, any_figure},
      {"embedding invoker retry_config timeout",
       [](const Json& v) { (void)orva_inference::build_em_invoker(invoker_options("twelvelabs/marengo3.0", v)); },
       record_refusal, R"(["timeout"] Input should be)", any_figure},
      {"OpenAIClient timeout (milliseconds)",
       [](const Json& v) {
         (void)orva_clients::OpenAIClient({.api_key = "k",
                                           .base_url = "http://127.0.0.1:9/v1",
                                           .timeout = std::chrono::milliseconds(v.get<long long>())});
       },
       client_refusal, "The timeout client option " + rule, whole_figure},
  };
  for (const Row& row : rows) {
    for (const Json& value : row.bad) {
      // Uses py_repr for the label because JSON has no spelling for NaN or infinity, and a failure
      // has to show which figure caused it.
      SCOPED_TRACE(row.name + " = " + orva_core::py_repr(value));
      const std::string said = row.refusal([&] { row.build(value); });
      // A search, not an equality check, because many rows give only the opening of the message.
      EXPECT_NE(said.find(row.names), std::string::npos) << said;
    }
    SCOPED_TRACE(row.name + " = " + row.good.dump());
    // Without this, a builder that refused everything, or failed for an unrelated reason, could
    // pass the loop above.
    EXPECT_NO_THROW(row.build(row.good));
  }
  // The Snowflake row makes seven builds, six with bad figures and one with 30. A count above 1
  // would mean a session was opened before its login_timeout was checked.
  EXPECT_EQ(snowflake->sessions, 1);  // only the good figure opened a session
}

}  // namespace
