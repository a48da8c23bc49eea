/*
 * Checks a logger that strips credentials and local paths from messages before they reach the
 * shared logger it wraps. The tests log under a name of their own and read the final text back
 * from a capture, so formatting, redaction and level checks are judged together by what comes out.
 * Two marks tell the kinds of redaction apart: REDACTED replaces the value of a key that is not on
 * the allow-list, while [REDACTED] and [PATH] replace pieces found inside text. The allow-list
 * belongs to each wrapper, but the level belongs to the wrapped logger and is shared by every
 * wrapper of that name.
 */
#include "orva_multimodal/utils/safe_logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "orva_core/testing/log_capture.hpp"

namespace {

using orva_core::Json;
using orva_core::LogLevel;
using orva_core::testing::LogCapture;
using orva_multimodal::utils::get_safe_logger;
using orva_multimodal::utils::SAFE_KEYS;
using orva_multimodal::utils::SafeLogger;

// Each test gets its own logger name, so levels set by one test never leak into another.
class SafeLoggerTest : public ::testing::Test {
 protected:
  // Opens the logger down to debug, so that a message missing from the capture is not simply one
  // its level dropped.
  void SetUp() override {
    name_ = std::string("test.safe_logger.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    orva_core::LoggerManager().get_logger(name_)->set_level(LogLevel::debug);
  }
  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      // The capture can hold records of other loggers too, so only this test's name counts.
      if (r.logger == name_) out.push_back(r.message);
    }
    return out;
  }
  // Calling back() on an empty vector is undefined, so an empty capture gives a marker text that
  // shows up in the failed comparison instead.
  [[nodiscard]] std::string last() const {
    const auto m = messages();
    return m.empty() ? std::string("<nothing logged>") : m.back();
  }

  std::string name_;
  LogCapture capture_;
};

// The rows cover how values meet placeholders. When they do not fit, in number or in type, the
// template comes out as written and nothing is thrown. Without arguments no formatting takes
// place, which is why a lone percent sign survives.
TEST_F(SafeLoggerTest, TextMessages) {
  auto log = get_safe_logger(name_);
  const Json config = {{"model", "google/gemini"}, {"api_key", "sk-1"}};
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"named placeholders from one mapping", [&] { log->info("%(model)s uses %(api_key)s", config); },
       "google/gemini uses REDACTED"},
      {"a mapping through a plain placeholder", [&] { log->info("config %s", config); },
       "config {'model': 'google/gemini', 'api_key': 'REDACTED'}"},
      {"a list is one positional value",
       [&] {
         log->info("items %s", Json::array({1, "two"}));
       },
       "items [1, 'two']"},
      {"text arguments are text-redacted after formatting",
       [&] { log->info("calling %s with %s", "https://u:p@api.example/v1?key=1", "Bearer abc"); },
       "calling https://api.example/[REDACTED] with Bearer [REDACTED]"},
      {"no arguments: only text redaction", [&] { log->warning("failed for /home/me/a.wav"); }, "failed for [PATH]"},
      {"percent sign kept without arguments", [&] { log->info("100% done"); }, "100% done"},
      {"arguments but no placeholders", [&] { log->info("no placeholders token=abc", 5); },
       "no placeholders token=[REDACTED]"},
      {"one mapping but no placeholders", [&] { log->info("as written", config); }, "as written"},
      {"too few values", [&] { log->info("%s and %s", "a"); }, "%s and %s"},
      {"too many values", [&] { log->info("%s", "a", "b"); }, "%s"},
      {"named placeholder missing", [&] { log->info("%(preset)s", config); }, "%(preset)s"},
      {"named placeholder without a mapping", [&] { log->info("%(model)s", "x"); }, "%(model)s"},
      {"number for a text conversion fails the call", [&] { log->info("%d", "seven"); }, "%d"},
      {"conversions",
       [&] {
         // Eleven values feed twelve conversions, since %% takes none. Width 5 with one decimal
         // turns 3.14159 into "  3.1", %04d counts the sign of -7 in its width and gives "-007",
         // %c reads 65 as a code point and gives "A", and %.2s cuts "xyz" to "xy".
         log->info("%d|%5.1f|%-4s|%04d|%x|%#X|%r|%c|%e|%%|%+d|%.2s", 42, 3.14159, "ab", -7, 255, 255, "q", 65, 1e5, 3,
                   "xyz");
       },
       "42|  3.1|ab  |-007|ff|0XFF|'q'|A|1.000000e+05|%|+3|xy"},
      {"floats truncated by %d, booleans are numbers", [&] { log->info("%d %d %s %s", 3.9, true, false, nullptr); },
       "3 1 False None"},
      {"negative hexadecimal keeps its sign", [&] { log->info("%x", -255); }, "-ff"},
      {"star width", [&] { log->info("[%*s]", 4, "x"); }, "[   x]"},
      {"width counts code points", [&] { log->info("[%3s]", "\xC3\xA9"); }, "[  \xC3\xA9]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    // No two rows expect the same text, so a call that logs nothing also fails here: last() would
    // still return the previous row's message.
    EXPECT_EQ(last(), c.expected);
  }
}

TEST_F(SafeLoggerTest, StructuredAndOtherMessages) {
  // The extra key is matched without regard to case: "Account" lets the value under 'account'
  // through, which a wrapper without that key shows as REDACTED.
  auto log = get_safe_logger(name_, "Account");
  log->info(Json{{"account", "acme"}, {"password", "p"}, {"model", "m"}});
  EXPECT_EQ(last(), "{'account': 'acme', 'password': 'REDACTED', 'model': 'm'}");
  // Redaction goes down into nested values. The mapping inside the list loses its token by key,
  // while the plain string beside it has no key and is redacted as text.
  log->info(Json::array({Json{{"token", "t"}}, "password=abc"}));
  EXPECT_EQ(last(), "[{'token': 'REDACTED'}, 'password=[REDACTED]']");
  log->info(Json{{"model", "%s"}}, "password=abc");  // an argument placed into a structured message
  EXPECT_EQ(last(), "{'model': 'password=[REDACTED]'}");
  log->info(Json{{"config", "api_key=abc"}});  // a credential under a safe key is still text-redacted
  EXPECT_EQ(last(), "{'config': 'api_key=[REDACTED]'}");
  log->error(Json(42), "extra");  // an argument that fits nowhere: the message alone
  EXPECT_EQ(last(), "42");
  log->info(std::string_view("finished text with password=abc"));
  EXPECT_EQ(last(), "finished text with password=[REDACTED]");
}

TEST_F(SafeLoggerTest, EveryPathToTheWrappedLoggerIsRedacted) {
  auto safe = get_safe_logger(name_);
  // Calls through the base type must still end in the wrapper's redaction. If that lived only in
  // functions SafeLogger adds itself, code holding a plain Logger reference or LoggerPtr would
  // write secrets out unchanged.
  orva_core::Logger& base = *safe;
  base.info("key %s at %s", "password=abc", "/tmp/secret.txt");
  EXPECT_EQ(last(), "key password=[REDACTED] at [PATH]");
  orva_core::LoggerPtr held = safe;
  held->log(LogLevel::warning, "Authorization: Bearer abc");
  EXPECT_EQ(last(), "Authorization: [REDACTED] [REDACTED]");
  // The hook behind every entry point redacts what it is given, also when called directly.
  safe->_log(LogLevel::info, "token=abc at %s", {Json("/home/me/x.wav")});
  EXPECT_EQ(last(), "token=[REDACTED] at [PATH]");
  // A structured message handed straight to the hook is redacted by key, even with an empty
  // argument list.
  safe->_log(LogLevel::info, Json{{"api_key", "sk-1"}, {"model", "m"}}, {});
  EXPECT_EQ(last(), "{'api_key': 'REDACTED', 'model': 'm'}");
}

TEST_F(SafeLoggerTest, SameTextThroughEitherPointerType) {
  auto safe = get_safe_logger(name_);
  const orva_core::LoggerPtr held = safe;
  // The unary plus turns each lambda into a plain function pointer. Every lambda has a type of its
  // own, so without it the braced list would have no common element type to loop over.
  for (const auto& call : {+[](orva_core::Logger& l) { l.info("source=%r n=%d", "a.png", 3); },
                           +[](orva_core::Logger& l) {
                             l.info("%(name)s took %.1f s", Json{{"name", "probe"}});
                           },
                           +[](orva_core::Logger& l) { l.info("%s of %zu at %5.1f%%", "x", 2, 12.25); },
                           +[](orva_core::Logger& l) { l.warning("key %s", "api_key=abc"); }}) {
    call(*safe);
    // Kept as a copy before the second call, because last() then returns the newer message.
    const std::string through_own = last();
    call(*held);
    EXPECT_EQ(last(), through_own);
  }
  safe->info("source=%r n=%d", "a.png", 3);
  EXPECT_EQ(last(), "source='a.png' n=3");
  held->warning("key %s", "api_key=abc");
  EXPECT_EQ(last(), "key api_key=[REDACTED]");
  held->info("%(name)s took %.1f s", Json{{"name", "probe"}});
  EXPECT_EQ(last(), "%(name)s took %.1f s");  // a mapping fills named placeholders only: as written
}

// A logger without the wrapper must treat placeholders the same way, so wrapping one changes what
// is hidden but not how text is formatted.
TEST_F(SafeLoggerTest, PlainLoggersFormatWithTheSameEngine) {
  const auto plain = orva_core::LoggerManager().get_logger(name_);
  plain->info("source=%r n=%d ratio=%g", "a.png", 3, 0.5);
  EXPECT_EQ(last(), "source='a.png' n=3 ratio=0.5");
  // Here an argument is present, so the template is formatted and "%%" becomes "%"; the last check
  // below shows that text without arguments keeps its placeholders.
  plain->info("100%% of %s", Json::array({"a", 1}));
  EXPECT_EQ(last(), "100% of ['a', 1]");
  plain->info("too few %s %s", "x");  // values that do not fit: the template as written
  EXPECT_EQ(last(), "too few %s %s");
  plain->info("no formatting without arguments: %d");
  EXPECT_EQ(last(), "no formatting without arguments: %d");
}

// An argument whose conversion is counted: nothing may be converted at a level that is off.
struct Counted {
  // Shared by the whole program because the conversion is a free function, so a test has to reset
  // it before counting.
  static inline std::atomic<int> conversions{0};
};
// Found through the argument's type whenever a Counted is turned into Json, which makes the
// counter equal to the number of conversions.
void to_json(Json& j, const Counted&) {
  ++Counted::conversions;
  j = "counted";
}

// Counts the messages that pass through process and then lets the real redaction run, so the
// output stays that of a SafeLogger.
class CountingLogger : public SafeLogger {
 public:
  using SafeLogger::SafeLogger;
  Json process(Json message) const override {
    ++processed;
    return SafeLogger::process(std::move(message));
  }
  // Mutable because process is const and still has to count.
  mutable int processed = 0;
};

TEST_F(SafeLoggerTest, NoWorkWhenTheLevelIsOff) {
  // Built directly on the shared logger, since the test needs this subclass and its counter rather
  // than the factory's wrapper.
  CountingLogger log(orva_core::LoggerManager().get_logger(name_));
  log.set_level(LogLevel::warning);
  Counted::conversions = 0;
  // Three ways in, all below warning: with an argument, with text alone and with a structured
  // message. None may convert or redact anything, so a disabled call costs no such work.
  log.info("value %s", Counted{});
  log.debug("no args");
  log.logf(LogLevel::info, Json{{"a", 1}});
  EXPECT_EQ(Counted::conversions, 0);
  EXPECT_EQ(log.processed, 0);
  EXPECT_TRUE(messages().empty());

  log.warning("value %s", Counted{});
  log.warning("no args");
  EXPECT_EQ(Counted::conversions, 1);
  EXPECT_EQ(log.processed, 1);  // only the call without arguments goes through process
  // Both warnings arrive in order, which proves that the zeros above came from the level and not
  // from a logger that never writes.
  EXPECT_EQ(messages(), (std::vector<std::string>{"value counted", "no args"}));
}

TEST_F(SafeLoggerTest, SafeKeysBelongToTheInstance) {
  auto plain = get_safe_logger(name_);
  auto snowflake = get_safe_logger(name_, {"ACCOUNT", "warehouse"});
  // The factory gives a new wrapper on each of these calls, but both wrap the same logger.
  EXPECT_NE(plain.get(), snowflake.get());
  EXPECT_EQ(plain->logger(), snowflake->logger());
  // Without extra keys the wrapper points at the shared default set itself instead of holding a
  // copy.
  EXPECT_EQ(plain->_safe_keys().get(), &SAFE_KEYS);

  const Json session = {{"account", "acme"}, {"warehouse", "wh"}, {"password", "p"}, {"model", "m"}};
  snowflake->info("%s", session);
  EXPECT_EQ(last(), "{'account': 'acme', 'warehouse': 'wh', 'password': 'REDACTED', 'model': 'm'}");
  plain->info("%s", session);
  EXPECT_EQ(last(), "{'account': 'REDACTED', 'warehouse': 'REDACTED', 'password': 'REDACTED', 'model': 'm'}");

  // Holds on to the present allow-list. Adding keys must put a new set in its place rather than
  // alter this one, so a reader that already took it sees no change.
  const auto keys = snowflake->_safe_keys();
  EXPECT_TRUE(keys->contains("account"));
  EXPECT_TRUE(keys->contains("model"));
  // Keys are stored in lower case and this lookup is exact, so the spelling passed in is not
  // found.
  EXPECT_FALSE(keys->contains("ACCOUNT"));
  // Single names and lists of names can be mixed in one call, and "Schema" is lowered like the
  // rest.
  snowflake->add_safe_keys("role", std::vector<std::string>{"Schema"});
  EXPECT_TRUE(snowflake->_safe_keys()->contains("schema"));
  EXPECT_FALSE(keys->contains("role"));  // an allow-list taken earlier is not changed afterwards
  EXPECT_EQ(plain->_safe_keys().get(), &SAFE_KEYS);
}

// A level set through one wrapper is seen by the other, and one set on the logger taken from the
// manager is seen by both, because no wrapper keeps a level of its own.
TEST_F(SafeLoggerTest, LevelsFollowTheSharedLogger) {
  auto first = get_safe_logger(name_);
  auto second = get_safe_logger(name_);
  first->set_level(LogLevel::error);
  EXPECT_EQ(second->level(), LogLevel::error);
  EXPECT_FALSE(second->is_enabled_for(LogLevel::warning));
  orva_core::LoggerManager().get_logger(name_)->set_level(LogLevel::debug);
  EXPECT_TRUE(first->is_enabled_for(LogLevel::debug));
  first->debug("visible %d", 1);
  EXPECT_EQ(last(), "visible 1");
  EXPECT_TRUE(first->extra().is_object());
  EXPECT_TRUE(first->extra().empty());
}

}  // namespace
