// Concurrent HTTP transfers through HttpSession::send_async against a slow loopback server, compared in
// the same run with what the session did before: each transfer blocking a worker-pool thread for its
// whole duration (HttpSession::send inside asyncify).
//   build/release/bench/bench_http_session
// "one": a single transfer from the slow route, the floor. "concurrent/200": 200 transfers at once.
// "mixed": 160 transfers from a fast route and 40 from a route that answers after 2 s.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orva_clients/http.hpp"
#include "orva_core/concurrency.hpp"
#include "support/delayed_http_server.hpp"

namespace {

using orva_clients::HttpRequest;
using orva_clients::HttpResponse;
using orva_clients::HttpSession;

HttpRequest request(int delay_ms) {
  static orva_test::DelayedHttpServer server;
  HttpRequest r;
  r.url = server.url(delay_ms);
  r.timeout = std::chrono::seconds(60);
  return r;
}

// Starts every transfer at once on one event loop and waits for all of them.
void run_all(const std::vector<HttpRequest>& requests, bool blocking_on_workers) {
  HttpSession session;
  boost::asio::io_context loop;
  std::vector<std::future<HttpResponse>> results;
  results.reserve(requests.size());
  for (const auto& r : requests) {
    if (blocking_on_workers) {
      results.push_back(boost::asio::co_spawn(loop, orva_core::asyncify([&session, r] { return session.send(r); }),
                                              boost::asio::use_future));
    } else {
      results.push_back(boost::asio::co_spawn(loop, session.send_async(r), boost::asio::use_future));
    }
  }
  loop.run();
  for (auto& f : results) {
    if (f.get().body.size() != 1024) throw std::runtime_error("unexpected body");
  }
}

std::vector<HttpRequest> slow_requests(int count, int delay_ms) {
  return std::vector<HttpRequest>(static_cast<std::size_t>(count), request(delay_ms));
}

std::vector<HttpRequest> mixed_requests() {
  std::vector<HttpRequest> out;
  for (int i = 0; i < 200; ++i) out.push_back(request(i % 5 == 0 ? 2000 : 10));
  return out;
}

void BM_One(benchmark::State& state) {
  const auto requests = slow_requests(1, 1000);
  for (auto _ : state) run_all(requests, false);
}

void BM_Concurrent(benchmark::State& state) {
  const auto requests = slow_requests(static_cast<int>(state.range(0)), 1000);
  for (auto _ : state) run_all(requests, false);
}

void BM_ConcurrentBlockingWorkers(benchmark::State& state) {
  const auto requests = slow_requests(static_cast<int>(state.range(0)), 1000);
  for (auto _ : state) run_all(requests, true);
}

void BM_Mixed(benchmark::State& state) {
  const auto requests = mixed_requests();
  for (auto _ : state) run_all(requests, false);
}

void BM_MixedBlockingWorkers(benchmark::State& state) {
  const auto requests = mixed_requests();
  for (auto _ : state) run_all(requests, true);
}

}  // namespace

BENCHMARK(BM_One)->Name("one")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Concurrent)->Name("concurrent")->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ConcurrentBlockingWorkers)
    ->Name("concurrent_blocking_workers")
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Mixed)->Name("mixed")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MixedBlockingWorkers)
    ->Name("mixed_blocking_workers")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
