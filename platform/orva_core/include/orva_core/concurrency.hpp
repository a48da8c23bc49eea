// orva_core/concurrency.hpp: coroutine tasks, offloading blocking work, and running tasks to completion.
//   orva_core::Task<int> f() { co_return co_await orva_core::asyncify([] { return blocking_read(); }); }
//   int n = orva_core::syncify(f());   // from synchronous code, even on a thread that runs a loop
//   co_await orva_core::asyncify(orva_core::media_pool(), [&] { run_pipeline(); });  // long media work
// asyncify resumes the caller on its own executor; exceptions propagate both ways. A cancel of the awaiting
// caller asks the job to stop (orva_core/cancellation.hpp) and ends the caller with the cancellation once the
// job has ended; syncify hands the stop request of the job it runs in on to the task it runs.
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

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "orva_core/cancellation.hpp"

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

// What a job run off the loop shares with the caller awaiting it: the stop request a cancel of the caller
// makes, and the job's outcome.
template <class R>
struct OffLoopJob {
  std::stop_source stop;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  // Who takes the job first: a pool thread that runs it, or a cancel that came while it was still queued
  // (the caller then ends at once, without waiting for a thread).
  enum Taken : int { queued, running, abandoned };
  std::atomic<int> taken{queued};
  bool take(Taken by) noexcept {
    int expected = queued;
    return taken.compare_exchange_strong(expected, by);
  }
};

// Runs the pause a test set with testing::ScopedPauseAfterACancelTookAQueuedJob (nothing otherwise).
void after_cancel_took_a_queued_job();

// Runs `fn` on this thread under the job's stop token; never when the caller was cancelled before it began.
template <class R, class F>
void run_off_loop(OffLoopJob<R>& job, F& fn) noexcept {
  if (job.stop.stop_requested()) return;
  const ScopedStopToken scope(job.stop.get_token());
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn);
    } else {
      job.value.emplace(std::invoke(fn));
    }
  } catch (...) {
    job.error = std::current_exception();
  }
}

}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor. The result (or the
// exception `fn` throws) is handed back to the caller. A cancel of the awaiting caller (its cancellation
// slot) asks the job to stop through its stop token (orva_core/cancellation.hpp): a job still queued never
// runs, and its caller ends at once (a busy pool is not waited for); a running one ends at its next wait
// that watches the token, and the caller then ends with the cancellation (whatever the job ended with). A
// caller whose job began resumes only once the job has ended: nothing the job holds (a file, a pipeline, a
// transfer) outlives the call. `fn`, and what it holds, is destroyed before the caller resumes: on the pool,
// or on the caller's executor for a job that never began.
template <class F>
auto asyncify(boost::asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (runs_inline_for(pool)) co_return std::invoke(fn);
  using Job = detail::OffLoopJob<R>;
  auto job = std::make_shared<Job>();
  auto initiate = [&pool, &fn, job](auto handler) {
    using Handler = decltype(handler);
    // What the pool thread and a cancel share until one of them hands the outcome back.
    struct Pending {
      std::optional<F> callable;
      std::optional<Handler> handler;
      boost::asio::cancellation_slot slot;
      boost::asio::any_io_executor work;  // keeps the caller's loop running until the outcome is back
    };
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                            boost::asio::execution::outstanding_work.tracked);
    auto pending = std::make_shared<Pending>(
        Pending{std::optional<F>(std::move(fn)), std::optional<Handler>(std::move(handler)), slot, work});
    // Hands the outcome to the caller on its own executor, once; the caller's loop is let go with it. The
    // job's error is moved to the caller, so its last reference goes on the thread that reads it, never on
    // the pool thread that drops the job.
    const auto finish = [job](const std::shared_ptr<Pending>& p) {
      boost::asio::post(p->work, [job, p]() mutable {
        if (p->slot.is_connected()) p->slot.clear();
        Handler resume = std::move(*p->handler);
        p->handler.reset();
        const boost::asio::any_io_executor let_go = std::move(p->work);
        std::exception_ptr error = std::exchange(job->error, nullptr);
        if (job->stop.stop_requested()) error = cancellation_error();
        std::move(resume)(std::move(error));
      });
    };
    if (slot.is_connected()) {
      slot.assign([job, finish, weak = std::weak_ptr<Pending>(pending)](boost::asio::cancellation_type) {
        job->stop.request_stop();
        // The caller's handler is held before the job is taken: a pool thread that finds the job taken
        // drops its own reference at once, and this one is then the last.
        const auto p = weak.lock();
        if (!p) return;                          // the outcome is already on its way to the caller
        if (!job->take(Job::abandoned)) return;  // running: the caller resumes once the job has ended
        detail::after_cancel_took_a_queued_job();
        p->callable.reset();
        finish(p);
      });
    }
    boost::asio::post(pool, [job, pending, finish]() mutable {
      if (!job->take(Job::running)) return;  // its caller was cancelled while it was queued, and has ended
      detail::run_off_loop(*job, *pending->callable);
      pending->callable.reset();
      finish(pending);
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      initiate, boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// While alive, a cancel that takes a job still queued runs `pause` before it hands its caller the
// cancellation (on the caller's executor): a test makes the pool thread reach the taken job meanwhile.
class ScopedPauseAfterACancelTookAQueuedJob {
 public:
  explicit ScopedPauseAfterACancelTookAQueuedJob(std::function<void()> pause);
  ~ScopedPauseAfterACancelTookAQueuedJob();
  ScopedPauseAfterACancelTookAQueuedJob(const ScopedPauseAfterACancelTookAQueuedJob&) = delete;
  ScopedPauseAfterACancelTookAQueuedJob& operator=(const ScopedPauseAfterACancelTookAQueuedJob&) = delete;

 private:
  std::function<void()> previous_;
};

}  // namespace testing

// Runs short blocking work `fn` on the worker pool.
template <class F>
auto asyncify(F fn) -> Task<std::invoke_result_t<F&>> {
  return asyncify(worker_pool(), std::move(fn));
}

// Runs `task` to completion on a private io_context and returns its result or rethrows its error.
// Safe to call from a thread that is itself running an event loop (that loop is blocked meanwhile).
// Inside a job that asyncify runs, a stop request of the job cancels the task (as a cancel of its caller).
template <class T>
T syncify(Task<T> task) {
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal cancel;
  auto fut = boost::asio::co_spawn(ctx, std::move(task),
                                   boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  {
    // The signal is emitted on this thread, in the loop, as a cancellation slot requires.
    const std::stop_callback relay(current_stop_token(), [&ctx, &cancel] {
      boost::asio::post(ctx, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
    });
    ctx.run();
  }
  return fut.get();
}

// syncify(fn): a synchronous callable that runs the asynchronous function `fn` to completion.
template <class F>
auto syncify_fn(F fn) {
  return [f = std::move(fn)](auto&&... args) { return syncify(std::invoke(f, std::forward<decltype(args)>(args)...)); };
}

}  // namespace orva_core
