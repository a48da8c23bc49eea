// tests/support/async_test.hpp: a fixture that runs coroutines on its own io_context with a deadline.
//   TEST_F(AsyncTest, X) { EXPECT_EQ(run(make_task()), 42); }
//   std::exception_ptr how = run_cancellable(make_task(), signal);   // signal.emit(...) cancels it
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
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

  void TearDown() override { ctx_.poll(); }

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

  // One loop for the whole test program: a worker thread that has just handed a result back may still
  // hold a copy of the loop's executor for a moment after the test has finished, so the loop must not
  // be destroyed with the test. It lives until the program ends, after the worker pool.
  static boost::asio::io_context& shared_loop() {
    static boost::asio::io_context loop;
    return loop;
  }
  boost::asio::io_context& ctx_ = shared_loop();
};

}  // namespace orva_test
