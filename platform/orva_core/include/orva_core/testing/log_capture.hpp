// orva_core/testing/log_capture.hpp: captures log records while alive, for tests.
//   orva_core::testing::LogCapture logs;  ... ; EXPECT_TRUE(logs.contains("failed"));
//   orva_core::testing::ScopedLogLevel debug("orva_multimodal.utils.s3_utils", LogLevel::debug);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/logger_manager.hpp"

namespace orva_core::testing {

struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogRecord> records() const;
  // True when any captured message contains `needle`.
  [[nodiscard]] bool contains(std::string_view needle) const;
  // All captured messages joined by newlines.
  [[nodiscard]] std::string text() const;
  void clear();

  // Called by the logging layer; not for direct use.
  void add(LogRecord record);

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Sets a logger's level while alive and puts the previous level back when it ends (also on failure).
class ScopedLogLevel {
 public:
  ScopedLogLevel(std::string_view logger_name, LogLevel level);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  LoggerPtr logger_;
  LogLevel previous_;
};

}  // namespace orva_core::testing
