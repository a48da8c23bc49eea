// orva_core/error_guard.hpp: the one guard that keeps a block's failures inside a taxonomy.
//   static const orva_core::Translation kClientErrors[] = {
//       orva_core::on<orva_clients::SnowflakeOperationalError>([](const auto&) { return Unavailable({...}); }),
//       orva_core::on<orva_clients::SnowflakeDatabaseError>([](const auto&) { return ConfigError({...}); }),
//   };
//   auto rows = orva_core::guard(kClientErrors, [&] { return session->execute(sql, params); });
//   auto text = co_await orva_core::guard(kClientErrors, fetch(url));          // awaited block
//   auto x = orva_core::guard({orva_core::on_any(to_error)}, [&] { return run(); });   // everything else
// A taxonomy error (orva_core::BaseError), a cancellation and forced unwinding always pass unchanged. Any
// other exception goes to the first row of the table whose type it has; that row's error is thrown with the
// caught exception as its cause (unless the row says `drop_cause`, for failures whose text must not travel
// with the new error). An exception no row takes passes unchanged. Translation is data: a family (invoker,
// client, source, pipeline) keeps its table beside its errors. Stateless; safe from any thread.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/validation.hpp"

// After a standard header, so that __GLIBCXX__ is known: forced unwinding exists only in libstdc++.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace orva_core {

namespace detail {

// Throws a factory's result with `cause` attached: a BaseError (by value or pointer) is thrown by its
// dynamic type; any other exception object is thrown as is, nesting the cause.
template <class R>
[[noreturn]] void raise_converted(R&& result, const std::exception_ptr& cause) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_base_of_v<BaseError, T>) {
    if (cause) {
      raise_from(result, cause);
    } else {
      result.raise();
    }
  } else if constexpr (requires {
                         result->raise();
                         result->set_cause(cause);
                       }) {
    if (!result) throw std::logic_error("the error factory returned no error");
    if (cause) raise_from(*result, cause);
    result->raise();
  } else if constexpr (std::is_class_v<T> && !std::is_final_v<T>) {
    if (cause) std::throw_with_nested(std::forward<R>(result));
    throw std::forward<R>(result);
  } else {
    throw std::forward<R>(result);
  }
}

// Runs `make` on the caught error and throws what it gives (or lets `make` throw itself).
template <class E, class Make>
[[noreturn]] void run_translation(Make& make, const E& error, const std::exception_ptr& caught, bool keep_cause) {
  const std::exception_ptr cause = keep_cause ? caught : std::exception_ptr{};
  if constexpr (std::is_invocable_v<Make&, const E&, const std::exception_ptr&>) {
    using R = std::invoke_result_t<Make&, const E&, const std::exception_ptr&>;
    if constexpr (std::is_void_v<R>) {
      std::invoke(make, error, caught);
      throw std::logic_error("an error translation returned without throwing");
    } else {
      raise_converted(std::invoke(make, error, caught), cause);
    }
  } else if constexpr (std::is_invocable_v<Make&, const E&>) {
    using R = std::invoke_result_t<Make&, const E&>;
    if constexpr (std::is_void_v<R>) {
      std::invoke(make, error);
      throw std::logic_error("an error translation returned without throwing");
    } else {
      raise_converted(std::invoke(make, error), cause);
    }
  } else {
    raise_converted(std::invoke(make, caught), cause);
  }
}

}  // namespace detail

// Whether the cause travels with the translated error.
enum class CauseMode { keep_cause, drop_cause };

// One row of a translation table: the caught errors it takes and how it translates them. `translate`
// rethrows `caught` to match it and throws the translated error when it matches; it returns false when the
// row does not take the error.
struct Translation {
  std::function<bool(const std::exception_ptr& caught)> translate;
};

using TranslationTable = std::span<const Translation>;

// A row for errors of type E (a class, a kind such as std::invalid_argument, or a mixin such as
// orva_clients::HttpRequestError). `make` takes `const E&` (and optionally the caught exception_ptr) and
// returns the error to throw (a BaseError by value or smart pointer, or any exception object), or throws
// itself.
template <class E, class Make>
Translation on(Make make, CauseMode mode = CauseMode::keep_cause) {
  return {[make = std::move(make), mode](const std::exception_ptr& caught) mutable -> bool {
    try {
      std::rethrow_exception(caught);
    } catch (const E& e) {
      // The translated error leaves from here (a sibling handler never sees it).
      detail::run_translation<E>(make, e, caught, mode == CauseMode::keep_cause);
    } catch (...) {
    }
    return false;
  }};
}

// A row for every error (a std::exception; a thrown value that is none reaches `make` as a stand-in with
// a neutral text). `make` takes `const std::exception&` or the caught `std::exception_ptr`.
template <class Make>
Translation on_any(Make make, CauseMode mode = CauseMode::keep_cause) {
  return {[make = std::move(make), mode](const std::exception_ptr& caught) mutable -> bool {
    const bool keep = mode == CauseMode::keep_cause;
    if constexpr (std::is_invocable_v<Make&, const std::exception&>) {
      try {
        std::rethrow_exception(caught);
      } catch (const std::exception& e) {
        detail::run_translation<std::exception>(make, e, caught, keep);
      } catch (...) {
      }
      const std::runtime_error stand_in("non-standard exception");
      detail::run_translation<std::exception>(make, stand_in, caught, keep);
    } else {
      detail::raise_converted(std::invoke(make, caught), keep ? caught : std::exception_ptr{});
    }
  }};
}

// The rows of a refused setting, all made by `make` (as for `on`): a TypeError (an option not taken, or of
// the wrong type), a ValidationError (options that fail their record's validation) and an OptionValueError
// (a value an option's own check refused). A std::invalid_argument of any other class is no refusal of a
// setting: it passes these rows as what it is. Every builder and preset that turns the caller's bad
// options into its configuration error uses these rows.
//   orva_core::guard(orva_core::on_type_or_value_error(refused), [&] { return build(options); });
template <class Make>
std::array<Translation, 3> on_type_or_value_error(Make make, CauseMode mode = CauseMode::keep_cause) {
  return {on<TypeError>(make, mode), on<ValidationError>(make, mode), on<OptionValueError>(std::move(make), mode)};
}

// Whether `caught` always passes a guard unchanged: a taxonomy error or a cancellation.
[[nodiscard]] inline bool passes_guard(const std::exception_ptr& caught) noexcept {
  if (!caught || is_cancellation(caught)) return true;
  try {
    std::rethrow_exception(caught);
  } catch (const BaseError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Throws what the guard lets out for `caught`: `caught` itself when it passes or no row takes it, else the
// first matching row's error. Never returns.
[[noreturn]] inline void translate_caught(const std::exception_ptr& caught, TranslationTable table) {
  if (!passes_guard(caught)) {
    for (const Translation& row : table) {
      if (row.translate(caught)) break;  // a row that matches throws; true is never returned
    }
  }
  std::rethrow_exception(caught);
}
[[noreturn]] inline void translate_caught(const std::exception_ptr& caught, std::initializer_list<Translation> table) {
  translate_caught(caught, TranslationTable(table.begin(), table.size()));
}

// Runs `block` and returns its result, translating its failures by `table` (see above).
template <std::invocable Block>
decltype(auto) guard(TranslationTable table, Block&& block) {
  try {
    return std::invoke(std::forward<Block>(block));
  }
#if defined(__GLIBCXX__)
  catch (abi::__forced_unwind&) {
    throw;  // never captured: thread cancellation must finish unwinding
  }
#endif
  catch (...) {
    translate_caught(std::current_exception(), table);
  }
}
template <std::invocable Block>
decltype(auto) guard(std::initializer_list<Translation> table, Block&& block) {
  return guard(TranslationTable(table.begin(), table.size()), std::forward<Block>(block));
}

// The same guard around awaited work; the table must outlive the await (a static table, or a temporary of
// the awaiting full-expression). A cancellation delivered at an await inside `block` passes unchanged.
template <class T>
Task<T> guard(TranslationTable table, Task<T> block) {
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
  // Translated outside the handler: a coroutine must not suspend inside a catch block.
  translate_caught(caught, table);
}

}  // namespace orva_core
