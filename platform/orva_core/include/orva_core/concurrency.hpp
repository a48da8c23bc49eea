// orva_core/concurrency.hpp: coroutine tasks, offloading blocking work, and running tasks to completion.
//   orva_core::Task<int> f() { co_return co_await orva_core::asyncify([] { return blocking_read(); }); }
//   int n = orva_core::syncify(f());   // from synchronous code, even on a thread that runs a loop
// asyncify resumes the caller on its own executor; exceptions propagate both ways.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <type_traits>
#include <utility>

namespace orva_core {

// Every asynchronous operation of the library returns a Task.
template <class T>
using Task = boost::asio::awaitable<T>;

// The library's shared worker pool for blocking work (lazily created, sized to the machine).
boost::asio::thread_pool& worker_pool();

// Runs `fn` on the worker pool and resumes the awaiting coroutine on its own executor.
// The result (or the exception `fn` throws) is handed back to the caller.
namespace detail {
// A coroutine function owning the callable in its frame, so nothing refers back to a closure that
// co_spawn may already have moved from.
template <class F>
auto invoke_on_current_thread(F fn) -> Task<std::invoke_result_t<F&>> {
  co_return std::invoke(fn);
}
}  // namespace detail

// A blocking job cannot be interrupted, so the caller's cancellation is not handed to it (the pool
// thread would otherwise throw operation_aborted out of the finished job and end the process): the job
// runs to its end, and the cancelled caller sees the cancellation at its next asynchronous operation.
template <class F>
auto asyncify(F fn) -> Task<std::invoke_result_t<F&>> {
  co_return co_await boost::asio::co_spawn(
      worker_pool(), detail::invoke_on_current_thread(std::move(fn)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// Runs `task` to completion on a private io_context and returns its result or rethrows its error.
// Safe to call from a thread that is itself running an event loop (that loop is blocked meanwhile).
template <class T>
T syncify(Task<T> task) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

// syncify(fn): a synchronous callable that runs the asynchronous function `fn` to completion.
template <class F>
auto syncify_fn(F fn) {
  return [f = std::move(fn)](auto&&... args) { return syncify(std::invoke(f, std::forward<decltype(args)>(args)...)); };
}

}  // namespace orva_core
