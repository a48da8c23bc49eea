// SnowflakeSessionConfig: the session parameters of the Snowflake converter.
#include <utility>

#include "orva_core/record.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/snowflake_audio_to_text.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

namespace {

using orva_core::Json;

// The declared text fields in declaration order, with their connector names.
struct TextField {
  // The same key serves for reading in model_validate and for writing in to_session_config, and
  // the member pointer lets one loop handle the whole table.
  std::string_view key;
  std::optional<std::string> SnowflakeSessionConfig::*member;
};
// port, protocol and connection are absent because model_validate and to_session_config handle
// them by hand. The "schema" key maps to the member schema_.
constexpr TextField kTextFields[] = {
    {"connection_name", &SnowflakeSessionConfig::connection_name},
    {"account", &SnowflakeSessionConfig::account},
    {"user", &SnowflakeSessionConfig::user},
    {"password", &SnowflakeSessionConfig::password},
    {"role", &SnowflakeSessionConfig::role},
    {"warehouse", &SnowflakeSessionConfig::warehouse},
    {"database", &SnowflakeSessionConfig::database},
    {"schema", &SnowflakeSessionConfig::schema_},
    {"authenticator", &SnowflakeSessionConfig::authenticator},
    {"private_key", &SnowflakeSessionConfig::private_key},
    {"private_key_file", &SnowflakeSessionConfig::private_key_file},
    {"private_key_file_pwd", &SnowflakeSessionConfig::private_key_file_pwd},
    {"token", &SnowflakeSessionConfig::token},
    {"host", &SnowflakeSessionConfig::host},
};
// Keys that model_validate must not copy into extra, including both spellings of schema. A new
// field has to be listed here too; otherwise its value would land in its member and in extra, and
// to_session_config would write the extra copy last.
constexpr std::string_view kDeclaredKeys[] = {"connection_name",
                                              "connection",
                                              "account",
                                              "user",
                                              "password",
                                              "role",
                                              "warehouse",
                                              "database",
                                              "schema",
                                              "schema_",
                                              "authenticator",
                                              "private_key",
                                              "private_key_file",
                                              "private_key_file_pwd",
                                              "token",
                                              "host",
                                              "port",
                                              "protocol"};

// An empty string counts as missing here, so account "" with user "bob" does not satisfy
// validate_connection_params.
bool non_empty(const std::optional<std::string>& v) {
  return v.has_value() && !v->empty();
}

// The record's issues without the values that failed (a mistyped password is never echoed).
[[noreturn]] void throw_hiding_input(const orva_core::ValidationError& e) {
  // Works on a copy of the issues, since the caught error is const; the title is carried over
  // unchanged.
  std::vector<orva_core::ValidationIssue> issues = e.errors();
  for (auto& issue : issues) issue.input = nullptr;
  throw orva_core::ValidationError(e.title(), std::move(issues));
}

}  // namespace

// Reads the fields, keeps undeclared keys in extra, and takes a live session only through the
// connection argument, never from data.
SnowflakeSessionConfig SnowflakeSessionConfig::model_validate(
    const Json& data, std::shared_ptr<orva_clients::SnowflakeSession> connection) {
  SnowflakeSessionConfig c;
  try {
    orva_core::RecordReader r(std::string(kClassName), data);
    for (const auto& f : kTextFields) {
      if (f.key == "schema") {
        // Population by name or alias; the alias wins when both are given.
        auto by_name = r.get<std::optional<std::string>>("schema_", std::nullopt);
        auto by_alias = r.get<std::optional<std::string>>("schema", std::nullopt);
        // The choice is made on presence, not content: schema_ "A" with schema "B" gives "B", and
        // an empty string under schema still wins over "A".
        c.schema_ = by_alias ? by_alias : by_name;
        continue;
      }
      c.*f.member = r.get<std::optional<std::string>>(f.key, std::nullopt);
    }
    c.port = r.get<std::optional<long long>>("port", std::nullopt);
    c.protocol = r.get<std::optional<std::string>>("protocol", std::nullopt);
    // A null connection in the data is accepted as not given; any other value is recorded as an
    // issue.
    if (const Json* given = r.field("connection"); given != nullptr && !given->is_null()) {
      r.add("connection", {"is_instance_of", "Input should be an open Snowflake session", nullptr}, nullptr);
    }
    if (r.is_mapping()) {
      for (const auto& [key, value] : data.items()) {
        bool declared = false;
        for (auto name : kDeclaredKeys) declared = declared || name == key;
        // An unknown key such as "login_timeout" is kept with its JSON value as it came, so that
        // to_session_config can pass it on.
        if (!declared) c.extra[key] = value;
      }
    }
    r.finish();
  } catch (const orva_core::ValidationError& e) {
    throw_hiding_input(e);
  }
  // The session has to be stored before the check below, which accepts a session alone as
  // sufficient.
  c.connection = std::move(connection);
  c.validate_connection_params();
  return c;
}

// Any one of three is enough: a connection name, an account together with a user, or a session. An
// account without a user fails unless one of the other two is present. The issue built here
// carries no input value.
const SnowflakeSessionConfig& SnowflakeSessionConfig::validate_connection_params() const {
  if (non_empty(connection_name)) return *this;
  if (non_empty(account) && non_empty(user)) return *this;
  if (connection != nullptr) return *this;
  orva_core::ValidationIssue issue;
  issue.type = "value_error";
  issue.msg = "Value error, " + std::string(kMissingBootstrap);
  issue.ctx = Json{{"error", kMissingBootstrap}};
  throw orva_core::ValidationError(std::string(kClassName), {std::move(issue)});
}

// Unset fields are left out rather than written as null. The session object is not part of the
// result.
Json SnowflakeSessionConfig::to_session_config() const {
  Json out = Json::object();
  for (const auto& f : kTextFields) {
    const auto& value = this->*f.member;
    // Tests only for presence, so an empty string is written out even though non_empty treats it
    // as missing.
    if (value) out[std::string(f.key)] = *value;
  }
  if (port) out["port"] = *port;
  if (protocol) out["protocol"] = *protocol;
  // Extras go in last and would overwrite an equal key; kDeclaredKeys keeps model_validate from
  // putting declared names there.
  for (const auto& [key, value] : extra.items()) {
    if (!value.is_null()) out[key] = value;
  }
  return out;
}

// The session is shown as a fixed placeholder, added before the redaction step so that both go
// through the same key list.
Json SnowflakeSessionConfig::to_loggable_dict() const {
  Json shown = to_session_config();
  if (connection != nullptr) shown["connection"] = "<session>";
  return utils::redact_sensitive_data(std::move(shown), utils::SNOWFLAKE_SESSION_SAFE_KEYS);
}

// Built on to_loggable_dict, not to_session_config, so the stream operator below prints the
// redacted form as well.
std::string SnowflakeSessionConfig::repr() const {
  return std::string(kClassName) + "(" + orva_core::py_repr(to_loggable_dict()) + ")";
}

std::ostream& operator<<(std::ostream& out, const SnowflakeSessionConfig& config) {
  return out << config.repr();
}

// A config that is already built passes through as it is, without a second validation.
std::optional<SnowflakeSessionConfig> _normalize_session_config(std::optional<SnowflakeSessionConfig> session_config) {
  return session_config;
}

// Only JSON null means no config. An empty object is still validated and throws, because no
// session is handed over here and it names no connection.
std::optional<SnowflakeSessionConfig> _normalize_session_config(const Json& session_config) {
  if (session_config.is_null()) return std::nullopt;
  return SnowflakeSessionConfig::model_validate(session_config);
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
