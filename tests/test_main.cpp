// The test entry point shared by every test executable (compiled into each, not into support).
#include <gtest/gtest.h>

#include "orva_core/logger_manager.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  orva_core::LoggerManager::set_console_enabled(false);
  return RUN_ALL_TESTS();
}
