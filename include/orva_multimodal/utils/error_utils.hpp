// orva_multimodal/utils/error_utils.hpp: keeps every failure of a block inside the error taxonomy.
//   auto to_error = [](const std::exception& e) {
//     return MediaOperationFailedError({.task = "frame sampling", .debug_info = exception_debug_info(e)}); };
//   auto frames = wrap_non_orva_errors(to_error, [&] { return run_pipeline(); });          // synchronous block
//   auto frames = co_await wrap_non_orva_errors(to_error, run_pipeline_async(options));   // awaited block
// BaseError and cancellation pass unchanged; any other exception is handed to the factory once, and the
// factory's error is thrown with the caught exception as its cause. Stateless; one call guards one block.
// The guard itself is orva_core::guard (orva_core/error_guard.hpp) with one row taking every error.
#pragma once

#include <concepts>
#include <utility>

#include "orva_core/concurrency.hpp"
#include "orva_core/error_guard.hpp"

namespace orva_multimodal::utils {

// Runs `block` and returns its result. A BaseError (any error of the taxonomy or of a sibling library) and
// a cancellation leave unchanged; any other exception is passed once to `to_orva_error` (callable with
// `const std::exception&`, or with the `std::exception_ptr`), whose returned error is thrown with the
// caught exception as its cause. An exception thrown by the factory itself propagates as it is.
template <class Factory, std::invocable Block>
decltype(auto) wrap_non_orva_errors(Factory to_orva_error, Block&& block) {
  return orva_core::guard({orva_core::on_any(std::move(to_orva_error))}, std::forward<Block>(block));
}

// The same guard around awaited work: awaits `block` and converts as above. A cancellation delivered at an
// await inside `block` passes through unchanged.
template <class Factory, class T>
orva_core::Task<T> wrap_non_orva_errors(Factory to_orva_error, orva_core::Task<T> block) {
  const orva_core::Translation rows[] = {orva_core::on_any(std::move(to_orva_error))};
  co_return co_await orva_core::guard(rows, std::move(block));
}

}  // namespace orva_multimodal::utils
