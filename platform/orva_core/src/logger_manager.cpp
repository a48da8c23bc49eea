/*
 * Keeps one process-wide registry of named loggers that write through spdlog to a single shared
 * set of sinks. LoggerManager creates loggers on demand and changes levels and sinks; ModuleLogger
 * caches the pointer it gets from there. A message passes the logger's level check first, then
 * goes to the sinks, then to each registered LogCapture. One registry mutex guards the logger map
 * and another guards the capture list. The registry is built on first use and lives until the
 * process ends.
 */
#include "orva_core/logger_manager.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "orva_core/environment.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/text_format.hpp"

namespace orva_core {

namespace {

spdlog::level::level_enum to_spd(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::warning:
      return spdlog::level::warn;
    case LogLevel::error:
      return spdlog::level::err;
    case LogLevel::critical:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// An unset variable quietly gives warning, and so does an unknown name after a notice on stderr.
LogLevel initial_level() {
  const std::optional<std::string> text = env_value("ORVA_LOG_LEVEL");
  if (!text) return LogLevel::warning;
  if (const auto level = log_level_from_text(*text)) return *level;
  // Written with fprintf because this runs while the Registry is being constructed: a logger here
  // would enter registry() again before its static is initialized.
  std::fprintf(stderr, "orva: ORVA_LOG_LEVEL names no level (debug, info, warning, error, critical); using warning\n");
  return LogLevel::warning;
}

// `mutex` guards `loggers` and `capture_mutex` guards `captures`. The default level is atomic so
// that a Logger constructor can read it while get_logger already holds `mutex`; locking again
// there would deadlock.
struct Registry {
  std::mutex mutex;
  std::map<std::string, LoggerPtr, std::less<>> loggers;
  // Every logger is given this same sink, so adding or removing a target takes effect for loggers
  // that already exist.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Held apart from `sinks` so that the same console sink can be taken out and put back later.
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> console =
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  // Quiet until the host asks: warning, or what ORVA_LOG_LEVEL names.
  std::atomic<LogLevel> default_level{initial_level()};
  std::mutex capture_mutex;
  // Not owned: each LogCapture adds its own address when constructed and removes it when
  // destroyed.
  std::vector<testing::LogCapture*> captures;

  Registry() {
    console->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ [%n] %v");
    sinks->add_sink(console);
  }
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: loggers may be used during static destruction
  return *r;
}

}  // namespace

std::string_view to_string(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::critical:
      return "CRITICAL";
  }
  return "INFO";
}

// The default level is read once, here; a later set_default_level does not reach this logger.
Logger::Logger(std::string name)
    : name_(std::move(name)), impl_(std::make_shared<spdlog::logger>(name_, registry().sinks)) {
  impl_->set_level(to_spd(registry().default_level.load()));
}

// Folds spdlog's wider scale into five levels: trace reads as debug, and whatever lies above err
// reads as critical.
LogLevel Logger::level() const noexcept {
  switch (impl_->level()) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return LogLevel::debug;
    case spdlog::level::info:
      return LogLevel::info;
    case spdlog::level::warn:
      return LogLevel::warning;
    case spdlog::level::err:
      return LogLevel::error;
    default:
      return LogLevel::critical;
  }
}

void Logger::set_level(LogLevel level) {
  impl_->set_level(to_spd(level));
}

bool Logger::is_enabled_for(LogLevel level) const noexcept {
  return impl_->should_log(to_spd(level));
}

// A message below the logger's level returns early, so captures do not see it either.
void Logger::log(LogLevel level, std::string_view text) noexcept {
  try {
    if (!is_enabled_for(level)) return;
    // The text goes in as an argument, not as the format, so braces inside it are written as they
    // are.
    impl_->log(to_spd(level), "{}", text);
    auto& r = registry();
    // Held while the captures are called, so a capture cannot finish its destruction while a
    // record is being added to it.
    std::lock_guard lock(r.capture_mutex);
    for (auto* capture : r.captures) capture->add({name_, level, std::string(text)});
  } catch (...) {
    // Logging never throws.
  }
}

// With no arguments the text skips percent_format, so a message such as "100%" needs no escaping.
// A message that is not a string is rendered with py_str first.
void Logger::_log(LogLevel level, Json message, std::vector<Json> args) noexcept {
  try {
    std::string text = message.is_string() ? message.get<std::string>() : py_str(message);
    if (!args.empty()) {
      try {
        text = percent_format(text, args);
      } catch (const std::exception&) {
        // The values do not fit the template: the template is written as it stands.
      }
    }
    log(level, text);
  } catch (...) {
    // Logging never throws.
  }
}

// Caching a raw pointer works because the registry map keeps a shared pointer to each logger,
// erases none and is never destroyed. The release store pairs with the acquire load, so a thread
// that sees the pointer also sees the finished logger.
Logger* ModuleLogger::operator()() const {
  Logger* logger = logger_.load(std::memory_order_acquire);
  if (logger == nullptr) {
    // Two threads may both look the name up; they find the same shared logger.
    logger = LoggerManager().get_logger(name_).get();
    logger_.store(logger, std::memory_order_release);
  }
  return logger;
}

// An empty name means the logger "orva". Lookup and insertion happen under one lock, so two
// threads asking for a new name get the same object.
LoggerPtr LoggerManager::get_logger(std::string_view name) const {
  auto& r = registry();
  std::string key = name.empty() ? std::string("orva") : std::string(name);
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(key);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<Logger>(key);
  r.loggers.emplace(key, logger);
  return logger;
}

// Changes only loggers created from now on; set_level also changes the existing ones.
void LoggerManager::set_default_level(LogLevel level) {
  registry().default_level = level;
}

// The lock spans both steps, so get_logger cannot add a logger in between that starts with the old
// default and is missed by the loop.
void LoggerManager::set_level(LogLevel level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.default_level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

void LoggerManager::add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (sink) registry().sinks->add_sink(std::move(sink));
}

void LoggerManager::remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sinks->remove_sink(sink);
}

// Ignores case but trims nothing: "WARN" gives warning, while " info" gives no level.
std::optional<LogLevel> log_level_from_text(std::string_view text) noexcept {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "debug") return LogLevel::debug;
  if (lower == "info") return LogLevel::info;
  if (lower == "warning" || lower == "warn") return LogLevel::warning;
  if (lower == "error") return LogLevel::error;
  if (lower == "critical") return LogLevel::critical;
  return std::nullopt;
}

void LoggerManager::set_console_enabled(bool enabled) {
  auto& r = registry();
  // Removing first keeps a repeated enable from adding the console twice, which would print each
  // line twice.
  r.sinks->remove_sink(r.console);
  if (enabled) r.sinks->add_sink(r.console);
}

namespace testing {

LogCapture::LogCapture() {
  auto& r = registry();
  std::lock_guard lock(r.capture_mutex);
  r.captures.push_back(this);
}

// Waits for a log call that is handing out records; after the erase no later call can reach this
// object.
LogCapture::~LogCapture() {
  auto& r = registry();
  std::lock_guard lock(r.capture_mutex);
  r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
}

void LogCapture::add(LogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const LogRecord& r) { return r.message.find(needle) != std::string::npos; });
}

std::string LogCapture::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& r : records_) {
    if (!out.empty()) out += '\n';
    out += r.message;
  }
  return out;
}

// Remembers the level found at construction and puts it back at the end, so nested scopes on one
// logger must end in reverse order.
ScopedLogLevel::ScopedLogLevel(std::string_view logger_name, LogLevel level)
    : logger_(LoggerManager().get_logger(logger_name)), previous_(logger_->level()) {
  logger_->set_level(level);
}

ScopedLogLevel::~ScopedLogLevel() {
  logger_->set_level(previous_);
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace testing

}  // namespace orva_core
