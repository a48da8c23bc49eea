// orva_core/logger_manager.hpp: named loggers with printf-style messages, over spdlog.
//   auto log = orva_core::LoggerManager().get_logger("MyConverter");
//   log->info("converted %d frames from %s", n, label);
// Loggers are shared and thread-safe. With no arguments a message is logged as given (no formatting).
#pragma once

#include <fmt/printf.h>

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace orva_core {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

std::string_view to_string(LogLevel level) noexcept;

class Logger {
 public:
  explicit Logger(std::string name);
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // Virtual so that a logger that wraps another (a redacting one) can follow the wrapped logger's level.
  [[nodiscard]] virtual LogLevel level() const noexcept;
  virtual void set_level(LogLevel level);
  [[nodiscard]] virtual bool is_enabled_for(LogLevel level) const noexcept;

  // Logs a finished text. Never throws.
  virtual void log(LogLevel level, std::string_view text) noexcept;

  // printf-style: the template is formatted only when there are arguments and the level is on.
  template <class... Args>
  void logf(LogLevel level, std::string_view format, const Args&... args) noexcept {
    if (!is_enabled_for(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      log(level, format);
    } else {
      std::string text;
      try {
        text = fmt::sprintf(format, args...);
      } catch (...) {
        text = std::string(format);
      }
      log(level, text);
    }
  }
  template <class... Args>
  void debug(std::string_view f, const Args&... a) noexcept {
    logf(LogLevel::debug, f, a...);
  }
  template <class... Args>
  void info(std::string_view f, const Args&... a) noexcept {
    logf(LogLevel::info, f, a...);
  }
  template <class... Args>
  void warning(std::string_view f, const Args&... a) noexcept {
    logf(LogLevel::warning, f, a...);
  }
  template <class... Args>
  void error(std::string_view f, const Args&... a) noexcept {
    logf(LogLevel::error, f, a...);
  }
  template <class... Args>
  void critical(std::string_view f, const Args&... a) noexcept {
    logf(LogLevel::critical, f, a...);
  }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> impl_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Hands out one shared logger per name. All loggers write to the same sinks (stderr by default).
class LoggerManager {
 public:
  // An empty name gives the library's default logger, named "orva".
  [[nodiscard]] LoggerPtr get_logger(std::string_view name = {}) const;
  // The level new loggers start with (default: info).
  static void set_default_level(LogLevel level);
  // Silences or restores the stderr sink (tests keep output clean).
  static void set_console_enabled(bool enabled);
};

}  // namespace orva_core
