#include "orva_core/concurrency.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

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
