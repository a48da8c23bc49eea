// orva_core/exceptions.hpp: the shared error root and the standard error kinds.
//   try { ... } catch (const orva_core::BaseError& e) { log(e.message()); }
// BaseError is deliberately not a std::exception: every concrete error derives from exactly one
// standard exception class (its "kind"), so `catch (const std::exception&)`, a catch of that kind
// and `catch (const BaseError&)` all see it, without an ambiguous second std::exception base.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_core {

// Diagnostics of an error: an object from text keys to JSON values.
using DebugInfo = Json;

// Root of the shared error taxonomy and of the sibling libraries' errors.
class BaseError {
 public:
  explicit BaseError(std::string message = {});
  BaseError(const BaseError&) = default;
  BaseError(BaseError&&) noexcept = default;
  BaseError& operator=(const BaseError&) = default;
  BaseError& operator=(BaseError&&) noexcept = default;
  virtual ~BaseError();

  // The public message; the error's text form.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // Concrete std-derived errors override this so that what() resolves to one function.
  [[nodiscard]] virtual const char* what() const noexcept { return message_.c_str(); }

  // Stable code and message template; empty when the class sets none.
  [[nodiscard]] virtual std::string_view code() const noexcept { return {}; }
  [[nodiscard]] virtual std::string_view default_message() const noexcept { return {}; }
  // The concrete class's own name, for diagnostics and logs (no RTTI demangling).
  [[nodiscard]] virtual std::string_view class_name() const noexcept { return "BaseError"; }

  // Throws this error by its dynamic type (never sliced). Every concrete class overrides it.
  [[noreturn]] virtual void raise() const;

  // The exception this error was raised from, if any.
  [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }
  void set_cause(std::exception_ptr cause) noexcept { cause_ = std::move(cause); }

  // Stack trace captured when the error was made, as text (may be empty).
  [[nodiscard]] const std::string& traceback() const noexcept { return traceback_; }

  // Mutable diagnostics; may be replaced by assignment.
  DebugInfo debug_info = DebugInfo::object();

 protected:
  void set_message(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
  std::string traceback_;
  std::exception_ptr cause_;
};

// Captures the current stack (skipping `skip` innermost frames) as text, one line per frame; binaries,
// libraries and sources are named by file name only, never with their folder.
std::string capture_stacktrace(std::size_t skip = 0);

// Standard kinds the C++ library lacks, each deriving from the closest standard class.
// value error -> std::invalid_argument, key lookup -> std::out_of_range, runtime -> std::runtime_error,
// operating-system error -> std::system_error.

// A value of the wrong dynamic kind (a number where text was expected, and so on).
class TypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A generic operating-system error (I/O failure) with errc::io_error. The time-out, file-not-found and
// permission kinds below derive from it, so one handler for OSError sees all four.
class OSError : public std::system_error {
 public:
  explicit OSError(const std::string& what = "input/output error");
  OSError(std::error_code code, const std::string& what);
};

// An operation ran past its time limit. An operating-system error with errc::timed_out.
class TimeoutError : public OSError {
 public:
  explicit TimeoutError(const std::string& what = "timed out");
};

// A file or object that does not exist. An operating-system error with errc::no_such_file_or_directory.
class FileNotFoundError : public OSError {
 public:
  explicit FileNotFoundError(const std::string& what = "not found");
};

// Access refused. An operating-system error with errc::permission_denied.
class PermissionError : public OSError {
 public:
  explicit PermissionError(const std::string& what = "permission denied");
};

// An optional component (library, plugin, package) that is not available.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operation was cancelled; passes every guard unconverted.
class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("operation cancelled") {}
  using std::runtime_error::runtime_error;
};

// True when `e` is a cancellation (asio's operation_aborted or CancelledError).
bool is_cancellation(const std::exception_ptr& e) noexcept;

}  // namespace orva_core
