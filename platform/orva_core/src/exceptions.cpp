#include "orva_core/exceptions.hpp"

#include <boost/asio/error.hpp>
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>
#include <sstream>

namespace orva_core {

BaseError::BaseError(std::string message) : message_(std::move(message)), traceback_(capture_stacktrace(2)) {}

BaseError::~BaseError() = default;

void BaseError::raise() const {
  throw *this;
}

std::string capture_stacktrace(std::size_t skip) {
  try {
    std::ostringstream out;
    out << boost::stacktrace::stacktrace(skip + 1, 64);
    return out.str();
  } catch (...) {
    return {};
  }
}

TimeoutError::TimeoutError(const std::string& what) : OSError(std::make_error_code(std::errc::timed_out), what) {}
FileNotFoundError::FileNotFoundError(const std::string& what)
    : OSError(std::make_error_code(std::errc::no_such_file_or_directory), what) {}
PermissionError::PermissionError(const std::string& what)
    : OSError(std::make_error_code(std::errc::permission_denied), what) {}
OSError::OSError(const std::string& what) : std::system_error(std::make_error_code(std::errc::io_error), what) {}
OSError::OSError(std::error_code code, const std::string& what) : std::system_error(code, what) {}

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

}  // namespace orva_core
