/*
 * Wraps another logger and passes messages, arguments and finished text through redaction before
 * that logger receives them. A log call first asks the wrapped logger whether the level is
 * enabled, then goes through _log, _redact_log_inputs and write. The extra keys and the merged set
 * built from them are shared between threads under keys_mutex_.
 */
#include "orva_multimodal/utils/safe_logger.hpp"

#include <stdexcept>

#include "orva_core/text_format.hpp"

namespace orva_multimodal::utils {

namespace {

using orva_core::Json;

bool is_structured(const Json& message) {
  return message.is_object() || message.is_array();
}

}  // namespace

// The base class is built before the members, so the name is read before the logger is moved away.
// The logger must not be null.
SafeLogger::SafeLogger(orva_core::LoggerPtr logger, orva_core::Json extra)
    : orva_core::Logger(logger->name()),
      logger_(std::move(logger)),
      extra_(extra.empty() ? orva_core::Json::object() : std::move(extra)) {
  // The qualified call sets just the base class's copy of the level; the wrapped logger already
  // has it.
  orva_core::Logger::set_level(logger_->level());
}

SafeLogger::SafeLogger(orva_core::LoggerPtr logger, orva_core::Json extra, const SafeKeys& safe_keys)
    : SafeLogger(std::move(logger), std::move(extra)) {
  add_safe_keys(safe_keys);
}

// Keys add up over calls. The merged set is built anew and swapped in, so a reader that still
// holds the previous set sees it unchanged.
void SafeLogger::add_safe_keys(const SafeKeys& keys) {
  std::lock_guard lock(keys_mutex_);
  for (const auto& key : keys.keys()) extra_safe_keys_.insert(detail::lower_key(key));
  if (extra_safe_keys_.empty()) return;
  auto merged = std::make_shared<KeySet>(SAFE_KEYS);
  merged->insert(extra_safe_keys_.begin(), extra_safe_keys_.end());
  effective_keys_ = std::move(merged);
}

std::shared_ptr<const KeySet> SafeLogger::_safe_keys() const {
  std::lock_guard lock(keys_mutex_);
  if (effective_keys_) return effective_keys_;
  // SAFE_KEYS itself, not a copy; it lives as long as the program.
  return {std::shared_ptr<const KeySet>(), &SAFE_KEYS};
}

// Numbers, booleans and null come back unchanged.
orva_core::Json SafeLogger::process(orva_core::Json message) const {
  if (is_structured(message)) return redact_sensitive_data(std::move(message), *_safe_keys());
  if (message.is_string()) return redact_text(message.get_ref<const std::string&>());
  return message;
}

SafeLogger::LogCall SafeLogger::_redact_log_inputs(orva_core::Json message, std::vector<orva_core::Json> args) const {
  const auto keys = _safe_keys();
  for (auto& arg : args) arg = redact_sensitive_data(std::move(arg), *keys);
  // The arguments are placed first and the finished text is redacted, so redaction sees both
  // together. The returned argument list is empty, which keeps write from formatting a second
  // time.
  if (message.is_string() && !args.empty()) {
    const auto& text = message.get_ref<const std::string&>();
    std::string formatted;
    try {
      formatted = redact_text(orva_core::percent_format(text, args));
    } catch (const std::exception&) {
      // Arguments that do not fit the format are dropped, and the redacted message is written
      // without them.
      formatted = redact_text(text);
    }
    return {std::move(formatted), {}};
  }
  return {process(std::move(message)), std::move(args)};
}

void SafeLogger::_log(orva_core::LogLevel level, orva_core::Json message, std::vector<orva_core::Json> args) noexcept {
  try {
    write(level, _redact_log_inputs(std::move(message), std::move(args)));
  } catch (...) {
    // Log calls never throw; a call that cannot be redacted is not written.
  }
}

void SafeLogger::write(orva_core::LogLevel level, LogCall call) const {
  // A string without arguments was already redacted by _redact_log_inputs.
  if (call.message.is_string() && call.args.empty()) {
    logger_->log(level, call.message.get_ref<const std::string&>());
    return;
  }
  // A structured or scalar message becomes text here, with its (masked) arguments applied; the text
  // is redacted once more so that an argument placed into it cannot carry a secret through.
  std::string text = orva_core::py_str(call.message);
  if (!call.args.empty()) {
    try {
      text = orva_core::percent_format(text, call.args);
    } catch (const std::exception&) {
      // The rendered message alone is still worth writing.
    }
  }
  logger_->log(level, redact_text(text));
}

void SafeLogger::log(orva_core::LogLevel level, std::string_view text) noexcept {
  if (!is_enabled_for(level)) return;
  try {
    // Building the message can throw before _log's own handler is entered, hence the handler here.
    _log(level, std::string(text), {});
  } catch (...) {
    // Log calls never throw.
  }
}

bool SafeLogger::is_enabled_for(orva_core::LogLevel level) const noexcept {
  return logger_->is_enabled_for(level);
}

orva_core::LogLevel SafeLogger::level() const noexcept {
  return logger_->level();
}

void SafeLogger::set_level(orva_core::LogLevel level) {
  // Filtering follows the wrapped logger; the base copy is kept in step with it.
  logger_->set_level(level);
  orva_core::Logger::set_level(level);
}

std::shared_ptr<SafeLogger> get_safe_logger(std::string_view name) {
  return std::make_shared<SafeLogger>(orva_core::LoggerManager().get_logger(name), orva_core::Json::object());
}

std::shared_ptr<SafeLogger> get_safe_logger(std::string_view name, const SafeKeys& safe_keys) {
  return std::make_shared<SafeLogger>(orva_core::LoggerManager().get_logger(name), orva_core::Json::object(),
                                      safe_keys);
}

}  // namespace orva_multimodal::utils
