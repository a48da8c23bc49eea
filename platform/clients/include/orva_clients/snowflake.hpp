// orva_clients/snowflake.hpp: Snowflake sessions (statements with bound parameters, stage uploads) made by
// a provider from a registry a host can add to; the built-in provider speaks ODBC (unixODBC) to the
// vendor's driver.
//   auto provider = orva_clients::snowflake_provider();           // nullptr: no backend available
//   auto session = provider->create_session({{"connection_name", "analytics"}});
//   session->put("/tmp/x/audio_1a2b3c4d.wav", "@my_stage");
//   auto rows = session->execute("SELECT AI_TRANSCRIBE(TO_FILE(?))", {"@my_stage/audio_1a2b3c4d.wav"});
// Failures of the database are SnowflakeDatabaseError; those that mean the account or the network could
// not be reached (SQLSTATE class 08, and login time-outs) are its kind SnowflakeOperationalError.
// Messages carry the SQLSTATE only: the driver's words, which may echo hosts or accounts, stay in
// server_message() and are never logged here.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orva_clients/errors.hpp"
#include "orva_core/json.hpp"

namespace orva_clients {

// A value bound to a "?" parameter or read from a result column: null, a boolean, a number or text.
using SqlValue = orva_core::Json;
using SqlRow = std::vector<SqlValue>;

// A statement, upload, connection or query the database refused or could not run.
class SnowflakeDatabaseError : public orva_core::ConcreteError<SnowflakeDatabaseError, NamedError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "SnowflakeDatabaseError";
  SnowflakeDatabaseError(const std::string& what, std::string sqlstate, std::string server_message = {});
  // Five characters ("42S02"); empty when the driver reported none.
  [[nodiscard]] const std::string& sqlstate() const noexcept { return sqlstate_; }
  [[nodiscard]] const std::string& server_message() const noexcept { return server_message_; }

 private:
  std::string sqlstate_;
  std::string server_message_;
};

// The account or the network could not be reached, or the connection is gone (SQLSTATE class 08,
// HYT00/HYT01 time-outs).
ORVA_CONCRETE_ERROR(SnowflakeOperationalError, SnowflakeDatabaseError)

// There is no session the surrounding environment has open (always so outside Snowflake itself).
class SnowflakeNoActiveSessionError : public orva_core::ConcreteError<SnowflakeNoActiveSessionError, NamedError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "SnowflakeNoActiveSessionError";
  SnowflakeNoActiveSessionError();
};

// Throws SnowflakeOperationalError for SQLSTATE class 08 and HYT00/HYT01, else SnowflakeDatabaseError.
[[noreturn]] void raise_snowflake_error(const std::string& what, std::string sqlstate, std::string server_message);

// An open session. One caller at a time; every call blocks.
class SnowflakeSession {
 public:
  virtual ~SnowflakeSession() = default;
  // Runs one statement with its "?" parameters bound in order, and collects every row it returns.
  virtual std::vector<SqlRow> execute(std::string_view statement, const std::vector<SqlValue>& params = {}) = 0;
  // Uploads a local file to a stage ("@name" or "@name/path") uncompressed; the stage then holds it under
  // its own file name. Throws std::invalid_argument for a path or stage it cannot name safely.
  virtual void put(const std::filesystem::path& local_file, std::string_view stage) = 0;
  // Releases the session; later calls throw SnowflakeOperationalError. Idempotent.
  virtual void close() = 0;
};

// Makes sessions. A host registers its own (a driver of its choice, an in-process fake in tests).
class SnowflakeSessionProvider {
 public:
  virtual ~SnowflakeSessionProvider() = default;
  [[nodiscard]] virtual std::string_view name() const noexcept = 0;
  // Whether sessions can be made here (the driver is installed, ...).
  [[nodiscard]] virtual bool available() const = 0;
  // A new session from connection parameters (the keys of the Snowflake connector: "connection_name",
  // "account", "user", "password", "role", "warehouse", "database", "schema", "authenticator", "token",
  // "private_key_file", "private_key_file_pwd", "host", "port", "protocol", and others passed through).
  [[nodiscard]] virtual std::unique_ptr<SnowflakeSession> create_session(const orva_core::Json& config) = 0;
  // The session the surrounding environment has open; SnowflakeNoActiveSessionError when there is none.
  [[nodiscard]] virtual std::shared_ptr<SnowflakeSession> active_session() = 0;
};

// Adds a provider; the most recently added available one is used. The built-in ODBC provider is first.
void register_snowflake_provider(std::shared_ptr<SnowflakeSessionProvider> provider);
void unregister_snowflake_provider(const std::shared_ptr<SnowflakeSessionProvider>& provider);
// The provider in use: the most recently registered one that is available; nullptr when none is.
[[nodiscard]] std::shared_ptr<SnowflakeSessionProvider> snowflake_provider();

// How long a login may take when the connection parameters name no "login_timeout".
inline constexpr std::chrono::seconds DEFAULT_SNOWFLAKE_LOGIN_TIMEOUT{60};

// An ODBC connection as a session (unixODBC driver manager). The built-in provider connects it to the
// Snowflake driver; it works with any ODBC driver for plain statements. Run in a job that asyncify runs, a
// cancel of the job's caller cancels the statement under way (SQLCancel, from another thread) and the call
// ends with the cancellation (orva_core/cancellation.hpp); connecting is bounded by its login time-out only.
class OdbcSession : public SnowflakeSession {
 public:
  // Connects with an ODBC connection string ("DSN=name;..." or "Driver=...;..."). Throws
  // SnowflakeOperationalError or SnowflakeDatabaseError; the string (credentials) reaches no message.
  static std::unique_ptr<OdbcSession> connect(const std::string& connection_string,
                                              std::chrono::seconds login_timeout = DEFAULT_SNOWFLAKE_LOGIN_TIMEOUT);
  ~OdbcSession() override;
  OdbcSession(const OdbcSession&) = delete;
  OdbcSession& operator=(const OdbcSession&) = delete;

  std::vector<SqlRow> execute(std::string_view statement, const std::vector<SqlValue>& params = {}) override;
  void put(const std::filesystem::path& local_file, std::string_view stage) override;
  void close() override;

 private:
  struct Handles;
  explicit OdbcSession(std::unique_ptr<Handles> handles);
  std::mutex mutex_;
  std::unique_ptr<Handles> handles_;
};

// The PUT statement put() runs: "PUT 'file://<path>' @stage AUTO_COMPRESS=FALSE OVERWRITE=TRUE".
// Throws std::invalid_argument for a relative path, a path with a quote, backslash or control character,
// or a stage reference that is not "@" followed by a name without blanks, quotes or ";".
std::string snowflake_put_statement(const std::filesystem::path& local_file, std::string_view stage);

// The ODBC connection string of Snowflake connection parameters: "DSN=<connection_name>" for a named
// connection, else the Snowflake driver with the account's host; every value is braced.
std::string snowflake_odbc_connection_string(const orva_core::Json& config);

// The login time-out of Snowflake connection parameters: "login_timeout" seconds rounded up, held to
// 1..3600 s (a figure too large to count is 3600 s, never a wrapped one); DEFAULT_SNOWFLAKE_LOGIN_TIMEOUT
// when it is not a number.
[[nodiscard]] std::chrono::seconds snowflake_login_timeout(const orva_core::Json& config);

// The built-in provider: ODBC to the Snowflake driver; available when unixODBC lists that driver.
class OdbcSnowflakeProvider : public SnowflakeSessionProvider {
 public:
  [[nodiscard]] std::string_view name() const noexcept override { return "odbc"; }
  [[nodiscard]] bool available() const override;
  [[nodiscard]] std::unique_ptr<SnowflakeSession> create_session(const orva_core::Json& config) override;
  [[nodiscard]] std::shared_ptr<SnowflakeSession> active_session() override;
};

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// Registers a provider while alive (tests of code that makes sessions).
class ScopedSnowflakeProvider {
 public:
  explicit ScopedSnowflakeProvider(std::shared_ptr<SnowflakeSessionProvider> provider);
  ~ScopedSnowflakeProvider();
  ScopedSnowflakeProvider(const ScopedSnowflakeProvider&) = delete;
  ScopedSnowflakeProvider& operator=(const ScopedSnowflakeProvider&) = delete;

 private:
  std::shared_ptr<SnowflakeSessionProvider> provider_;
};

}  // namespace testing

}  // namespace orva_clients
