/*
 * Exercises the core library one area at a time: logging, deprecation warnings, optional packages,
 * error kinds, keyword arguments, validated records, text formatting, time limits and JSON output.
 * The tests do not depend on each other's results, but loggers, their levels and package
 * declarations live beyond the object or call that reaches them. Tests touching that state
 * therefore use names of their own or put the earlier state back. Logging is observed either
 * through a capture created before the calls or through a sink the test adds and removes.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/schema/multimodal.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/time_limit.hpp"
#include "orva_core/validation.hpp"

namespace {

using orva_core::Json;

TEST(Logger, FormatsPrintfStyleOnlyWithArgumentsAndOnlyWhenEnabled) {
  orva_core::testing::LogCapture logs;
  auto log = orva_core::LoggerManager().get_logger("core_test.logger");
  // Set explicitly so that the debug call below is dropped whatever level the logger had before.
  log->set_level(orva_core::LogLevel::info);
  // With no arguments the text skips formatting, so both "%%" and "%s" survive; formatting would
  // turn "%%" into "%" and look for a value for "%s".
  log->info("plain 100%% %s");
  // A std::string is accepted for %s, which plain printf could not take.
  log->info("%s has %d items", std::string("list"), 3);
  log->debug("hidden %s", "x");
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 2U);
  EXPECT_EQ(recs[0].message, "plain 100%% %s");
  EXPECT_EQ(recs[1].message, "list has 3 items");
  EXPECT_EQ(recs[1].logger, "core_test.logger");
  // A second manager object hands back the same logger, so a level set through one holder is seen
  // by the others.
  EXPECT_EQ(orva_core::LoggerManager().get_logger("core_test.logger"), log);
}

TEST(Logger, LevelNamesAsTheEnvironmentGivesThem) {
  using orva_core::LogLevel;
  // Case is ignored and "warn" is an alias, but nothing is trimmed and numbers are not read as
  // levels: " info" and "20" both give no level.
  const std::pair<const char*, std::optional<LogLevel>> cases[] = {
      {"debug", LogLevel::debug}, {"INFO", LogLevel::info},        {"Warning", LogLevel::warning},
      {"warn", LogLevel::warning}, {"error", LogLevel::error},     {"CRITICAL", LogLevel::critical},
      {"", std::nullopt},          {"verbose", std::nullopt},      {"20", std::nullopt},
      {" info", std::nullopt}};
  for (const auto& [text, level] : cases) EXPECT_EQ(orva_core::log_level_from_text(text), level) << text;
}

// A host sets the level of every logger at once, and adds a sink of its own.
TEST(Logger, HostSetsTheLevelAndItsOwnSink) {
  auto log = orva_core::LoggerManager().get_logger("core_test.host_sink");
  // Kept because the set_level call below reaches every logger, and later tests would otherwise
  // run at error level.
  const orva_core::LogLevel before = log->level();
  std::ostringstream out;
  // The sink holds a reference to the stream, so it has to be removed before the stream goes out
  // of scope.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // No time in the pattern, which lets the whole output be compared exactly.
  sink->set_pattern("%l %n %v");
  orva_core::LoggerManager::add_sink(sink);
  orva_core::LoggerManager::set_level(orva_core::LogLevel::error);
  log->warning("not shown %d", 1);
  log->error("shown %d", 2);
  // A logger first requested after the change also starts at error: the level is remembered, not
  // just applied to existing loggers.
  EXPECT_EQ(orva_core::LoggerManager().get_logger("core_test.host_sink.later")->level(), orva_core::LogLevel::error);
  orva_core::LoggerManager::remove_sink(sink);
  // Error still passes the level here, so only the sink's removal keeps this line out of the
  // stream.
  log->error("after removal");
  orva_core::LoggerManager::set_level(before);
  EXPECT_EQ(out.str(), "error core_test.host_sink shown 2\n");
}

TEST(Deprecation, WarnsOnTheDeprecationChannelAndCallsThrough) {
  orva_core::testing::LogCapture logs;
  auto fn = orva_core::deprecated({"0.3.36", "0.4.0", "0.3.36", "Use new_fn instead."}, "old_fn",
                                  [](int x) { return x + 1; });
  EXPECT_EQ(fn(1), 2);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1U);
  EXPECT_EQ(recs[0].logger, "orva.deprecation");
  EXPECT_EQ(recs[0].level, orva_core::LogLevel::warning);
  EXPECT_NE(recs[0].message.find("Use new_fn instead."), std::string::npos);
  EXPECT_NE(recs[0].message.find("0.4.0"), std::string::npos);
}

TEST(OptionalPackages, MissingPackageNamesTheExtra) {
  orva_core::register_optional_package("present_pkg", true);
  EXPECT_NO_THROW(orva_core::check_optional_packages({"present_pkg"}, "audio"));
  try {
    // One declared package and one unknown: the message has to name the unknown one and the extra
    // that was asked for.
    orva_core::check_optional_packages({"present_pkg", "absent_pkg"}, "audio");
    FAIL();
  } catch (const orva_core::ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("absent_pkg"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("'audio'"), std::string::npos);
  }
}

TEST(OptionalPackages, DeclarationsWinOverDefaultsAndTheTestSwitchRestores) {
  EXPECT_TRUE(orva_core::is_optional_package_available("soundfile"));  // linked in: the table's default
  EXPECT_FALSE(orva_core::is_optional_package_available("never_declared_pkg"));
  try {
    // Overrides the built-in default, under which the package counts as available.
    orva_core::testing::ScopedOptionalPackage absent("soundfile", false);
    EXPECT_THROW(orva_core::check_optional_packages({"soundfile"}, "audio"), orva_core::ImportError);
    {
      orva_core::testing::ScopedOptionalPackage present("soundfile", true);
      EXPECT_NO_THROW(orva_core::check_optional_packages({"soundfile"}, "audio"));
    }
    // Leaving the inner scope brings back the outer declaration (false), not the undeclared state.
    EXPECT_EQ(orva_core::optional_package_declaration("soundfile"), false);
    // Leaves the scope by exception, so the outer switch has to restore from its destructor during
    // unwinding.
    throw std::runtime_error("a failing test");
  } catch (const std::runtime_error&) {
  }
  // Nullopt rather than true: the declaration is gone, and the availability checked next comes
  // from the default again.
  EXPECT_EQ(orva_core::optional_package_declaration("soundfile"), std::nullopt);
  EXPECT_TRUE(orva_core::is_optional_package_available("soundfile"));
}

TEST(StandardKinds, OperatingSystemKindsCarryTheirCodes) {
  // Error codes are equal only if both category and value match, so these kinds must use the
  // generic category that make_error_code gives.
  EXPECT_EQ(orva_core::TimeoutError().code(), std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(orva_core::FileNotFoundError().code(), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(orva_core::PermissionError().code(), std::make_error_code(std::errc::permission_denied));
  EXPECT_TRUE(orva_core::is_cancellation(std::make_exception_ptr(orva_core::CancelledError())));
  EXPECT_FALSE(orva_core::is_cancellation(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST(Kwargs, KeepsOrderAndTellsAbsentFromNone) {
  orva_core::Kwargs kw{{"b", 1}, {"a", nullptr}};
  // Replacing a value keeps the key's original place, so "b" still comes first in keys() and in
  // the JSON.
  kw.set("b", 2);
  // Stored as an object beside the JSON values; its name "five" is what to_json() writes for it.
  kw.set_object("obj", orva_core::make_callable<int()>([] { return 5; }, "five"));
  EXPECT_EQ(kw.keys(), (std::vector<std::string>{"b", "a", "obj"}));
  EXPECT_TRUE(kw.contains("a"));
  EXPECT_TRUE(kw.json("a").is_null());
  EXPECT_FALSE(kw.contains("c"));
  EXPECT_EQ((*kw.object<orva_core::Callable<int()>>("obj"))(), 5);
  // Asking for the stored object under another type yields null instead of a mistyped pointer.
  EXPECT_EQ(kw.object<orva_core::Callable<double()>>("obj"), nullptr);
  EXPECT_THROW((void)kw.json("c"), std::out_of_range);
  EXPECT_EQ(kw.to_json().dump(), R"({"b":2,"a":null,"obj":"five"})");
}

TEST(Records, ValidateCopyAndReportLocatedIssues) {
  // Numeric text is converted, so "1.5" becomes 1.5, and the omitted lang_id stays empty instead
  // of being an issue.
  auto t = orva_core::AudioTranscript::model_validate({{"text", "hi"}, {"start_time", "1.5"}, {"end_time", 2}});
  EXPECT_DOUBLE_EQ(t.start_time, 1.5);
  EXPECT_FALSE(t.lang_id.has_value());
  auto moved = t.model_copy({{"start_time", 3.0}});
  EXPECT_DOUBLE_EQ(moved.start_time, 3.0);
  EXPECT_DOUBLE_EQ(t.start_time, 1.5);
  EXPECT_EQ(moved.text, "hi");

  try {
    (void)orva_core::VideoCaptionMetadata::model_validate(
        {{"segments",
          Json::array({{{"start_time", 0}, {"end_time", "x"}, {"transcripts", Json::array({{{"text", 1}}})}}})}});
    FAIL();
  } catch (const orva_core::ValidationError& e) {
    // Validation gathers the issues and throws once, instead of stopping at the first bad field.
    ASSERT_EQ(e.errors().size(), 4U);
    // A location runs from the outermost field inwards, with zero-based positions for array items:
    // here, end_time of the first segment.
    EXPECT_EQ(e.errors()[0].loc, Json::array({"segments", 0, "end_time"}));
    EXPECT_EQ(e.errors()[1].loc, Json::array({"segments", 0, "transcripts", 0, "text"}));
    EXPECT_EQ(e.errors()[1].type, "string_type");
    EXPECT_EQ(e.errors()[2].type, "missing");
  }
}

TEST(TextFormat, WritesValuesAsMessagesShowThem) {
  struct Case {
    Json value;
    const char* repr;
  };
  // Text is single-quoted unless it holds an apostrophe, control characters are escaped, and whole
  // floating-point numbers keep their ".0".
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"a\nb", "'a\\nb'"},
      {nullptr, "None"},
      {true, "True"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {Json::array({"a", 1, false}), "['a', 1, False]"},
      {Json{{"k", "v"}}, "{'k': 'v'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repr);
    EXPECT_EQ(orva_core::py_repr(c.value), c.repr);
  }
  EXPECT_EQ(orva_core::py_str(Json("plain")), "plain");
  // Unlike the repr, this form drops a trailing ".0" and writes exponents with at least two
  // digits.
  EXPECT_EQ(orva_core::format_g(2.5e-7), "2.5e-07");
  EXPECT_EQ(orva_core::format_g(300.0), "300");
}

// A caller's figure becomes a limit that never wraps: beyond the longest limit (or infinite) it is the
// longest, NaN and anything not above 0 is none, and a fraction of a millisecond still waits one.
TEST(TimeLimit, FiguresTooLargeToCountAreTheLongestLimit) {
  using orva_core::LONGEST_TIME_LIMIT;
  using std::chrono::milliseconds;
  struct Case {
    double seconds;
    milliseconds limit;
  };
  // 0.0004 s is 0.4 ms, which cutting to whole milliseconds would turn into 0, meaning no limit;
  // it becomes 1 instead.
  for (const auto& c :
       {Case{1e300, LONGEST_TIME_LIMIT}, Case{std::numeric_limits<double>::infinity(), LONGEST_TIME_LIMIT},
        Case{std::nan(""), milliseconds(0)}, Case{-1, milliseconds(0)}, Case{0.0004, milliseconds(1)},
        Case{2.5, milliseconds(2500)}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(orva_core::limit_from_seconds(c.seconds), c.limit);
  }
  EXPECT_EQ(orva_core::limit_times(milliseconds(600000), 3), milliseconds(1800000));
  // Either factor can push the product past the 64-bit range, here the limit and next the
  // multiplier; both end at the longest limit instead of wrapping to a negative or short one.
  EXPECT_EQ(orva_core::limit_times(milliseconds::max(), 3), LONGEST_TIME_LIMIT);
  EXPECT_EQ(orva_core::limit_times(milliseconds(600000), std::numeric_limits<std::int64_t>::max()), LONGEST_TIME_LIMIT);
  EXPECT_EQ(orva_core::limit_times(milliseconds(600000), 0), milliseconds(0));
}

// Text from outside in a value (a Latin-1 file name, a stray byte in a key) is written with U+FFFD for each
// ill-formed part, where a plain dump throws; valid text is written as it is.
TEST(DumpJson, IllFormedTextIsWrittenReplaced) {
  // The byte e9 announces a longer UTF-8 sequence, but the "." after it cannot continue one, so
  // only that byte is ill-formed and ".mp4" must survive.
  const Json value = {{"name\xff", "caf\xe9.mp4"}, {"ok", "kucing \xe2\x9c\x93"}};
  EXPECT_THROW((void)value.dump(), Json::type_error);
  // The bytes ef bf bd are U+FFFD in UTF-8; one stands for each bad byte, in the key as well as in
  // the value.
  EXPECT_EQ(orva_core::dump_json(value),
            "{\"name\xef\xbf\xbd\":\"caf\xef\xbf\xbd.mp4\",\"ok\":\"kucing \xe2\x9c\x93\"}");
  // The second argument is the indent width, and giving it puts each element on its own line.
  EXPECT_EQ(orva_core::dump_json(Json::array({1, "a"}), 2), "[\n  1,\n  \"a\"\n]");
}

}  // namespace
