// orva_multimodal/utils/safe_logger.hpp: a logger that takes secrets out of every call before the
// shared, named logger of orva_core writes it.
//   auto log = get_safe_logger("orva_multimodal.builder", {"account"});
//   log->info("building %s with %s", "audio", config);            // config (JSON): unsafe keys -> "REDACTED"
//   log->info("%(model)s via %(api_key)s", orva_core::Json{...});  // named placeholders from one mapping
// Arguments are masked against the allow-list, the message is formatted the way a printf-style "%"
// template is read in the library's messages, and the text is passed through redact_text. At a level
// that is off nothing is converted, formatted or redacted. Log calls never throw; safe from any thread.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::utils {

// Safe keys given as one text (one key) or as a collection of texts.
class SafeKeys {
 public:
  SafeKeys(std::string_view key) : keys_{std::string(key)} {}  // NOLINT(google-explicit-constructor)
  SafeKeys(const char* key) : keys_{std::string(key)} {}       // NOLINT(google-explicit-constructor)
  SafeKeys(const std::string& key) : keys_{key} {}             // NOLINT(google-explicit-constructor)
  SafeKeys(std::initializer_list<std::string_view> keys) : keys_(keys.begin(), keys.end()) {}
  template <std::ranges::input_range R>
  requires(!std::convertible_to<const R&, std::string_view> &&
           std::convertible_to<std::ranges::range_reference_t<const R&>, std::string_view>)
      SafeKeys(const R& keys) {  // NOLINT(google-explicit-constructor)
    for (auto&& key : keys) keys_.emplace_back(std::string_view(key));
  }

  [[nodiscard]] const std::vector<std::string>& keys() const noexcept { return keys_; }

 private:
  std::vector<std::string> keys_;
};

// A logger that wraps one shared logger of orva_core and redacts each call before passing it on.
// Level checks and level changes go to the wrapped logger, which is shared with every other holder of
// its name. Keys registered on one instance never change what another instance keeps.
class SafeLogger : public orva_core::Logger {
 public:
  // One log call after redaction: the message (text or structured) and its printf-style arguments.
  struct LogCall {
    orva_core::Json message;
    std::vector<orva_core::Json> args;
  };

  // Wraps `logger`; `extra` is kept as given (an empty object when it is empty or not given).
  explicit SafeLogger(orva_core::LoggerPtr logger, orva_core::Json extra = orva_core::Json::object());
  // The same, with `safe_keys` registered on this instance.
  SafeLogger(orva_core::LoggerPtr logger, orva_core::Json extra, const SafeKeys& safe_keys);

  // The wrapped logger.
  [[nodiscard]] const orva_core::LoggerPtr& logger() const noexcept { return logger_; }
  // Fields kept with the instance; no record carries them.
  [[nodiscard]] const orva_core::Json& extra() const noexcept { return extra_; }

  // Registers further safe keys, each lower-cased, on this instance only.
  void add_safe_keys(const SafeKeys& keys);
  template <class... Keys>
  requires(sizeof...(Keys) > 1) void add_safe_keys(const Keys&... keys) { (add_safe_keys(SafeKeys(keys)), ...); }

  // The effective allow-list: SAFE_KEYS itself while no key is registered, else a new union.
  [[nodiscard]] virtual std::shared_ptr<const KeySet> _safe_keys() const;
  // A structured message masked against the allow-list, a text message text-redacted, others unchanged.
  [[nodiscard]] virtual orva_core::Json process(orva_core::Json message) const;
  // Masks every argument; a text message with arguments comes back formatted, text-redacted and
  // without arguments (unformatted but still redacted when the arguments do not fit the template).
  [[nodiscard]] virtual LogCall _redact_log_inputs(orva_core::Json message, std::vector<orva_core::Json> args) const;
  // Redacts one call (through _redact_log_inputs) and writes it through the wrapped logger: the hook
  // every entry point reaches, through this type or through an orva_core::LoggerPtr alike. The level
  // is not checked again here.
  void _log(orva_core::LogLevel level, orva_core::Json message, std::vector<orva_core::Json> args) noexcept override;

  // A finished text, passed on text-redacted.
  void log(orva_core::LogLevel level, std::string_view text) noexcept override;

  // The wrapped logger's answer.
  [[nodiscard]] bool is_enabled_for(orva_core::LogLevel level) const noexcept override;
  // The wrapped logger's level.
  [[nodiscard]] orva_core::LogLevel level() const noexcept override;
  // Sets the wrapped logger's level first (every holder of the name sees it), then this instance's own.
  void set_level(orva_core::LogLevel level) override;

 private:
  // Writes a call that _redact_log_inputs has returned.
  void write(orva_core::LogLevel level, LogCall call) const;

  orva_core::LoggerPtr logger_;
  orva_core::Json extra_;
  mutable std::mutex keys_mutex_;
  KeySet extra_safe_keys_;
  std::shared_ptr<const KeySet> effective_keys_;
};

// A new redacting logger around the shared logger orva_core gives for `name`.
std::shared_ptr<SafeLogger> get_safe_logger(std::string_view name = {});
// The same, with `safe_keys` (one text or a collection of texts) registered on it.
std::shared_ptr<SafeLogger> get_safe_logger(std::string_view name, const SafeKeys& safe_keys);

}  // namespace orva_multimodal::utils
