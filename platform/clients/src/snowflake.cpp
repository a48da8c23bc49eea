/*
 * Runs SQL on Snowflake through ODBC and chooses which session provider serves the process.
 * OdbcSnowflakeProvider turns a JSON config into a connection string, from which
 * OdbcSession::connect opens one connection; execute then prepares, binds and runs a statement and
 * reads its rows, and put is an execute of a checked PUT text. A session runs one statement at a
 * time under its mutex and refuses more after close. Failures that the driver explains go through
 * raise_from to raise_snowflake_error, which picks the exception from the SQLSTATE. The provider
 * list is process-wide, has a mutex of its own and is searched from its newest entry.
 */
#include "orva_clients/snowflake.hpp"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>

#include "orva_core/cancellation.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/odbc.hpp"
#include "orva_core/parse_json.hpp"
#include "strings.hpp"

namespace orva_clients {

namespace {

// The words of the driver are bounded: they stay in server_message() for a host's own diagnostics.
constexpr std::size_t kMaxServerMessage = 4096;
constexpr std::string_view kSnowflakeDriver = "SnowflakeDSIIDriver";

using EnvHandle = orva_core::OdbcEnvPtr;
using DbcHandle = orva_core::OdbcDbcPtr;
using StmtHandle = orva_core::OdbcStmtPtr;

// A warning (SQL_SUCCESS_WITH_INFO) counts as success. SQL_NO_DATA does not, so a caller that may
// meet it, such as column_value or the fetch loop, tests for it first.
bool ok(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The first diagnostic record of a handle: SQLSTATE and the driver's text.
std::pair<std::string, std::string> diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1024] = {0};
  SQLSMALLINT len = 0;
  // A null handle, or one without a record, gives two empty strings, so a failure the driver
  // leaves unexplained can still be raised.
  if (handle == nullptr || !ok(SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &len))) return {};
  std::string message(reinterpret_cast<const char*>(text),
                      std::min<std::size_t>(std::strlen(reinterpret_cast<const char*>(text)), kMaxServerMessage));
  return {reinterpret_cast<const char*>(state), std::move(message)};
}

// The handle must still be allocated, as its diagnostics are read here; callers hold it in an
// owning pointer that frees it only when the exception unwinds. The driver's own text travels as
// server_message and stays out of the message.
[[noreturn]] void raise_from(const std::string& what, SQLSMALLINT type, SQLHANDLE handle) {
  auto [state, message] = diagnostics(type, handle);
  raise_snowflake_error(what + (state.empty() ? std::string(".") : " (SQLSTATE " + state + ")."), std::move(state),
                        std::move(message));
}

// ODBC wants the version set before a connection is allocated or the drivers are listed, so
// connect and available both start here.
EnvHandle make_env() {
  SQLHENV env = SQL_NULL_HENV;
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    // Thrown directly, since there is no handle yet to read diagnostics from. By the rule of
    // raise_snowflake_error, HY001 would give a SnowflakeDatabaseError instead.
    throw SnowflakeOperationalError("The ODBC driver manager cannot be initialised.", "HY001");
  }
  EnvHandle owned(env);
  if (!ok(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    raise_from("The ODBC driver manager refused ODBC 3", SQL_HANDLE_ENV, env);
  }
  return owned;
}

// A value braced for a connection string: "{" + value with "}" doubled + "}".
std::string braced(std::string_view value) {
  // For example a}b becomes {a}}b}. Inside the braces a semicolon or an equals sign is plain text,
  // and a doubled brace does not close the value, so a password may hold them.
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

// Serves bound parameters and connection values alike. A string goes as its bare characters, where
// dump_json would add quotes and escapes; numbers, arrays and objects go as JSON text.
std::string value_text(const orva_core::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return orva_core::dump_json(v);
}

// A column read as text, then typed from its SQL type.
SqlValue column_value(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT sql_type) {
  std::string text;
  char buffer[4096];
  // SQLGetData hands out a long value in pieces. One of 5000 bytes first reports 5000 and fills
  // the buffer with 4095, with rc at SQL_SUCCESS_WITH_INFO; the second call reports the 905 left
  // and returns SQL_SUCCESS, which ends the loop.
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(stmt, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) raise_from("A result column cannot be read", SQL_HANDLE_STMT, stmt);
    // Tested before the indicator is used as a length, because SQL_NULL_DATA is negative. An empty
    // string has indicator 0 and stays a string.
    if (indicator == SQL_NULL_DATA) return nullptr;
    // With SQL_SUCCESS_WITH_INFO the buffer was filled (less its terminator) and more data follows.
    const std::size_t got = (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buffer))
                                ? sizeof buffer - 1
                                : static_cast<std::size_t>(indicator);
    text.append(buffer, got);
    if (rc == SQL_SUCCESS) break;
  }
  // Decimal and numeric columns are not among the cases, so they stay text and keep their digits:
  // 12.50 comes back as the string 12.50. Dates and times stay text too.
  switch (sql_type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
    case SQL_BIT:
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      auto number = orva_core::parse_json(text, false);
      if (number.is_number()) return number;
      return text;
    }
    default:
      return text;
  }
}

// While alive, a stop request of the job running the statement (its caller was cancelled) cancels the
// statement with SQLCancel from a thread of its own, as ODBC means it to be called: the driver may answer
// slowly (a request to the server), and the caller's loop is never held. A statement that had not begun when
// asked is asked again, a quarter second apart, until it ends. The statement is never cancelled once this
// owner is gone, so the caller may read its diagnostics and free it.
class StatementCanceller {
 public:
  explicit StatementCanceller(SQLHSTMT stmt) : state_(std::make_shared<State>()) {
    // Set before the callback is registered: if a stop was already requested, the callback runs
    // inside emplace and its canceller may read stmt at once.
    state_->stmt = stmt;
    on_stop_.emplace(orva_core::current_stop_token(), Start{state_});
  }
  ~StatementCanceller() {
    // Comes first so that no canceller can be started from here on: destroying a stop_callback
    // waits for a call running on another thread. A canceller already started finds the null
    // handle set below and leaves its loop.
    on_stop_.reset();
    {
      const std::lock_guard lock(state_->mutex);  // waits for a SQLCancel under way
      state_->stmt = SQL_NULL_HSTMT;
    }
    state_->ended.notify_all();
  }
  StatementCanceller(const StatementCanceller&) = delete;
  StatementCanceller& operator=(const StatementCanceller&) = delete;

 private:
  // Held by both the owner and the canceller, which may outlast the owner for a moment and still
  // needs the mutex. Once the callback is registered, stmt is touched only under that mutex; null
  // means the statement has ended.
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
  };
  struct Start {
    std::shared_ptr<State> state;
    // An exception leaving a stop callback would end the process, hence the catch around starting
    // the canceller.
    void operator()() const noexcept {
      try {
        orva_core::run_beside([state = state] {
          std::unique_lock lock(state->mutex);
          // The mutex is held during SQLCancel and released only while waiting, which is how the
          // destructor can wait for a call in progress. A spurious wake-up merely asks again
          // sooner.
          while (state->stmt != SQL_NULL_HSTMT) {
            (void)SQLCancel(state->stmt);
            state->ended.wait_for(lock, std::chrono::milliseconds(250));
          }
        });
      } catch (...) {
        // No memory for the canceller: the statement runs to its end, and the caller is cancelled then.
      }
    }
  };
  std::shared_ptr<State> state_;
  std::optional<std::stop_callback<Start>> on_stop_;
};

}  // namespace

SnowflakeDatabaseError::SnowflakeDatabaseError(const std::string& what, std::string sqlstate,
                                               std::string server_message)
    : ConcreteError(what), sqlstate_(std::move(sqlstate)), server_message_(std::move(server_message)) {}

SnowflakeNoActiveSessionError::SnowflakeNoActiveSessionError()
    : ConcreteError("No active Snowflake session exists in this environment.") {}

// SQLSTATE class 08 (connection failures) and the timeouts HYT00 and HYT01 become
// SnowflakeOperationalError; everything else, an empty state included, becomes
// SnowflakeDatabaseError. So 08001 is operational and 42000 is not.
void raise_snowflake_error(const std::string& what, std::string sqlstate, std::string server_message) {
  if (sqlstate.rfind("08", 0) == 0 || sqlstate == "HYT00" || sqlstate == "HYT01") {
    throw SnowflakeOperationalError(what, std::move(sqlstate), std::move(server_message));
  }
  throw SnowflakeDatabaseError(what, std::move(sqlstate), std::move(server_message));
}

// Keep env first: members are destroyed in reverse order, and ODBC requires the connection to be
// freed before the environment it came from.
struct OdbcSession::Handles {
  EnvHandle env;
  DbcHandle dbc;
};

OdbcSession::OdbcSession(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

OdbcSession::~OdbcSession() = default;

// The session object is built only once SQLDriverConnect has succeeded; until then the local
// handles free everything on a throw.
std::unique_ptr<OdbcSession> OdbcSession::connect(const std::string& connection_string,
                                                  std::chrono::seconds login_timeout) {
  auto handles = std::make_unique<Handles>();
  handles->env = make_env();
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, handles->env.get(), &dbc))) {
    raise_from("An ODBC connection cannot be allocated", SQL_HANDLE_ENV, handles->env.get());
  }
  // Owned before connecting; the deleter's SQLDisconnect of an unconnected handle is harmless.
  handles->dbc.reset(dbc);
  // At least one second, because ODBC reads a timeout of 0 as waiting without limit.
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(std::max<long long>(login_timeout.count(), 1))),
                    0);
  std::string text = connection_string;
  const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                        static_cast<SQLSMALLINT>(std::min<std::size_t>(text.size(), SHRT_MAX)), nullptr,
                                        0, nullptr, SQL_DRIVER_NOPROMPT);
  // The string may hold a password: wipe the copy handed to the driver manager.
  std::fill(text.begin(), text.end(), '\0');
  if (!ok(rc)) raise_from("The Snowflake connection failed", SQL_HANDLE_DBC, dbc);
  return std::unique_ptr<OdbcSession>(new OdbcSession(std::move(handles)));
}

// The mutex is held from the check for a closed session until the last row is read, so close waits
// for a running statement. Values are bound, never pasted into the SQL. All rows are gathered in
// memory, and a statement without a result set gives an empty list.
std::vector<SqlRow> OdbcSession::execute(std::string_view statement, const std::vector<SqlValue>& params) {
  std::lock_guard lock(mutex_);
  if (!handles_) throw SnowflakeOperationalError("The Snowflake session is closed.", "08003");
  // Stops a caller that was cancelled while waiting for the mutex, before anything is sent.
  orva_core::throw_if_stop_requested();
  SQLHSTMT raw = SQL_NULL_HSTMT;
  if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, handles_->dbc.get(), &raw))) {
    raise_from("An ODBC statement cannot be allocated", SQL_HANDLE_DBC, handles_->dbc.get());
  }
  StmtHandle stmt(raw);
  std::string sql(statement);
  if (!ok(SQLPrepare(raw, reinterpret_cast<SQLCHAR*>(sql.data()), static_cast<SQLINTEGER>(sql.size())))) {
    raise_from("The statement was refused", SQL_HANDLE_STMT, raw);
  }
  // Parameter buffers live until the statement has run.
  std::vector<std::string> texts(params.size());
  // Both vectors get their full size up front: SQLBindParameter keeps the addresses of each text
  // and length and SQLExecute reads them, so a vector that grew in between would leave them
  // dangling.
  std::vector<SQLLEN> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    SQLPOINTER data = nullptr;
    if (p.is_null()) {
      // The length entry alone marks a null, which has no buffer. An empty string has a buffer and
      // length 0.
      lengths[i] = SQL_NULL_DATA;
    } else {
      texts[i] = value_text(p);
      lengths[i] = static_cast<SQLLEN>(texts[i].size());
      data = texts[i].data();
    }
    // Values travel as characters, with the SQL type to convert them to: 7 as BIGINT, 1.5 as
    // DOUBLE, and strings, arrays, objects and nulls as VARCHAR. Integers are tested first because
    // is_number holds for them too.
    const SQLSMALLINT sql_type =
        p.is_number_integer() ? SQL_BIGINT : (p.is_number() ? SQL_DOUBLE : (p.is_boolean() ? SQL_BIT : SQL_VARCHAR));
    if (!ok(SQLBindParameter(raw, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, sql_type,
                             std::max<SQLULEN>(texts[i].size(), 1), 0, data, static_cast<SQLLEN>(texts[i].size()),
                             &lengths[i]))) {
      raise_from("A statement parameter cannot be bound", SQL_HANDLE_STMT, raw);
    }
  }
  SQLRETURN rc = SQL_ERROR;
  {
    const StatementCanceller canceller(raw);
    rc = SQLExecute(raw);
  }
  // A statement cancelled for its caller ends as the caller's cancellation, not as a failed statement.
  orva_core::throw_if_stop_requested();
  // SQL_NO_DATA is how ODBC reports an update or delete that touched no row, so it is not a
  // failure.
  if (rc != SQL_NO_DATA && !ok(rc)) raise_from("The statement failed", SQL_HANDLE_STMT, raw);
  std::vector<SqlRow> rows;
  SQLSMALLINT columns = 0;
  if (!ok(SQLNumResultCols(raw, &columns)) || columns <= 0) return rows;
  // Starts as zeros, the ODBC code of an unknown type, which column_value reads as text.
  std::vector<SQLSMALLINT> types(static_cast<std::size_t>(columns));
  for (SQLSMALLINT c = 1; c <= columns; ++c) {
    SQLSMALLINT name_len = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    SQLDescribeCol(raw, static_cast<SQLUSMALLINT>(c), nullptr, 0, &name_len, &types[static_cast<std::size_t>(c - 1)],
                   &size, &digits, &nullable);
  }
  for (;;) {
    orva_core::throw_if_stop_requested();  // rows of a cancelled caller are not read on
    const SQLRETURN f = SQLFetch(raw);
    if (f == SQL_NO_DATA) break;
    if (!ok(f)) raise_from("A result row cannot be read", SQL_HANDLE_STMT, raw);
    SqlRow row;
    row.reserve(static_cast<std::size_t>(columns));
    for (SQLSMALLINT c = 1; c <= columns; ++c) {
      row.push_back(column_value(raw, static_cast<SQLUSMALLINT>(c), types[static_cast<std::size_t>(c - 1)]));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void OdbcSession::put(const std::filesystem::path& local_file, std::string_view stage) {
  (void)execute(snowflake_put_statement(local_file, stage));
}

// Waits for a running execute, then frees the connection and its environment. A repeated call
// finds nothing to free, and a later execute throws with 08003.
void OdbcSession::close() {
  std::lock_guard lock(mutex_);
  handles_.reset();
}

// The path stands in quotes and the stage does not, so their rules differ: a space passes in the
// path and is refused in the stage. The options upload the file uncompressed and replace one of
// the same name.
std::string snowflake_put_statement(const std::filesystem::path& local_file, std::string_view stage) {
  const std::string path = local_file.generic_string();
  if (!local_file.is_absolute())
    throw orva_core::OptionValueError("The file to upload must be named by an absolute path.");
  // Unsigned, so that bytes of UTF-8 letters (0x80 and above) pass; as negative char values they
  // would fail the test against 0x20.
  for (const unsigned char c : path) {
    if (c == '\'' || c == '\\' || c < 0x20 || c == 0x7f) {
      throw orva_core::OptionValueError("The path of the file to upload holds a character a PUT cannot carry.");
    }
  }
  if (stage.size() < 2 || stage.front() != '@') throw orva_core::OptionValueError("A stage reference starts with '@'.");
  for (const unsigned char c : stage) {
    if (c <= 0x20 || c == '\'' || c == '"' || c == ';' || c == '\\' || c == 0x7f) {
      throw orva_core::OptionValueError("The stage reference holds a character a PUT cannot carry.");
    }
  }
  return "PUT 'file://" + path + "' " + std::string(stage) + " AUTO_COMPRESS=FALSE OVERWRITE=TRUE";
}

// With host h, account a and user u the result is
// Driver={SnowflakeDSIIDriver};server={h};account={a};UID={u}. A connection_name puts a DSN in
// place of Driver, and host wins over account for the server. The result may hold a password, so
// keep it out of logs.
std::string snowflake_odbc_connection_string(const orva_core::Json& config) {
  // Connector parameter -> Snowflake ODBC parameter.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"user", "UID"},
      {"password", "PWD"},
      {"role", "role"},
      {"warehouse", "warehouse"},
      {"database", "database"},
      {"schema", "schema"},
      {"authenticator", "authenticator"},
      {"token", "token"},
      {"private_key_file", "priv_key_file"},
      {"private_key_file_pwd", "priv_key_file_pwd"},
      {"port", "port"},
      {"protocol", "protocol"},
      {"login_timeout", "login_timeout"},
      {"application", "application"},
  };
  if (!config.is_object()) throw orva_core::OptionValueError("Snowflake connection parameters are a JSON object.");
  std::string out;
  const auto add = [&out](std::string_view key, std::string_view value) {
    if (!out.empty()) out += ';';
    out.append(key);
    out += '=';
    out += braced(value);
  };
  if (config.contains("connection_name") && config["connection_name"].is_string()) {
    add("DSN", config["connection_name"].get<std::string>());
  } else {
    add("Driver", kSnowflakeDriver);
  }
  if (config.contains("host") && config["host"].is_string()) {
    add("server", config["host"].get<std::string>());
  } else if (config.contains("account") && config["account"].is_string()) {
    add("server", config["account"].get<std::string>() + ".snowflakecomputing.com");
  }
  if (config.contains("account") && config["account"].is_string()) add("account", config["account"].get<std::string>());
  for (const auto& [key, value] : config.items()) {
    // The first three are dealt with above. A null value counts as absent, and is skipped before
    // its name is checked.
    if (key == "connection_name" || key == "host" || key == "account" || key == "connection" || value.is_null()) {
      continue;
    }
    // Only plain keys pass: a key is never braced, so "=" or ";" in one would inject a parameter.
    if (key.empty() || !std::all_of(key.begin(), key.end(),
                                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })) {
      throw orva_core::OptionValueError("A Snowflake connection parameter has a name ODBC cannot carry.");
    }
    const std::string_view name = key;
    const auto it =
        std::find_if(std::begin(kNames), std::end(kNames), [name](const auto& n) { return n.first == name; });
    // A name outside the table goes to the driver under its own spelling.
    add(it == std::end(kNames) ? std::string_view(key) : it->second, value_text(value));
  }
  return out;
}

bool OdbcSnowflakeProvider::available() const {
  EnvHandle env;
  try {
    env = make_env();
  } catch (const SnowflakeDatabaseError&) {
    return false;
  }
  SQLCHAR name[256];
  SQLCHAR attributes[1024];
  SQLSMALLINT name_len = 0;
  SQLSMALLINT attr_len = 0;
  // Must change to SQL_FETCH_NEXT after the first driver, or the loop would read that same entry
  // again and again.
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (ok(SQLDrivers(env.get(), direction, name, sizeof name, &name_len, attributes, sizeof attributes, &attr_len))) {
    direction = SQL_FETCH_NEXT;
    if (detail::ascii_lower(reinterpret_cast<const char*>(name)).find("snowflake") != std::string::npos) return true;
  }
  return false;
}

// Gives whole seconds from 1 to 3600, or the default when the entry is missing or not a number:
// 2.2 becomes 3, while 0 and -5 become 1.
std::chrono::seconds snowflake_login_timeout(const orva_core::Json& config) {
  if (!config.is_object() || !config.contains("login_timeout") || !config["login_timeout"].is_number()) {
    return DEFAULT_SNOWFLAKE_LOGIN_TIMEOUT;
  }
  // Read as a number, so a count beyond the signed range (or 1e300) is the longest wait, never a wrapped one.
  const double seconds = std::ceil(config["login_timeout"].get<double>());
  // Has to precede the clamp, which lets NaN through to an integer conversion with no defined
  // result.
  if (std::isnan(seconds)) return DEFAULT_SNOWFLAKE_LOGIN_TIMEOUT;
  return std::chrono::seconds(static_cast<long long>(std::clamp(seconds, 1.0, 3600.0)));
}

std::unique_ptr<SnowflakeSession> OdbcSnowflakeProvider::create_session(const orva_core::Json& config) {
  std::string text = snowflake_odbc_connection_string(config);
  auto session = OdbcSession::connect(text, snowflake_login_timeout(config));
  std::fill(text.begin(), text.end(), '\0');
  return session;
}

std::shared_ptr<SnowflakeSession> OdbcSnowflakeProvider::active_session() {
  // A process linked with this library is never the Snowflake environment itself.
  throw SnowflakeNoActiveSessionError();
}

namespace {

// Guards the list behind providers(); callers lock it first and hold it for as long as they use
// the returned reference.
std::mutex g_provider_mutex;

std::vector<std::shared_ptr<SnowflakeSessionProvider>>& providers() {
  static std::vector<std::shared_ptr<SnowflakeSessionProvider>> list{std::make_shared<OdbcSnowflakeProvider>()};
  return list;
}

}  // namespace

void register_snowflake_provider(std::shared_ptr<SnowflakeSessionProvider> provider) {
  if (!provider) throw orva_core::OptionValueError("A Snowflake session provider cannot be null.");
  std::lock_guard lock(g_provider_mutex);
  providers().push_back(std::move(provider));
}

// Compares pointers and removes each match, so one call undoes repeated registrations of the same
// provider. An unknown provider is ignored.
void unregister_snowflake_provider(const std::shared_ptr<SnowflakeSessionProvider>& provider) {
  std::lock_guard lock(g_provider_mutex);
  auto& list = providers();
  list.erase(std::remove(list.begin(), list.end(), provider), list.end());
}

// The available provider registered last wins, with the built-in ODBC one as the fallback. Callers
// must expect null when none is available.
std::shared_ptr<SnowflakeSessionProvider> snowflake_provider() {
  std::vector<std::shared_ptr<SnowflakeSessionProvider>> list;
  {
    std::lock_guard lock(g_provider_mutex);
    // The copied pointers keep the providers alive even if another thread unregisters one during
    // the search.
    list = providers();
  }
  // available() may ask the driver manager: not under the lock.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->available()) return *it;
  }
  return nullptr;
}

namespace testing {

// Keeps its own pointer so that the destructor removes this provider rather than the newest entry;
// scopes with different providers may end in any order.
ScopedSnowflakeProvider::ScopedSnowflakeProvider(std::shared_ptr<SnowflakeSessionProvider> provider)
    : provider_(std::move(provider)) {
  register_snowflake_provider(provider_);
}

ScopedSnowflakeProvider::~ScopedSnowflakeProvider() {
  unregister_snowflake_provider(provider_);
}

}  // namespace testing

}  // namespace orva_clients
