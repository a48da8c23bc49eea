// The semantic router's one index build, shared by the calls that wait on it: its error, its cancel, and
// callers on threads of their own, against the loopback Embed server.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_inference/em_invoker/em_invoker.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"
#include "support/async_test.hpp"
#include "support/embed_servers.hpp"

namespace {

using orva_core::Kwargs;
using orva_pipeline::router::AurelioSemanticRouter;
using orva_pipeline::router::aurelio_semantic_router::EMInvokerEncoder;

class Routers : public orva_test::AsyncTest {
 protected:
  std::shared_ptr<AurelioSemanticRouter> semantic(Kwargs more = {}, orva_core::RetryConfig retry = {}) {
    Kwargs kwargs = std::move(more);
    kwargs.set_object("encoder",
                      std::make_shared<EMInvokerEncoder>(orva_inference::build_em_invoker(
                          "twelvelabs/marengo3.0", "tl-key", {.retry_config = retry, .base_url = embed_.base_url()})));
    return AurelioSemanticRouter::from_preset("image", "multimodal", kwargs);
  }

  orva_test::TwelveLabsTestServer embed_{"tl-key"};
};

// Calls that waited on a failing index build share its error, and no waiting call builds again: with one
// request in flight and one attempt each, the failing build sends one request, whatever the number of
// callers. A call made after the failure builds the index, and later calls use it.
TEST_F(Routers, SemanticRouterBuildsAgainAfterAFailedIndexing) {
  embed_.set_text_vector("flowchart", orva_test::axis_vector(5));
  auto router = semantic({{"batch_size", 1}}, {.timeout = 30.0, .max_retries = 0});
  embed_.script_reply(500, orva_test::TwelveLabsTestServer::error_body("internal", "boom"));
  // All eight are started before the loop runs: the first takes the build, the others queue behind it
  // before its request can be answered.
  std::vector<std::future<AurelioSemanticRouter::Match>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(boost::asio::co_spawn(ctx_, router->nearest(orva_test::axis_vector(5)), boost::asio::use_future));
  }
  pump_until(
      [&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& call) {
          return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
      },
      std::chrono::seconds(60));
  for (auto& call : calls) EXPECT_THROW((void)call.get(), orva_inference::ProviderInternalError);
  EXPECT_EQ(embed_.bodies().size(), 1U);
  EXPECT_EQ(run(router->nearest(orva_test::axis_vector(5))).label, "diagram");
  EXPECT_EQ(embed_.bodies().size(), 1U + 39U);
  EXPECT_EQ(run(router->nearest(orva_test::axis_vector(5))).label, "diagram");
  EXPECT_EQ(embed_.bodies().size(), 1U + 39U);
}

// A call queued behind the index build leaves as soon as it is cancelled, while the build goes on waiting for
// the embedding service; the build's own call ends when it is cancelled in turn, and its request is closed.
TEST_F(Routers, ACallQueuedBehindTheIndexBuildLeavesWhenCancelled) {
  auto router = semantic({{"batch_size", 1}}, {.timeout = 300.0, .max_retries = 0});
  struct Call {
    boost::asio::cancellation_signal signal;
    std::exception_ptr outcome;
    bool done = false;
  };
  Call building;
  Call queued;
  const auto start = [&](Call& call) {
    boost::asio::co_spawn(
        ctx_, router->nearest(orva_test::axis_vector(5)),
        boost::asio::bind_cancellation_slot(call.signal.slot(), [&call](std::exception_ptr e, auto&&...) {
          call.outcome = e;
          call.done = true;
        }));
  };
  // The build's first request is held; once it has arrived, the queued call is cancelled.
  embed_.hold_next(".*", canceller(queued.signal));
  start(building);
  start(queued);
  pump_until([&] { return queued.done; }, std::chrono::seconds(60));
  EXPECT_TRUE(queued.outcome && orva_core::is_cancellation(queued.outcome));
  EXPECT_LT(since_cancel(), std::chrono::seconds(5));
  EXPECT_FALSE(building.done);
  building.signal.emit(boost::asio::cancellation_type::terminal);
  pump_until([&] { return building.done; }, std::chrono::seconds(60));
  EXPECT_TRUE(building.outcome && orva_core::is_cancellation(building.outcome));
  EXPECT_TRUE(embed_.wait_for_closed_holds(1));
}

// Callers on threads of their own, each with its own loop (a host's request threads), that queued behind one
// failing build: each hears that build's error on its own thread, reads it, and lets it go, while the others
// do the same; the build sent one request.
TEST_F(Routers, CallersOnTheirOwnThreadsShareAFailedBuildsError) {
  auto router = semantic({{"batch_size", 1}}, {.timeout = 30.0, .max_retries = 0});
  embed_.script_reply(500, orva_test::TwelveLabsTestServer::error_body("internal", "boom"));
  constexpr int kCallers = 6;
  struct Caller {
    boost::asio::io_context loop;
    std::string heard;  // the class and the text of the error the call ended with, read on the caller's thread
  };
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<Caller>());
    Caller& caller = *callers.back();
    boost::asio::co_spawn(
        caller.loop,
        [](std::shared_ptr<AurelioSemanticRouter> r, Caller* c) -> orva_core::Task<void> {
          try {
            (void)co_await r->nearest(orva_test::axis_vector(5));
            c->heard = "no error";
          } catch (const orva_inference::BaseInvokerError& e) {
            c->heard = std::string(e.class_name()) + ": " + e.what();
          }
        }(router, &caller),
        boost::asio::detached);
    // The first call takes the build and sends its request; each later one queues behind it.
    caller.loop.poll();
  }
  std::vector<std::thread> threads;
  for (auto& caller : callers) {
    threads.emplace_back([&loop = caller->loop] { loop.run_for(std::chrono::seconds(60)); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& caller : callers) {
    EXPECT_EQ(caller->heard.rfind("ProviderInternalError: ", 0), 0U) << caller->heard;
    EXPECT_EQ(caller->heard, callers.front()->heard);
  }
  EXPECT_EQ(embed_.bodies().size(), 1U);
}

}  // namespace
