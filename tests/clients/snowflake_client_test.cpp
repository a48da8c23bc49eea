#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <fstream>
#include <limits>

#include "orva_clients/snowflake.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "support/async_test.hpp"
#include "support/http_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_clients::OdbcSession;
using orva_clients::SnowflakeDatabaseError;
using orva_clients::SnowflakeOperationalError;
using Json = orva_core::Json;

// The driver manager opens its set-up library (libodbcinst) for each connection and closes it again, and the
// blocks that library keeps in its caches (tests/lsan.supp) are then reported with no library to name them.
// Opened here before the first connection, and never closed, it keeps its name in the leak check at exit.
void keep_the_odbc_setup_library_loaded() {
  static void* const kept = ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)kept;
}

// The ODBC plumbing runs against the SQLite ODBC driver (the Snowflake driver is not installed here).
class OdbcSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<OdbcSession> connect() {
    keep_the_odbc_setup_library_loaded();
    return OdbcSession::connect("Driver=SQLite3;Database=" + (dir_.path() / "t.db").string());
  }
  orva_test::TempDir dir_;
};

TEST_F(OdbcSessionTest, StatementsBindParametersAndReturnTypedRows) {
  auto session = connect();
  EXPECT_TRUE(session->execute("CREATE TABLE t (id INTEGER, name TEXT, score REAL)").empty());
  const std::string hostile = "O'Brien'); DROP TABLE t; --";
  const std::string long_text(10000, 'x');
  session->execute("INSERT INTO t VALUES (?, ?, ?)", {1, hostile, 2.5});
  session->execute("INSERT INTO t VALUES (?, ?, ?)", {2, nullptr, nullptr});
  session->execute("INSERT INTO t VALUES (?, ?, ?)", {3, long_text + "\xc3\xa9", -1});
  const auto rows =
      session->execute("SELECT id, name, score FROM t WHERE name = ? OR id > ? ORDER BY id", {hostile, 1});
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0], (orva_clients::SqlRow{1, hostile, 2.5}));
  EXPECT_EQ(rows[1], (orva_clients::SqlRow{2, nullptr, nullptr}));
  EXPECT_EQ(rows[2][1], long_text + "\xc3\xa9");  // longer than one read of the column
  EXPECT_EQ(rows[2][2], -1);
}

TEST_F(OdbcSessionTest, FailuresCarryTheSqlstateButNotTheDriversWords) {
  auto session = connect();
  try {
    (void)session->execute("SELECT secret_column FROM missing_table");
    FAIL() << "no error";
  } catch (const SnowflakeOperationalError&) {
    FAIL() << "a refused statement is not an operational failure";
  } catch (const SnowflakeDatabaseError& e) {
    EXPECT_EQ(e.sqlstate().size(), 5U);
    EXPECT_EQ(std::string(e.what()).find("missing_table"), std::string::npos);
    EXPECT_NE(e.server_message().find("missing_table"), std::string::npos);
  }
  // A PUT is a statement of its own: SQLite refuses it like any unknown statement.
  EXPECT_THROW(session->put(dir_.path() / "a.wav", "@stage"), SnowflakeDatabaseError);

  session->close();
  session->close();
  try {
    (void)session->execute("SELECT 1");
    FAIL() << "no error";
  } catch (const SnowflakeOperationalError& e) {
    EXPECT_EQ(e.sqlstate(), "08003");
  }

  // No such data source: the driver manager's refusal, with the password nowhere in the error.
  try {
    (void)OdbcSession::connect("DSN=orva_missing_dsn;PWD={hunter2}");
    FAIL() << "no error";
  } catch (const SnowflakeDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    EXPECT_FALSE(e.sqlstate().empty());
  }
}

TEST_F(OdbcSessionTest, ANamedConnectionReachesItsDataSourceThroughTheProvider) {
  const auto ini =
      dir_.write("odbc.ini", "[orva_test]\nDriver=SQLite3\nDatabase=" + (dir_.path() / "n.db").string() + "\n");
  orva_test::ScopedEnvVars env;
  env.set("ODBCINI", ini.string());
  orva_clients::OdbcSnowflakeProvider provider;
  keep_the_odbc_setup_library_loaded();
  auto session = provider.create_session({{"connection_name", "orva_test"}});
  EXPECT_EQ(session->execute("SELECT 41 + ?", {1}), (std::vector<orva_clients::SqlRow>{{42}}));
  EXPECT_THROW((void)provider.active_session(), orva_clients::SnowflakeNoActiveSessionError);
}

// A statement whose caller is cancelled is cancelled in the driver (SQLCancel, from another thread): a query
// that would run for minutes ends with the cancellation at once, and the session serves the next statement.
class OdbcSessionCancel : public orva_test::AsyncTest {
 protected:
  orva_test::TempDir dir_;
};

TEST_F(OdbcSessionCancel, ACancelledCallerCancelsTheStatementUnderWay) {
  keep_the_odbc_setup_library_loaded();
  auto session = OdbcSession::connect("Driver=SQLite3;Database=" + (dir_.path() / "t.db").string());
  boost::asio::cancellation_signal signal;
  // A timer racing the query, started on the loop once the job has begun.
  boost::asio::steady_timer race(ctx_);
  const std::exception_ptr outcome =
      run_cancellable(orva_core::asyncify([&, cancel = canceller(signal)] {
                        boost::asio::post(ctx_, [&race, cancel] {
                          race.expires_after(std::chrono::milliseconds(300));
                          race.async_wait([cancel](boost::system::error_code) { cancel(); });
                        });
                        return session->execute(
                            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
                            "SELECT max(x) FROM c");
                      }),
                      signal);
  EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
  EXPECT_LT(since_cancel(), std::chrono::seconds(5));
  EXPECT_EQ(session->execute("SELECT 41 + ?", {1}), (std::vector<orva_clients::SqlRow>{{42}}));
}

TEST(SnowflakeErrorTest, Sqlstate08AndTimeOutsAreOperational) {
  struct Case {
    std::string sqlstate;
    bool operational;
  };
  for (const auto& c :
       {Case{"08001", true}, Case{"08S01", true}, Case{"08004", true}, Case{"HYT00", true}, Case{"HYT01", true},
        Case{"28000", false}, Case{"42S02", false}, Case{"IM002", false}, Case{"", false}}) {
    try {
      orva_clients::raise_snowflake_error("x", c.sqlstate, {});
    } catch (const SnowflakeOperationalError&) {
      EXPECT_TRUE(c.operational) << c.sqlstate;
    } catch (const SnowflakeDatabaseError&) {
      EXPECT_FALSE(c.operational) << c.sqlstate;
    }
  }
}

TEST(SnowflakeStatementTest, PutStatementsNameOnlyWhatTheyCanCarry) {
  EXPECT_EQ(
      orva_clients::snowflake_put_statement("/tmp/orva x/audio_1a2b3c4d.wav", "@orva_audio_stage_0a1b2c3d"),
      "PUT 'file:///tmp/orva x/audio_1a2b3c4d.wav' @orva_audio_stage_0a1b2c3d AUTO_COMPRESS=FALSE OVERWRITE=TRUE");
  struct Case {
    std::string path;
    std::string stage;
  };
  for (const auto& c : {Case{"relative.wav", "@s"}, Case{"/tmp/it's.wav", "@s"}, Case{"/tmp/a\\b.wav", "@s"},
                        Case{"/tmp/a\nb.wav", "@s"}, Case{"/tmp/a.wav", "s"}, Case{"/tmp/a.wav", "@"},
                        Case{"/tmp/a.wav", "@s; DROP STAGE s"}, Case{"/tmp/a.wav", "@s'"}}) {
    EXPECT_THROW((void)orva_clients::snowflake_put_statement(c.path, c.stage), std::invalid_argument)
        << c.path << " " << c.stage;
  }
}

TEST(SnowflakeStatementTest, ConnectionStringsBraceEveryValue) {
  EXPECT_EQ(orva_clients::snowflake_odbc_connection_string({{"connection_name", "my_conn"}}), "DSN={my_conn}");
  EXPECT_EQ(orva_clients::snowflake_odbc_connection_string(
                {{"account", "xy123"}, {"user", "ana"}, {"password", "p;w}d"}, {"schema", "S"}, {"port", 443}}),
            "Driver={SnowflakeDSIIDriver};server={xy123.snowflakecomputing.com};account={xy123};UID={ana};"
            "PWD={p;w}}d};schema={S};port={443}");
  EXPECT_THROW((void)orva_clients::snowflake_odbc_connection_string({{"account", "a"}, {"x;PWD", "v"}}),
               std::invalid_argument);
}

// The login time-out is held to 1..3600 s: a figure too large to count (beyond the signed range, 1e300) is the
// longest wait, never one wrapped into a short one; what is no number is the default.
TEST(SnowflakeStatementTest, LoginTimeOutsAreHeldToTheirRange) {
  struct Case {
    const char* name;
    Json config;
    long long seconds;
  };
  const Case cases[] = {
      {"given", {{"login_timeout", 30}}, 30},
      {"largest count", {{"login_timeout", std::numeric_limits<std::uint64_t>::max()}}, 3600},
      {"largest signed", {{"login_timeout", std::numeric_limits<std::int64_t>::max()}}, 3600},
      {"negative", {{"login_timeout", -5}}, 1},
      {"1e300", {{"login_timeout", 1e300}}, 3600},
      {"fraction", {{"login_timeout", 2.5}}, 3},
      {"text", {{"login_timeout", "30"}}, 60},
      {"boolean", {{"login_timeout", true}}, 60},
      {"absent", Json::object(), 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orva_clients::snowflake_login_timeout(c.config), std::chrono::seconds(c.seconds));
  }
}

// A provider whose availability a test chooses.
class FakeProvider : public orva_clients::SnowflakeSessionProvider {
 public:
  explicit FakeProvider(bool available) : available_(available) {}
  std::string_view name() const noexcept override { return "fake"; }
  bool available() const override { return available_; }
  std::unique_ptr<orva_clients::SnowflakeSession> create_session(const Json&) override { return nullptr; }
  std::shared_ptr<orva_clients::SnowflakeSession> active_session() override { return nullptr; }

 private:
  bool available_;
};

TEST(SnowflakeRegistryTest, TheLatestAvailableProviderIsUsed) {
  const auto before = orva_clients::snowflake_provider();
  auto first = std::make_shared<FakeProvider>(true);
  auto second = std::make_shared<FakeProvider>(false);
  {
    orva_clients::testing::ScopedSnowflakeProvider a(first);
    orva_clients::testing::ScopedSnowflakeProvider b(second);
    EXPECT_EQ(orva_clients::snowflake_provider(), first);
  }
  EXPECT_EQ(orva_clients::snowflake_provider(), before);
}

}  // namespace
