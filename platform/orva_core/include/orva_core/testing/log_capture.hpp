// orva_core/testing/log_capture.hpp: captures log records while alive, for tests.
//   orva_core::testing::LogCapture logs;  ... ; EXPECT_TRUE(logs.contains("failed"));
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

}  // namespace orva_core::testing
