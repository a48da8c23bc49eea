/*
 * Checks how connection settings for a Snowflake session are validated, turned into the mapping
 * used to open a session, and masked for display. Json goes in through model_validate, which
 * either throws a validation error or returns a config; that config then gives the plain mapping,
 * the loggable one and the printed form. The last test covers the helper that accepts null, a
 * mapping or a finished config. No connection is made.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "orva_core/validation.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/snowflake_audio_to_text.hpp"
#include "support/expect_throw.hpp"

namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
using asr::SnowflakeSessionConfig;
using orva_core::Json;

namespace {

// Does no work and returns no rows; the test needs just an object that can be held as an already
// open session.
struct NullSession : orva_clients::SnowflakeSession {
  std::vector<orva_clients::SqlRow> execute(std::string_view, const std::vector<orva_clients::SqlValue>&) override {
    return {};
  }
  void put(const std::filesystem::path&, std::string_view) override {}
  void close() override {}
};

TEST(SnowflakeSessionConfig, AcceptsEachWayToConnectAndRefusesTheRest) {
  struct Case {
    const char* name;
    Json data;
    bool valid;
  };
  // A non-empty connection name is enough, and so is an account together with a user, even without
  // a password. An account alone is not, and an empty name counts as none.
  const Case cases[] = {
      {"connection name", {{"connection_name", "my_conn"}}, true},
      {"account and user without credential", {{"account", "acme"}, {"user", "ana"}}, true},
      {"account alone", {{"account", "acme"}}, false},
      {"empty mapping", Json::object(), false},
      {"empty connection name", {{"connection_name", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.valid) {
      EXPECT_NO_THROW((void)SnowflakeSessionConfig::model_validate(c.data));
      continue;
    }
    const auto e = orva_test::expect_throw<orva_core::ValidationError>(
        [&] { (void)SnowflakeSessionConfig::model_validate(c.data); });
    // Must be an assertion, as the lines after it index the first error.
    ASSERT_EQ(e.error_count(), 1u);
    EXPECT_EQ(e.errors()[0].type, "value_error");
    // The location is empty because the rule concerns several fields together, so no single one
    // can be blamed.
    EXPECT_TRUE(e.errors()[0].loc.empty());
    EXPECT_NE(std::string(e.what()).find("must specify either 'connection_name'"), std::string::npos);
  }
  // An open session alone is a way to connect; it is masked and never part of the session mapping.
  const auto with_session = SnowflakeSessionConfig::model_validate(Json::object(), std::make_shared<NullSession>());
  // The same empty mapping was refused in the table above; here the session makes it valid.
  EXPECT_EQ(with_session.to_session_config(), Json::object());
  EXPECT_EQ(with_session.to_loggable_dict(), (Json{{"connection", "REDACTED"}}));
}

TEST(SnowflakeSessionConfig, FieldTypeErrorsNameTheFieldAndHideTheValue) {
  // Without a way to connect too, only the field error is reported.
  for (const Json& data : {Json{{"connection_name", "c"}, {"port", "secret-port"}}, Json{{"port", "secret-port"}}}) {
    // The second input breaks two rules, a port of the wrong type and no way to connect. The field
    // check comes first and its failure hides the other, so the count stays at 1.
    const auto e = orva_test::expect_throw<orva_core::ValidationError>(
        [&] { (void)SnowflakeSessionConfig::model_validate(data); });
    ASSERT_EQ(e.error_count(), 1u);
    EXPECT_EQ(e.errors()[0].loc, Json::array({"port"}));
    // The rejected value is withheld from the error record as well as from the message, because a
    // misplaced secret could end up in any field.
    EXPECT_TRUE(e.errors()[0].input.is_null());
    EXPECT_EQ(std::string(e.what()).find("secret-port"), std::string::npos);
  }
  // An array is no mapping at all. Its error type differs from that of the connection rule, so
  // callers can tell the two apart.
  const auto e = orva_test::expect_throw<orva_core::ValidationError>(
      [] { (void)SnowflakeSessionConfig::model_validate(Json::array({1})); });
  EXPECT_NE(e.errors()[0].type, "value_error");
}

TEST(SnowflakeSessionConfig, SessionMappingAndItsMaskedForms) {
  // Mixes known fields, a null and two unknown keys, in an order unlike that of the output.
  const auto config = SnowflakeSessionConfig::model_validate({{"schema_", "raw"},
                                                              {"connection_name", "my_conn"},
                                                              {"password", "hunter2"},
                                                              {"token", "tok"},
                                                              {"private_key", "pem"},
                                                              {"private_key_file", "/k.p8"},
                                                              {"private_key_file_pwd", "pp"},
                                                              {"port", 443},
                                                              {"warehouse", nullptr},
                                                              {"login_timeout", 30},
                                                              {"Application", "app"},
                                                              {"custom_secret", "x"}});
  // Twelve keys go in and eleven come out: the null warehouse is dropped, "schema_" is written as
  // "schema", and the unknown keys are kept at the end. Comparing the dumped text checks the
  // written order along with the values.
  EXPECT_EQ(config.to_session_config().dump(), Json({{"connection_name", "my_conn"},
                                                     {"password", "hunter2"},
                                                     {"schema", "raw"},
                                                     {"private_key", "pem"},
                                                     {"private_key_file", "/k.p8"},
                                                     {"private_key_file_pwd", "pp"},
                                                     {"token", "tok"},
                                                     {"port", 443},
                                                     {"login_timeout", 30},
                                                     {"Application", "app"},
                                                     {"custom_secret", "x"}})
                                                   .dump());
  // Masking replaces values but keeps the keys, so a log still shows which settings were given.
  // The path of the key file is masked like the key itself, and the unknown "custom_secret" is
  // masked while the unknown "Application" stays readable.
  const Json shown = config.to_loggable_dict();
  EXPECT_EQ(shown.dump(), Json({{"connection_name", "my_conn"},
                                {"password", "REDACTED"},
                                {"schema", "raw"},
                                {"private_key", "REDACTED"},
                                {"private_key_file", "REDACTED"},
                                {"private_key_file_pwd", "REDACTED"},
                                {"token", "REDACTED"},
                                {"port", 443},
                                {"login_timeout", 30},
                                {"Application", "app"},
                                {"custom_secret", "REDACTED"}})
                              .dump());
  // The stream operator must go through the masked form, or printing a config would reveal its
  // secrets.
  std::ostringstream printed;
  printed << config;
  EXPECT_EQ(printed.str(), config.repr());
  // The quotes around the short values matter: a bare tok would also match the key "token", and a
  // bare pp would match inside "Application".
  for (const char* secret : {"hunter2", "'tok'", "'pem'", "k.p8", "'pp'"}) {
    EXPECT_EQ(printed.str().find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(SnowflakeSessionConfig::model_validate({{"connection_name", "my_conn"}, {"password", "p"}}).repr(),
            "SnowflakeSessionConfig({'connection_name': 'my_conn', 'password': 'REDACTED'})");
  // "schema" wins over "schema_" and is always written as "schema".
  EXPECT_EQ(
      *SnowflakeSessionConfig::model_validate({{"account", "a"}, {"user", "u"}, {"schema", "s1"}, {"schema_", "s2"}})
           .schema_,
      "s1");
}

// Null means that no config was given and yields an empty optional, whereas an empty mapping is a
// config that was given, so it is validated and refused.
TEST(SnowflakeSessionConfig, NormalisingTheConverterArgument) {
  EXPECT_FALSE(asr::_normalize_session_config(Json(nullptr)).has_value());
  EXPECT_EQ(asr::_normalize_session_config(Json{{"connection_name", "c"}})->connection_name, "c");
  // A config that was already validated is accepted as well and keeps its connection name.
  auto record = SnowflakeSessionConfig::model_validate({{"connection_name", "c"}});
  EXPECT_EQ(asr::_normalize_session_config(std::optional(record))->connection_name, "c");
  EXPECT_THROW((void)asr::_normalize_session_config(Json::object()), orva_core::ValidationError);
}

}  // namespace
