#include "orva_core/concurrency.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orva_core/async_mutex.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/exceptions.hpp"
#include "support/async_test.hpp"

namespace {

using orva_core::Task;

class Concurrency : public orva_test::AsyncTest {};

Task<std::thread::id> blocking_thread_id() {
  co_return co_await orva_core::asyncify([] { return std::this_thread::get_id(); });
}

TEST_F(Concurrency, AsyncifyRunsOffTheLoopThreadAndResumesOnIt) {
  auto task = []() -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto worker = co_await orva_core::asyncify([] { return std::this_thread::get_id(); });
    co_return std::make_pair(worker, std::this_thread::get_id());
  };
  auto [worker, resumed] = run(task());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

TEST_F(Concurrency, AsyncifyKeepsMoveOnlyAndHeapCaptures) {
  auto task = [](std::string text) -> Task<std::string> {
    auto owned = std::make_unique<std::string>(" and more");
    co_return co_await orva_core::asyncify(
        [t = std::move(text), o = std::move(owned)] { return t + *o + std::string(64, '.'); });
  };
  EXPECT_EQ(run(task(std::string(100, 'x'))), std::string(100, 'x') + " and more" + std::string(64, '.'));
}

TEST_F(Concurrency, AsyncifyPropagatesExceptionsAndVoid) {
  auto failing = []() -> Task<int> {
    co_return co_await orva_core::asyncify([]() -> int { throw std::invalid_argument("bad"); });
  };
  EXPECT_THROW(run(failing()), std::invalid_argument);

  int touched = 0;
  auto nothing = [&touched]() -> Task<void> { co_await orva_core::asyncify([&touched] { touched = 7; }); };
  run(nothing());
  EXPECT_EQ(touched, 7);
}

TEST_F(Concurrency, SyncifyRunsInsideARunningLoop) {
  // syncify is called from a coroutine that runs on the fixture's loop, as a record validator would.
  auto outer = []() -> Task<int> {
    auto inner = []() -> Task<int> {
      auto id = co_await blocking_thread_id();
      co_return id == std::this_thread::get_id() ? -1 : 41;
    };
    int v = orva_core::syncify(inner());
    co_return v + 1;
  };
  EXPECT_EQ(run(outer()), 42);
}

// Waiters take the lock in the order they asked, one at a time, on one loop and across the threads of a pool.
TEST_F(Concurrency, AsyncMutexHandsTheLockOnInOrderAndOneAtATime) {
  orva_core::AsyncMutex mutex;
  std::vector<int> order;
  int inside = 0;
  int most_inside = 0;
  const auto worker = [&](int id) -> Task<void> {
    const auto held = co_await mutex.lock();
    order.push_back(id);
    most_inside = std::max(most_inside, ++inside);
    for (int i = 0; i < 3; ++i) {  // let the others run and queue up meanwhile
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    --inside;
  };
  run([&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int id = 0; id < 4; ++id) boost::asio::co_spawn(executor, worker(id), boost::asio::detached);
    co_await worker(4);
    while (order.size() < 5 || inside > 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));  // co_spawn starts each at once, in turn
  EXPECT_EQ(most_inside, 1);

  boost::asio::thread_pool pool(4);
  long counter = 0;  // deliberately not atomic: the lock alone orders the writes
  const auto increments = [&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      const auto held = co_await mutex.lock();
      const long seen = counter;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      counter = seen + 1;
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < 8; ++t) done.push_back(boost::asio::co_spawn(pool, increments(), boost::asio::use_future));
  for (auto& d : done) d.get();
  EXPECT_EQ(counter, 8 * 200);
}

// A cancel of the awaiting caller reaches the job as a stop request: a job waiting on its token ends at once, a
// job that does not look at it runs to its end (the caller waits for it: nothing of the job outlives the call),
// and a job still queued when its caller is cancelled never runs. Each caller ends with the cancellation.
TEST_F(Concurrency, ACancelledCallerStopsItsJobAndEndsOnceTheJobHasEnded) {
  boost::asio::thread_pool pool(1);

  boost::asio::cancellation_signal waiting;
  bool stopped_waiting = false;
  const std::exception_ptr waited =
      run_cancellable(orva_core::asyncify(pool,
                                          [&, cancel = canceller(waiting)] {
                                            cancel();
                                            try {
                                              orva_core::interruptible_sleep(std::chrono::minutes(10));
                                            } catch (...) {
                                              stopped_waiting = orva_core::is_cancellation(std::current_exception());
                                              throw;
                                            }
                                          }),
                      waiting, std::chrono::seconds(30));
  EXPECT_TRUE(waited && orva_core::is_cancellation(waited));
  EXPECT_TRUE(stopped_waiting);
  EXPECT_LT(since_cancel(), std::chrono::seconds(5));

  // The job returns a value after the cancel has been emitted: the caller still ends with the cancellation,
  // once the job has ended. Whether the caller resumed is looked at on the loop right after the cancel, while
  // the job still waits: a resumption the cancel made would have been queued on the loop before the look.
  boost::asio::cancellation_signal ignoring;
  std::promise<void> emitted;
  bool caller_resumed = false;
  bool resumed_before_job_ended = true;
  const std::exception_ptr ignored = run_cancellable(
      [&]() -> Task<int> {
        try {
          const int value = co_await orva_core::asyncify(pool, [&] {
            boost::asio::post(ctx_, [&] {
              ignoring.emit(boost::asio::cancellation_type::terminal);
              boost::asio::post(ctx_, [&] {
                resumed_before_job_ended = caller_resumed;
                emitted.set_value();
              });
            });
            emitted.get_future().wait();
            return 42;
          });
          caller_resumed = true;
          co_return value;
        } catch (...) {
          caller_resumed = true;
          throw;
        }
      }(),
      ignoring);
  EXPECT_TRUE(ignored && orva_core::is_cancellation(ignored));
  EXPECT_FALSE(resumed_before_job_ended);

  // The pool's one thread is busy while the next job's caller is cancelled: the caller ends at once, while
  // the thread is still busy, and that job never runs.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(pool, [released] { released.wait(); });
  boost::asio::cancellation_signal queued;
  bool ran = false;
  const std::exception_ptr never = run_cancellable(
      [&]() -> Task<void> {
        // Runs once this coroutine waits for its job, which is queued by then.
        boost::asio::post(ctx_, [&] { queued.emit(boost::asio::cancellation_type::terminal); });
        co_await orva_core::asyncify(pool, [&ran] { ran = true; });
      }(),
      queued, std::chrono::seconds(30));
  EXPECT_TRUE(never && orva_core::is_cancellation(never));
  release.set_value();
  std::promise<void> drained;
  boost::asio::post(pool, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_FALSE(ran);
}

// A cancel that takes a job still queued holds what it must hand back: the pool thread that reaches the taken job
// in that moment lets go of the job at once, and the caller still ends, with the cancellation.
TEST_F(Concurrency, ACancelThatTakesAQueuedJobAsThePoolReachesItStillEndsItsCaller) {
  bool ran = false;
  std::promise<void> release;
  boost::asio::thread_pool pool(1);
  boost::asio::post(pool, [gate = release.get_future().share()] { gate.wait(); });
  // Between the cancel's take of the job and its hand-back, the pool thread reaches the job, finds it taken,
  // and runs the marker queued after it: by then the job's own handler has been destroyed.
  const orva_core::testing::ScopedPauseAfterACancelTookAQueuedJob pause([&] {
    release.set_value();
    std::promise<void> marker;
    boost::asio::post(pool, [&marker] { marker.set_value(); });
    marker.get_future().wait();
  });
  boost::asio::cancellation_signal signal;
  const std::exception_ptr outcome = run_cancellable(
      [&]() -> Task<void> {
        // Runs once this coroutine waits for its job, which is queued behind the gate by then.
        boost::asio::post(ctx_, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
        co_await orva_core::asyncify(pool, [&ran] { ran = true; });
      }(),
      signal, std::chrono::seconds(10));
  EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
  pool.join();
  EXPECT_FALSE(ran);
}

// A task that syncify runs inside a job is cancelled when the job is: its timer wait ends at once.
TEST_F(Concurrency, SyncifyInsideAJobCancelsItsTaskWhenTheJobIsStopped) {
  boost::asio::cancellation_signal signal;
  bool task_cancelled = false;
  const auto long_wait = [&task_cancelled]() -> Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::minutes(10));
    std::exception_ptr ended;
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (...) {
      ended = std::current_exception();
    }
    task_cancelled = orva_core::is_cancellation(ended);
    if (ended) std::rethrow_exception(ended);
  };
  const std::exception_ptr outcome = run_cancellable(orva_core::asyncify(orva_core::media_pool(),
                                                                         [&, cancel = canceller(signal)] {
                                                                           cancel();
                                                                           orva_core::syncify(long_wait());
                                                                         }),
                                                     signal, std::chrono::seconds(30));
  EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
  EXPECT_TRUE(task_cancelled);
  EXPECT_LT(since_cancel(), std::chrono::seconds(5));
}

// A waiter that is cancelled leaves the queue at once, while the lock is still held; the holder keeps it,
// and the waiter behind the cancelled one takes it next.
TEST_F(Concurrency, ACancelledWaiterLeavesTheAsyncMutexQueueAtOnce) {
  orva_core::AsyncMutex mutex;
  std::vector<std::string> events;
  boost::asio::cancellation_signal signal;
  std::exception_ptr cancelled_outcome;
  bool cancelled_done = false;
  int asked = 0;
  const auto waiter = [&](std::string name) -> Task<void> {
    ++asked;
    const auto lock = co_await mutex.lock();
    events.push_back(name + " got the lock");
  };
  run([&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto held = std::make_optional(co_await mutex.lock());
    boost::asio::co_spawn(executor, waiter("cancelled waiter"),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                            cancelled_outcome = e;
                            cancelled_done = true;
                          }));
    boost::asio::co_spawn(executor, waiter("next waiter"), boost::asio::detached);
    // A waiter that has asked is queued: it asks and queues in one step of the loop.
    while (asked < 2) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    signal.emit(boost::asio::cancellation_type::terminal);
    while (!cancelled_done) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    events.push_back("cancelled waiter ended");
    held.reset();
    while (events.size() < 2 || events.back() != "next waiter got the lock") {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
  }());
  EXPECT_TRUE(cancelled_outcome && orva_core::is_cancellation(cancelled_outcome));
  EXPECT_EQ(events, (std::vector<std::string>{"cancelled waiter ended", "next waiter got the lock"}));
}

// A thread that holds a guard on the test loop past the end of the test, as a pool thread does for a moment
// after handing a result back, and lets go of it only once the loop has run on for a while. Made before
// the test loop, hence destroyed after it: on a loop destroyed before it had run out of work, the guard
// would be released into freed memory. Used only by the program that LoopOutlivesAGuardHeldPastTheTest
// starts.
struct LateGuard {
  std::thread thread;
  std::promise<void> go;
  bool released = false;
  void release() {
    if (!std::exchange(released, true)) go.set_value();
  }
  ~LateGuard() {
    if (!thread.joinable()) return;
    release();
    thread.join();
  }
};
LateGuard g_late_guard;

TEST_F(Concurrency, DISABLED_HoldsTheLoopPastTheTest) {
  auto guard = boost::asio::prefer(ctx_.get_executor(), boost::asio::execution::outstanding_work.tracked);
  g_late_guard.thread = std::thread([guard = std::move(guard), go = g_late_guard.go.get_future()] { go.wait(); });
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx_, std::chrono::milliseconds(100));
  timer->async_wait([timer](boost::system::error_code) { g_late_guard.release(); });
}

TEST(TestLoop, LoopOutlivesAGuardHeldPastTheTest) {
  const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() +
                              " --gtest_also_run_disabled_tests"
                              " --gtest_filter=Concurrency.DISABLED_HoldsTheLoopPastTheTest 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, n);
  const int status = ::pclose(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(Syncify, RethrowsTheTaskError) {
  auto failing = []() -> Task<void> {
    co_await orva_core::asyncify([] {});
    throw std::out_of_range("missing");
  };
  EXPECT_THROW(orva_core::syncify(failing()), std::out_of_range);
  auto fn = orva_core::syncify_fn([](int a) -> Task<int> { co_return a * 2; });
  EXPECT_EQ(fn(21), 42);
}

}  // namespace

namespace {

// Waits for `fut` at most `limit`; a deadlocked pool shows as a timeout instead of a hung test.
template <class T>
bool ready_within(std::future<T>& fut, std::chrono::milliseconds limit) {
  return fut.wait_for(limit) == std::future_status::ready;
}

TEST(WorkerPoolRule, NestedSyncifyOnASaturatedPoolNeverDeadlocks) {
  // Three times as many jobs as workers; each blocks its pool thread in syncify on work for the same
  // pool, two levels deep, and also waits for the media pool, whose job nests back into the workers.
  const int jobs = 3 * static_cast<int>(std::max(4U, std::thread::hardware_concurrency()));
  std::vector<std::future<int>> done;
  for (int i = 0; i < jobs; ++i) {
    auto job = std::make_shared<std::packaged_task<int()>>([i] {
      auto inner = [i]() -> Task<int> {
        int a = co_await orva_core::asyncify([i] {
          return orva_core::syncify(
              [](int v) -> Task<int> { co_return co_await orva_core::asyncify([v] { return v + 1; }); }(i));
        });
        int b = co_await orva_core::asyncify(orva_core::media_pool(), [a] {
          return orva_core::syncify(
              [](int v) -> Task<int> { co_return co_await orva_core::asyncify([v] { return v * 2; }); }(a));
        });
        co_return b;
      };
      return orva_core::syncify(inner());
    });
    done.push_back(job->get_future());
    boost::asio::post(orva_core::worker_pool(), [job] { (*job)(); });
  }
  for (int i = 0; i < jobs; ++i) {
    ASSERT_TRUE(ready_within(done[static_cast<std::size_t>(i)], std::chrono::seconds(20))) << "job " << i;
    EXPECT_EQ(done[static_cast<std::size_t>(i)].get(), (i + 1) * 2);
  }
}

TEST(WorkerPoolRule, LongMediaWorkNeitherStarvesShortWorkNorExceedsItsBound) {
  const auto media_threads = static_cast<int>(std::max(2U, std::thread::hardware_concurrency() / 2));
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // Media jobs hold their threads until the short work below is done: short work that had to wait for
  // a media thread would never finish.
  std::vector<std::future<void>> media;
  // However the test ends, the held jobs are let go and finish before the counters they touch are gone.
  struct ReleaseOnExit {
    std::promise<void>& release;
    std::vector<std::future<void>>& media;
    bool done = false;
    void operator()() {
      if (done) return;
      done = true;
      release.set_value();
      for (auto& m : media) m.wait();
    }
    ~ReleaseOnExit() { (*this)(); }
  } release_on_exit{release, media};
  for (int i = 0; i < 3 * media_threads; ++i) {
    media.push_back(boost::asio::co_spawn(orva_core::worker_pool(),
                                          orva_core::asyncify(orva_core::media_pool(),
                                                              [&, released] {
                                                                const int now = ++running;
                                                                int seen = peak.load();
                                                                while (now > seen &&
                                                                       !peak.compare_exchange_weak(seen, now)) {
                                                                }
                                                                released.wait();
                                                                --running;
                                                              }),
                                          boost::asio::use_future));
  }
  const auto full_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running.load() < media_threads && std::chrono::steady_clock::now() < full_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(running.load(), media_threads);  // the media pool is full, with a queue behind it

  std::vector<std::future<int>> short_jobs;
  for (int i = 0; i < 32; ++i) {
    short_jobs.push_back(boost::asio::co_spawn(orva_core::worker_pool(), orva_core::asyncify([i] { return i; }),
                                               boost::asio::use_future));
  }
  for (int i = 0; i < 32; ++i) {
    auto& job = short_jobs[static_cast<std::size_t>(i)];
    ASSERT_TRUE(ready_within(job, std::chrono::seconds(20)));
    EXPECT_EQ(job.get(), i);
  }
  EXPECT_EQ(running.load(), media_threads);  // still held: the short work did not wait for them

  release_on_exit();
  EXPECT_EQ(peak.load(), media_threads);
}

// Holds every compute-pool helper on a gate while alive (or until release()).
class HeldHelpers {
 public:
  static unsigned count() { return std::max(2U, std::thread::hardware_concurrency()) - 1; }
  HeldHelpers() {
    std::atomic<unsigned> held{0};
    for (unsigned i = 0; i < count(); ++i) {
      boost::asio::post(orva_core::compute_pool(), [gate = gate_, &held] {
        held.fetch_add(1);
        gate.wait();
      });
    }
    while (held.load() < count()) std::this_thread::yield();
  }
  ~HeldHelpers() { release(); }
  HeldHelpers(const HeldHelpers&) = delete;
  HeldHelpers& operator=(const HeldHelpers&) = delete;
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  bool released_ = false;
};

// Returns once every job posted to the compute pool before it has finished: each helper takes one
// barrier job in turn (the queue is first in, first out) and none leaves before all stand at it.
void drain_compute_pool() {
  const unsigned helpers = HeldHelpers::count();
  std::latch all_there(helpers);
  std::latch done(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    boost::asio::post(orva_core::compute_pool(), [&] {
      all_there.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
}

// Items that count themselves in and out; item `failing` throws "item <n> failed".
struct CountedItems {
  std::size_t failing;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  void operator()(std::size_t i) {
    started.fetch_add(1);
    struct Out {
      std::atomic<int>& finished;
      ~Out() { finished.fetch_add(1); }
    } out{finished};
    if (i == failing) throw std::runtime_error("item " + std::to_string(i) + " failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // work, not synchronisation
  }
};

std::string parallel_for_error(std::size_t n, CountedItems& items) {
  try {
    orva_core::parallel_for(n, [&](std::size_t i) { items(i); });
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(ParallelFor, RunsEachItemOnceAndStopsAtTheFirstError) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    std::vector<std::atomic<int>> calls(n);
    orva_core::parallel_for(n, [&](std::size_t i) { calls[i].fetch_add(1); });
    EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.load() == 1; })) << n;
  }

  // With every helper busy elsewhere the caller works alone, in order: it stops right at the failing item,
  // and the helpers that start once the call has returned take no item.
  {
    CountedItems items{.failing = 3};
    HeldHelpers held;
    EXPECT_EQ(parallel_for_error(64, items), "item 3 failed");
    EXPECT_EQ(items.started.load(), 4);
    held.release();
    drain_compute_pool();
    EXPECT_EQ(items.started.load(), 4);
    EXPECT_EQ(items.finished.load(), 4);
  }

  // With the helpers at work: the first error is rethrown only once every item begun has ended, and nothing
  // starts after the call has returned.
  CountedItems items{.failing = 3};
  EXPECT_EQ(parallel_for_error(64, items), "item 3 failed");
  const int started_at_return = items.started.load();
  EXPECT_EQ(items.finished.load(), started_at_return);
  drain_compute_pool();
  EXPECT_EQ(items.started.load(), started_at_return);
}

TEST(ParallelFor, EndsWhenEveryHelperIsBusyAndRunsInlineOnAHelper) {
  auto& pool = orva_core::compute_pool();
  std::atomic<int> sum{0};
  {
    HeldHelpers held;
    orva_core::parallel_for(100, [&](std::size_t i) { sum.fetch_add(static_cast<int>(i)); });
  }
  EXPECT_EQ(sum.load(), 4950);

  // Called on a helper itself: everything runs on that thread.
  std::promise<std::vector<std::thread::id>> ids;
  boost::asio::post(pool, [&ids] {
    std::vector<std::thread::id> seen(50);
    orva_core::parallel_for(seen.size(), [&](std::size_t i) { seen[i] = std::this_thread::get_id(); });
    ids.set_value(seen);
  });
  const auto seen = ids.get_future().get();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](auto id) { return id == seen.front(); }));
}

// A job run beside the caller gets a thread of its own, no pool's, and the call does not wait for it: here
// the job waits for a signal the caller gives only after run_beside has returned.
TEST(RunBeside, RunsOnAThreadOfItsOwnWithoutWaiting) {
  struct Seen {
    std::thread::id thread;
    bool on_worker_pool = true;
    bool on_media_pool = true;
    bool after_return = false;
  };
  std::promise<void> returned;
  const std::shared_future<void> signal = returned.get_future().share();
  auto seen = std::make_shared<std::promise<Seen>>();
  orva_core::run_beside([signal, seen] {
    const bool after_return = signal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    seen->set_value({.thread = std::this_thread::get_id(),
                     .on_worker_pool = orva_core::worker_pool().get_executor().running_in_this_thread(),
                     .on_media_pool = orva_core::media_pool().get_executor().running_in_this_thread(),
                     .after_return = after_return});
  });
  returned.set_value();
  const Seen got = seen->get_future().get();
  EXPECT_NE(got.thread, std::this_thread::get_id());
  EXPECT_FALSE(got.on_worker_pool);
  EXPECT_FALSE(got.on_media_pool);
  EXPECT_TRUE(got.after_return);
}

}  // namespace
