// The test entry point shared by every test executable (compiled into each, not into support).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "orva_core/logger_manager.hpp"
#include "support/http_servers.hpp"

#ifdef ORVA_FATAL_GLIB_CRITICALS
#include <glib.h>
#endif

// Sanitizer settings compiled in, so that a test run by hand behaves as under CTest.
// Allocation stacks are unwound from their unwind tables (GLib and GStreamer have no frame pointers), so a leak
// is matched by where it really comes from, not by the library it was allocated in. Twelve frames reach the
// frame every suppression names, and through the standard library's allocator layers the function of ours that
// allocated: a map's node or a shared object's control block is allocated nine or ten frames below it
// (LeakReportsDeathTest keeps that true). Each frame more costs media tests CPU time, an unwind of each
// allocation being most of what the sanitizer adds to them (the default thirty cost twice what eight do).
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=12";
}
#ifdef ORVA_LSAN_SUPPRESSIONS
extern "C" const char* __lsan_default_options() {
  return "suppressions=" ORVA_LSAN_SUPPRESSIONS;
}
#endif
// ThreadSanitizer: the reports it cannot judge in uninstrumented libraries are suppressed (each with its reason
// in the file), and a lock-order report shows where both locks were taken.
#ifdef ORVA_TSAN_SUPPRESSIONS
extern "C" const char* __tsan_default_options() {
  return "suppressions=" ORVA_TSAN_SUPPRESSIONS ":second_deadlock_stack=1";
}
#endif

namespace {

// A temporary folder of this test process's own, made the process's TMPDIR, so that the checks that
// count entries of the temporary folder never see the files of tests running beside it.
std::filesystem::path private_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orva_tests_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  ::setenv("TMPDIR", pattern.c_str(), 1);
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  // Tests never contact the cloud instance-metadata address.
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  // The library's loggers start at warning; the tests read its info lines (unless the caller chose a level).
  setenv("ORVA_LOG_LEVEL", "info", 0);
  const std::filesystem::path temp = private_temp_folder();
#ifdef ORVA_FATAL_GLIB_CRITICALS
  // A GLib critical (a GStreamer call whose precondition failed) ends the program, as G_DEBUG=fatal-criticals
  // would: GLib reads that variable as it loads, before main, so it is set here for a run by hand too.
  const GLogLevelFlags fatal = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(fatal | G_LOG_LEVEL_CRITICAL));
#endif
  ::testing::InitGoogleTest(&argc, argv);
  orva_core::LoggerManager::set_console_enabled(false);
  orva_test::keep_tests_on_loopback();
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  if (!temp.empty()) std::filesystem::remove_all(temp, ec);
  return result;
}
