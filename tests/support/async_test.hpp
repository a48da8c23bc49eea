// tests/support/async_test.hpp: a fixture that runs coroutines on its own io_context with a deadline.
//   TEST_F(AsyncTest, X) { EXPECT_EQ(run(make_task()), 42); }
#pragma once

#include <gtest/gtest.h>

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
    ctx_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      ctx_.run_for(std::chrono::milliseconds(20));
      ctx_.restart();
    }
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throw std::runtime_error("coroutine timed out");
    }
    return fut.get();
  }

  void TearDown() override { ctx_.poll(); }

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
