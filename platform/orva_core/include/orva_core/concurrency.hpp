// orva_core/concurrency.hpp: coroutine tasks, offloading blocking work, and running tasks to completion.
//   auto read = [path] { return blocking_read(path); };   // name closures that own data (g++ 12)
//   orva_core::Task<int> f() { co_return co_await orva_core::asyncify(std::move(read)); }
//   int n = orva_core::syncify(f());   // from synchronous code, even on a thread that runs a loop
// asyncify resumes the caller on its own executor; exceptions propagate both ways.
#pragma once

#include <boost/asio/awaitable.hpp>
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
template <class F>
auto asyncify(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // g++ 12 destroys a temporary with a non-trivial destructor twice when it lives inside a co_await
  // expression, so the job and the spawned operation are named first. Callers: name the closure too.
  auto job = [f = std::move(fn)]() mutable -> Task<R> { co_return std::invoke(f); };
  auto spawned = boost::asio::co_spawn(worker_pool(), std::move(job), boost::asio::use_awaitable);
  co_return co_await std::move(spawned);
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
