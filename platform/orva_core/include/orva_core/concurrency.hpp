// orva_core/concurrency.hpp: coroutine tasks, offloading blocking work, and running tasks to completion.
//   orva_core::Task<int> f() { co_return co_await orva_core::asyncify([] { return blocking_read(); }); }
//   int n = orva_core::syncify(f());   // from synchronous code, even on a thread that runs a loop
//   co_await orva_core::asyncify(orva_core::media_pool(), [&] { run_pipeline(); });  // long media work
// asyncify resumes the caller on its own executor; exceptions propagate both ways.
//
// The worker-pool rule: short blocking work (file reads, libmagic, decoding a header) goes to
// worker_pool(); long media work (GStreamer pipelines, transcoding, anything that may take seconds to
// minutes) goes to media_pool(), a smaller bounded pool, so it never holds the threads that short work
// needs. A thread never waits for a pool it could be starving: asyncify called on a worker-pool thread
// for the worker pool, or on a media-pool thread for any pool, runs the work inline on that thread.
// Hence nested syncify(asyncify(...)) cannot deadlock however many jobs do it at once.
// One long job may split CPU-bound work with parallel_for: the calling thread works through the items
// itself and compute_pool() threads only help, so the call never waits for a thread that has not started.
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
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace orva_core {

// Every asynchronous operation of the library returns a Task.
template <class T>
using Task = boost::asio::awaitable<T>;

// The shared pool for short blocking work: max(4, cores) threads, created on first use.
boost::asio::thread_pool& worker_pool();
// The bounded pool for long media work: max(2, cores / 2) threads, created on first use. Jobs beyond
// its size queue instead of taking worker-pool threads.
boost::asio::thread_pool& media_pool();

// Whether asyncify(pool, ...) called on this thread runs the work inline (see the rule above).
bool runs_inline_for(boost::asio::thread_pool& pool) noexcept;

// The helpers of parallel_for: cores - 1 threads (at least 1), created on first use. Nothing else runs
// there, and its threads never wait for anything.
boost::asio::thread_pool& compute_pool();

// Calls fn(0) ... fn(n - 1), each once, on the calling thread and on the compute-pool helpers (at most
// n - 1 of them), and returns once every call has ended. Items are taken in order; the
// caller never waits for a helper that has not started, so the call ends even when the pool is busy
// (called on a compute-pool thread it simply runs everything itself). The first exception stops the
// items not yet taken and is rethrown after the running ones end. For CPU-bound pieces of one long job
// (tens of milliseconds each), never for blocking work.
//   orva_core::parallel_for(chunks.size(), [&](std::size_t i) { encode(chunks[i]); });
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

// Runs `job` beside the caller's own next step, on a short-lived thread of its own, and returns at once.
// For a job of about a millisecond that must not hold back the caller's work in flight (the video duration
// probe beside the caption request): the kernel starts a new thread on an idle core, while a pool thread is
// woken on a core chosen near the one it last ran on, which on machines whose cores share no cache (as
// virtual machines often show them) is as likely the core the caller's step is using. When no thread can
// be started, the job goes to the worker pool. `job` must not throw.
void run_beside(std::function<void()> job);

namespace detail {
// A coroutine function owning the callable in its frame, so nothing refers back to a closure that
// co_spawn may already have moved from.
template <class F>
auto invoke_on_current_thread(F fn) -> Task<std::invoke_result_t<F&>> {
  co_return std::invoke(fn);
}
}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor. The result (or the
// exception `fn` throws) is handed back to the caller. A blocking job cannot be interrupted, so the
// caller's cancellation is not handed to it (the pool thread would otherwise throw operation_aborted out
// of the finished job and end the process): the job runs to its end, and the cancelled caller sees the
// cancellation at its next asynchronous operation.
template <class F>
auto asyncify(boost::asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  if (runs_inline_for(pool)) co_return std::invoke(fn);
  co_return co_await boost::asio::co_spawn(
      pool, detail::invoke_on_current_thread(std::move(fn)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// Runs short blocking work `fn` on the worker pool.
template <class F>
auto asyncify(F fn) -> Task<std::invoke_result_t<F&>> {
  return asyncify(worker_pool(), std::move(fn));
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
