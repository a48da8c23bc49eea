#include "orva_core/exceptions.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>

namespace orva_core {

BaseError::BaseError(std::string message) : message_(std::move(message)), traceback_(capture_stacktrace(2)) {}

BaseError::~BaseError() = default;

namespace {

// The last component of a path. Frames name binaries, libraries and sources by file name alone, so that
// no local folder (a build tree, a home directory) reaches a log or a diagnostic through a trace.
std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string capture_stacktrace(std::size_t skip) {
  try {
    const boost::stacktrace::stacktrace trace(skip + 1, 64);
    std::string out;
    std::size_t index = 0;
    for (const boost::stacktrace::frame& frame : trace) {
      out += fmt::format("{:2}# ", index++);
      const std::string function = frame.name();
      out += function.empty() ? fmt::format("{}", frame.address()) : function;
      Dl_info module{};
      if (dladdr(frame.address(), &module) != 0 && module.dli_fname != nullptr) {
        out += " in ";
        out += file_name(module.dli_fname);
      }
      if (const std::string source = frame.source_file(); !source.empty()) {
        out += fmt::format(" at {}:{}", file_name(source), frame.source_line());
      }
      out += '\n';
    }
    return out;
  } catch (...) {
    return {};
  }
}

TimeoutError::TimeoutError(const std::string& what) : OSError(std::make_error_code(std::errc::timed_out), what) {}
FileNotFoundError::FileNotFoundError(const std::string& what)
    : OSError(std::make_error_code(std::errc::no_such_file_or_directory), what) {}
PermissionError::PermissionError(const std::string& what)
    : OSError(std::make_error_code(std::errc::permission_denied), what) {}
// An OS error's text is the sentence it was given: every sentence the library writes already says what
// happened (and names the cause where it matters), so the code's own words are not added after it as
// std::system_error does ("The key file is a FIFO, not a regular file.: Invalid argument", "No space left on
// device: No space left on device"). std::system_error keeps its text in its std::runtime_error base, whose
// what() it does not override: that text is replaced, the code stays.
OSError::OSError(const std::string& what) : OSError(std::make_error_code(std::errc::io_error), what) {}
OSError::OSError(std::error_code code, const std::string& what) : std::system_error(code, what) {
  static_cast<std::runtime_error&>(*this) = std::runtime_error(what);
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    return true;
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace {

std::string unqualified(const char* mangled) {
  std::string name = boost::core::demangle(mangled);
  // boost::throw_exception and std::throw_with_nested wrap what they throw; the wrapped class is the one
  // callers know.
  for (const std::string_view wrap :
       {std::string_view("boost::wrapexcept<"), std::string_view("std::_Nested_exception<")}) {
    if (name.rfind(wrap, 0) == 0 && name.size() > wrap.size() && name.back() == '>') {
      name = name.substr(wrap.size(), name.size() - wrap.size() - 1);
    }
  }
  if (const auto lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace

std::string type_name(const std::exception& error) {
  if (const auto* base = dynamic_cast<const BaseError*>(&error)) return std::string(base->class_name());
  if (const auto* named = dynamic_cast<const NamedError*>(&error)) return std::string(named->type_name());
  // A refused option reads as the value error it is.
  if (dynamic_cast<const OptionValueError*>(&error) != nullptr) return "invalid_argument";
  return unqualified(typeid(error).name());
}

std::string type_name(const std::exception_ptr& error) {
  if (!error) return "UnknownError";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return type_name(e);
  } catch (const BaseError& e) {
    return std::string(e.class_name());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? unqualified(type->name()) : std::string("UnknownError");
  }
}

}  // namespace orva_core
