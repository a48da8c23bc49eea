// The test entry point shared by every test executable (compiled into each, not into support).
#include <gtest/gtest.h>

#include <cstdlib>

#include "orva_core/logger_manager.hpp"
#include "support/http_servers.hpp"

// Sanitizer settings compiled in, so that a test run by hand behaves as under CTest.
// Allocation stacks are unwound in full (GLib and GStreamer have no frame pointers), so a leak is matched
// by where it really comes from, not by the library it was allocated in.
extern "C" const char* __asan_default_options() { return "detect_leaks=1:fast_unwind_on_malloc=0"; }
#ifdef ORVA_LSAN_SUPPRESSIONS
extern "C" const char* __lsan_default_options() { return "suppressions=" ORVA_LSAN_SUPPRESSIONS; }
#endif

int main(int argc, char** argv) {
  // Tests never contact the cloud instance-metadata address.
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  ::testing::InitGoogleTest(&argc, argv);
  orva_core::LoggerManager::set_console_enabled(false);
  orva_test::keep_tests_on_loopback();
  return RUN_ALL_TESTS();
}
