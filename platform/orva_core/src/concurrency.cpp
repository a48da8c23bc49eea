#include "orva_core/concurrency.hpp"

#include "test_hook_slot.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orva_core {

namespace {
// Set once the media pool exists, so checking for it never starts its threads.
std::atomic<boost::asio::thread_pool*> g_media_pool{nullptr};
}  // namespace

// Both pools are leaked on purpose: work may still be queued while static objects are destroyed at exit.
boost::asio::thread_pool& worker_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(4U, std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::thread_pool& media_pool() {
  static auto* pool = [] {
    auto* made = new boost::asio::thread_pool(std::max(2U, std::thread::hardware_concurrency() / 2));
    g_media_pool.store(made, std::memory_order_release);
    return made;
  }();
  return *pool;
}

bool runs_inline_for(boost::asio::thread_pool& pool) noexcept {
  // running_in_this_thread also sees a pool thread that is inside a nested syncify loop.
  if (pool.get_executor().running_in_this_thread()) return true;
  auto* media = g_media_pool.load(std::memory_order_acquire);
  return media != nullptr && media->get_executor().running_in_this_thread();
}

void run_beside(std::function<void()> job) {
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  try {
    std::thread([shared] { (*shared)(); }).detach();
  } catch (const std::system_error&) {
    boost::asio::post(worker_pool(), [shared] { (*shared)(); });
  }
}

namespace {
// The pause of testing::ScopedPauseAfterACancelTookAQueuedJob.
detail::TestHookSlot<> g_pause;
}  // namespace

void detail::after_cancel_took_a_queued_job() { g_pause.run(); }

testing::ScopedPauseAfterACancelTookAQueuedJob::ScopedPauseAfterACancelTookAQueuedJob(std::function<void()> pause)
    : previous_(g_pause.exchange(std::move(pause))) {}

testing::ScopedPauseAfterACancelTookAQueuedJob::~ScopedPauseAfterACancelTookAQueuedJob() {
  (void)g_pause.exchange(std::move(previous_));
}

boost::asio::thread_pool& compute_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(2U, std::thread::hardware_concurrency()) - 1);
  return *pool;
}

namespace {

// What the caller and its helpers share. Helpers hold it by shared_ptr: one that starts after the call
// has returned finds no item left and never touches `fn`, which lives on the caller's stack.
struct ParallelRun {
  std::size_t n;
  const std::function<void(std::size_t)>* fn;
  std::atomic<std::size_t> next{0};
  // Threads that may still call fn: registered before taking an item.
  std::atomic<std::size_t> running{0};
  std::mutex mutex;
  std::condition_variable idle;
  std::exception_ptr error;

  void work() {
    running.fetch_add(1);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) break;
      try {
        (*fn)(i);
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
        next.store(n);
      }
    }
    if (running.fetch_sub(1) == 1) {
      const std::lock_guard lock(mutex);
      idle.notify_all();
    }
  }
};

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  auto& pool = compute_pool();
  static const std::size_t pool_size = std::max(2U, std::thread::hardware_concurrency()) - 1;
  std::size_t helpers = std::min(n - 1, pool_size);
  if (pool.get_executor().running_in_this_thread()) helpers = 0;
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto run = std::make_shared<ParallelRun>();
  run->n = n;
  run->fn = &fn;
  for (std::size_t h = 0; h < helpers; ++h) boost::asio::post(pool, [run] { run->work(); });
  run->work();
  // Every item has been taken; wait for the helpers still inside fn. An item's error leaves the shared run,
  // so that its last reference goes on this thread, which reads it, and not on the helper that drops the run.
  std::unique_lock lock(run->mutex);
  run->idle.wait(lock, [&] { return run->running.load() == 0; });
  std::exception_ptr error = std::exchange(run->error, nullptr);
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

}  // namespace orva_core
