// bench/flow_vs_loop.hpp: a library flow against the loop a user would write with the same components, run
// in turns (which goes first alternates per iteration), with the flow's peak memory.
//   bench_flow::FlowVsLoop runs;
//   for (auto _ : state) runs.round([&] { flow(); }, [&](double& work) { loop(work); });
//   runs.report(state, bytes_made_during_the_flow);
// The loop adds the time of its media processors and requests to `work`; what the flow spends beyond that
// is its own time.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "process_memory.hpp"

namespace bench_flow {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FlowVsLoop {
  double flow_s = 0;  // summed wall time of the flow runs
  double loop_s = 0;  // summed wall time of the loop runs
  double work_s = 0;  // summed time of the loop's media processors and requests
  long peak_kib = 0;  // the largest growth of the resident set during one flow run
  std::size_t rounds = 0;

  // One flow run and one loop run; the flow's peak is measured from the resident size just before it.
  template <class Flow, class Loop>
  void round(Flow&& flow, Loop&& loop) {
    for (std::size_t k = 0; k < 2; ++k) {
      // Memory the allocator kept from earlier runs goes back first, so that neither run finds pages the
      // other left and the flow's peak is measured from what is really in use.
      ::malloc_trim(0);
      if ((rounds + k) % 2 == 0) {
        bench_memory::reset_peak();
        const long before = bench_memory::status_kib("VmRSS:");
        const auto start = Clock::now();
        flow();
        flow_s += seconds_since(start);
        peak_kib = std::max(peak_kib, bench_memory::status_kib("VmHWM:") - before);
      } else {
        const auto start = Clock::now();
        loop(work_s);
        loop_s += seconds_since(start);
      }
    }
    ++rounds;
  }

  // Counters: flow_s and loop_s (mean wall time), flow_vs_loop, work_s, own_pct (the flow's wall time beyond
  // the loop's work, in percent of its wall time) and peak_beyond_MB (the flow's peak beyond `made_bytes`,
  // what it makes on purpose: its clips, its sample).
  void report(benchmark::State& state, std::size_t made_bytes) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["flow_s"] = flow_s / n;
    state.counters["loop_s"] = loop_s / n;
    state.counters["flow_vs_loop"] = flow_s / loop_s;
    state.counters["work_s"] = work_s / n;
    state.counters["own_pct"] = 100.0 * (flow_s - work_s) / flow_s;
    state.counters["peak_beyond_MB"] = (static_cast<double>(peak_kib) * 1024.0 - static_cast<double>(made_bytes)) / 1e6;
  }
};

}  // namespace bench_flow
