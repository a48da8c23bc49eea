// orva_core/logger_manager.hpp: named loggers with printf-style messages, over spdlog.
//   auto log = orva_core::LoggerManager().get_logger("MyConverter");
//   log->info("converted %d frames from %s", n, label);
//   constinit orva_core::ModuleLogger gst_logger("orva_multimodal.utils.gst_utils");   // a module's logger
//   gst_logger()->debug("...");
// Loggers are shared and thread-safe. With no arguments a message is logged as given (no formatting).
// Every call reaches one hook, `_log(level, message, args)` (arguments as JSON), whichever pointer type
// it is made through; the base formats with orva_core::percent_format, and a logger that redacts
// overrides that hook alone.
#pragma once

#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
}  // namespace spdlog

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

  // The hook behind every printf-style call: the message (a text template, or a structured value) and
  // its arguments. The base writes the template filled by percent_format (as written when the
  // arguments do not fit, never an error); structured messages are written in their text form.
  virtual void _log(LogLevel level, Json message, std::vector<Json> args) noexcept;

  // printf-style: the template is formatted only when there are arguments and the level is on. A
  // temporary argument is moved into the call, never copied.
  // Arguments are anything orva_core::Json holds (texts, numbers, booleans, mappings, lists, the string
  // enumerations); `message` is a text or anything Json holds.
  template <class Message, class... Args>
  void logf(LogLevel level, const Message& message, Args&&... args) noexcept {
    if (!is_enabled_for(level)) return;
    try {
      std::vector<Json> values;
      values.reserve(sizeof...(Args));
      (values.emplace_back(std::forward<Args>(args)), ...);
      Json msg;
      if constexpr (std::convertible_to<const Message&, std::string_view>) {
        msg = std::string(std::string_view(message));
      } else {
        msg = Json(message);
      }
      _log(level, std::move(msg), std::move(values));
    } catch (...) {
      // Log calls never throw; a call whose values cannot be converted is not written.
    }
  }
  template <class Message, class... Args>
  void debug(const Message& m, Args&&... a) noexcept {
    logf(LogLevel::debug, m, std::forward<Args>(a)...);
  }
  template <class Message, class... Args>
  void info(const Message& m, Args&&... a) noexcept {
    logf(LogLevel::info, m, std::forward<Args>(a)...);
  }
  template <class Message, class... Args>
  void warning(const Message& m, Args&&... a) noexcept {
    logf(LogLevel::warning, m, std::forward<Args>(a)...);
  }
  template <class Message, class... Args>
  void error(const Message& m, Args&&... a) noexcept {
    logf(LogLevel::error, m, std::forward<Args>(a)...);
  }
  template <class Message, class... Args>
  void critical(const Message& m, Args&&... a) noexcept {
    logf(LogLevel::critical, m, std::forward<Args>(a)...);
  }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> impl_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Hands out one shared logger per name. All loggers write to the same sinks (stderr by default).
// Loggers start at the warning level, or at the level the ORVA_LOG_LEVEL environment variable names when
// the first logger is made ("debug", "info", "warning", "error" or "critical", any letter case). A host
// sets the level and adds its own sink (any spdlog sink) at start-up:
//   orva_core::LoggerManager::set_level(orva_core::LogLevel::info);
//   orva_core::LoggerManager::add_sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>("orva.log"));
//   orva_core::LoggerManager::set_console_enabled(false);   // only the host's sink
class LoggerManager {
 public:
  // An empty name gives the library's default logger, named "orva".
  [[nodiscard]] LoggerPtr get_logger(std::string_view name = {}) const;
  // The level new loggers start with.
  static void set_default_level(LogLevel level);
  // The level of every logger, those made so far and those to come.
  static void set_level(LogLevel level);
  // Silences or restores the stderr sink (tests keep output clean).
  static void set_console_enabled(bool enabled);
  // Every logger also writes to `sink` (with the sink's own pattern and level) until it is removed.
  static void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
  static void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
};

// The level a text names ("debug", "info", "warning" or "warn", "error", "critical"; any letter case), or
// nullopt for any other text.
[[nodiscard]] std::optional<LogLevel> log_level_from_text(std::string_view text) noexcept;

// A module's logger, declared once at namespace scope of the module's source file and fetched on first
// use (safe during static initialisation and destruction), under a name of the file's own (the libraries are
// unity builds, so two files' anonymous namespaces may share a translation unit):
//   namespace { constinit orva_core::ModuleLogger s3_logger("orva_multimodal.utils.s3_utils"); }
//   s3_logger()->info("fetched %s", label);
class ModuleLogger {
 public:
  constexpr explicit ModuleLogger(std::string_view name) noexcept : name_(name) {}
  ModuleLogger(const ModuleLogger&) = delete;
  ModuleLogger& operator=(const ModuleLogger&) = delete;
  // The shared logger of the name (the manager keeps every logger for the life of the process).
  Logger* operator()() const;

 private:
  std::string_view name_;
  mutable std::atomic<Logger*> logger_{nullptr};
};

}  // namespace orva_core
