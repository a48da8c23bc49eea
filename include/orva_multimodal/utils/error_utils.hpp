// orva_multimodal/utils/error_utils.hpp: keeps every failure of a block inside the error taxonomy.
//   auto to_error = [](const std::exception& e) {
//     return MediaOperationFailedError({.task = "frame sampling", .debug_info = exception_debug_info(e)}); };
//   auto frames = wrap_non_orva_errors(to_error, [&] { return run_pipeline(); });          // synchronous block
//   auto frames = co_await wrap_non_orva_errors(to_error, run_pipeline_async(options));   // awaited block
// BaseError and cancellation pass unchanged; any other exception is handed to the factory once, and the
// factory's error is thrown with the caught exception as its cause. Stateless; one call guards one block.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"

// After a standard header, so that __GLIBCXX__ is known: forced unwinding exists only in libstdc++.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace orva_multimodal::utils {

namespace detail {

// Throws the factory's result with `cause` attached: a BaseError (by value or pointer) is thrown by its
// dynamic type; any other object is thrown as is, nesting the cause.
template <class R>
[[noreturn]] void raise_converted(R&& result, const std::exception_ptr& cause) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_base_of_v<orva_core::BaseError, T>) {
    orva_core::raise_from(result, cause);
  } else if constexpr (requires {
                         result->raise();
                         result->set_cause(cause);
                       }) {
    if (!result) throw std::logic_error("the error factory returned no error");
    orva_core::raise_from(*result, cause);
  } else if constexpr (std::is_class_v<T> && !std::is_final_v<T>) {
    std::throw_with_nested(std::forward<R>(result));
  } else {
    throw std::forward<R>(result);
  }
}

// Classifies the exception in `caught` and throws what the guard lets out. Never returns.
template <class Factory>
[[noreturn]] void rethrow_foreign_as_orva(const std::exception_ptr& caught, Factory& to_orva_error) {
  try {
    std::rethrow_exception(caught);
  }
#if defined(__GLIBCXX__)
  catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  }
#endif
  catch (const orva_core::BaseError&) {
    throw;
  } catch (const std::exception& e) {
    if (orva_core::is_cancellation(caught)) throw;
    if constexpr (std::is_invocable_v<Factory&, const std::exception&>) {
      raise_converted(std::invoke(to_orva_error, e), caught);
    } else {
      raise_converted(std::invoke(to_orva_error, caught), caught);
    }
  } catch (...) {
    if constexpr (std::is_invocable_v<Factory&, const std::exception&>) {
      // A thrown value that is no std::exception: the factory sees a stand-in with a neutral text.
      const std::runtime_error stand_in("non-standard exception");
      raise_converted(std::invoke(to_orva_error, stand_in), caught);
    } else {
      raise_converted(std::invoke(to_orva_error, caught), caught);
    }
  }
}

}  // namespace detail

// Runs `block` and returns its result. A BaseError (any error of the taxonomy or of a sibling library) and
// a cancellation leave unchanged; any other exception is passed once to `to_orva_error` (callable with
// `const std::exception&`, or with the `std::exception_ptr`), whose returned error is thrown with the
// caught exception as its cause. An exception thrown by the factory itself propagates as it is.
template <class Factory, std::invocable Block>
decltype(auto) wrap_non_orva_errors(Factory to_orva_error, Block&& block) {
  try {
    return std::invoke(std::forward<Block>(block));
  }
#if defined(__GLIBCXX__)
  catch (abi::__forced_unwind&) {
    throw;  // never captured: thread cancellation must finish unwinding
  }
#endif
  catch (...) {
    detail::rethrow_foreign_as_orva(std::current_exception(), to_orva_error);
  }
}

// The same guard around awaited work: awaits `block` and converts as above. A cancellation delivered at an
// await inside `block` passes through unchanged.
template <class Factory, class T>
orva_core::Task<T> wrap_non_orva_errors(Factory to_orva_error, orva_core::Task<T> block) {
  std::exception_ptr caught;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(block);
      co_return;
    } catch (...) {
      caught = std::current_exception();
    }
  } else {
    try {
      co_return co_await std::move(block);
    } catch (...) {
      caught = std::current_exception();
    }
  }
  // Converted outside the handler: a coroutine must not suspend inside a catch block.
  detail::rethrow_foreign_as_orva(caught, to_orva_error);
}

}  // namespace orva_multimodal::utils
