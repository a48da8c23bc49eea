// tests/support/async_test.hpp: a fixture that runs coroutines on its own io_context with a deadline.
//   TEST_F(AsyncTest, X) { EXPECT_EQ(run(make_task()), 42); }
//   std::exception_ptr how = run_cancellable(make_task(), signal);   // signal.emit(...) cancels it
//   server.hold_next("/op", canceller(signal));   // cancels on the loop once the request has arrived
//   EXPECT_LT(since_cancel(), std::chrono::seconds(5));
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>

#include "orva_core/concurrency.hpp"

namespace orva_test {

class AsyncTest : public ::testing::Test {
 protected:
  // Runs `task` to completion on the fixture's loop; a stuck task fails after `limit`.
  template <class T>
  T run(orva_core::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future);
    pump_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
    return fut.get();
  }

  // Runs `task` to its end with its cancellation slot on `signal` (emit it to cancel the task); returns how
  // it ended: null when it returned, else its exception. A stuck task fails after `limit`.
  template <class T>
  std::exception_ptr run_cancellable(orva_core::Task<T> task, boost::asio::cancellation_signal& signal,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::exception_ptr outcome;
    bool done = false;
    boost::asio::co_spawn(ctx_, std::move(task),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto&&...) {
                            outcome = e;
                            done = true;
                          }));
    pump_until([&] { return done; }, limit);
    return outcome;
  }

  // A callable for any thread (a server's handler, a pool job) that cancels through `signal` on the fixture's
  // loop, where the task runs, as a host's deadline would; since_cancel() counts from then.
  std::function<void()> canceller(boost::asio::cancellation_signal& signal) {
    return [this, &signal] {
      boost::asio::post(ctx_, [this, &signal] {
        cancelled_at_ = std::chrono::steady_clock::now();
        signal.emit(boost::asio::cancellation_type::terminal);
      });
    };
  }
  // How long ago the last cancel of a canceller() was emitted.
  [[nodiscard]] std::chrono::steady_clock::duration since_cancel() const {
    return std::chrono::steady_clock::now() - cancelled_at_;
  }

  // Lets the loop run out of work: what the test left queued runs, and every other thread has let go of
  // the loop (see drain) before the next test, or the end of the program, can destroy it.
  void TearDown() override { EXPECT_TRUE(drain(ctx_)) << "work of the test still holds the loop"; }

  // Runs `loop` until it has run out of work, for at most `limit`; true when it has. Work is what keeps a
  // loop's run() going: queued handlers, pending operations, and the guards (executors that track work)
  // that another thread holds while it may still reach the loop. A worker thread that has handed a
  // result back releases its guard a moment after the awaiting coroutine has already resumed, so a loop
  // driven only until a result is ready may still be referred to; once drained, nothing refers to it.
  static bool drain(boost::asio::io_context& loop, std::chrono::seconds limit = std::chrono::seconds(60)) {
    loop.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      loop.run_for(std::chrono::milliseconds(20));
      if (loop.stopped()) return true;  // run_for stops the loop only when it has run out of work
    }
    return false;
  }

  // Runs the loop until `ready()`; std::runtime_error "coroutine timed out" after `limit`.
  template <class Ready>
  void pump_until(Ready ready, std::chrono::seconds limit) {
    ctx_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      ctx_.run_for(std::chrono::milliseconds(20));
      ctx_.restart();
    }
    if (!ready()) throw std::runtime_error("coroutine timed out");
  }

  // One loop for the whole test program, drained after each test. At the end of the program it is
  // destroyed only once drained: the pools' threads go on running while static objects are destroyed,
  // and one that still holds a guard on a destroyed loop would write to freed memory. A loop that cannot
  // be drained (a test left work behind and failed for it) is left to the end of the process instead.
  static boost::asio::io_context& shared_loop() {
    struct Owner {
      boost::asio::io_context* loop = new boost::asio::io_context;
      ~Owner() {
        if (drain(*loop)) delete loop;
      }
    };
    static Owner owner;
    return *owner.loop;
  }
  boost::asio::io_context& ctx_ = shared_loop();

 private:
  std::chrono::steady_clock::time_point cancelled_at_;
};

}  // namespace orva_test
