// The test entry point shared by every test executable (compiled into each, not into support).
#include <gtest/gtest.h>

#include "orva_core/logger_manager.hpp"
#include "support/http_servers.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  orva_core::LoggerManager::set_console_enabled(false);
  orva_test::keep_tests_on_loopback();
  return RUN_ALL_TESTS();
}
