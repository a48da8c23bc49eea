// bench/flow_vs_loop.hpp: a library flow against the loop a user would write with the same components, run
// in turns (which goes first alternates per round), each side's own time measured inside its own run.
//   bench_flow::Meter extractor_meter{"extract"};
//   auto extractor = MediaToolkit::create<bench_flow::MeteredToolkit>(real_extractor, extractor_meter);
//   // converters: a subclass whose convert (or conversion hook) holds a bench_flow::MeteredCall
//   bench_flow::FlowVsLoop runs;
//   for (auto _ : state) runs.round([&] { flow(); return work(); }, [&] { loop(); return work(); });
//   runs.report(state);
// The work of a run is the time of its metered components (media processors, awaited requests); the rest of
// its wall time is its own. In a process started as `<self> --peak ...`, a PhasePeaks records the peak
// resident growth of every metered call (a phase) and of the whole run.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "media_clip.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "process_memory.hpp"

namespace bench_flow {

// The rows of a hybrid flow's LecturePeak benchmark: a lecture of one, two and four hours, each under the allocator
// as it comes and with its mapping threshold fixed (bench_memory::Allocator), three fresh processes a row.
inline void lecture_peak_rows(benchmark::internal::Benchmark* rows) {
  rows->ArgNames({"minutes", "fixed_threshold"})
      ->ArgsProduct({{60, 120, 240}, {0, 1}})
      ->Iterations(3)
      ->Unit(benchmark::kSecond);
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak resident growth of one run, phase by phase, from the resident size when it started. Between
// phases (the caller's own code) the peak is kept too, in the whole run's figure.
class PhasePeaks {
 public:
  // The one recording in this process, or null (timed runs record nothing).
  static PhasePeaks*& active() {
    static PhasePeaks* recording = nullptr;
    return recording;
  }

  void start() {
    bench_memory::reset_peak();
    base_kib_ = bench_memory::status_kib("VmRSS:");
    whole_kib_ = 0;
    phases_.clear();
  }
  void enter() {
    fold();
    bench_memory::reset_peak();
  }
  void leave(const std::string& phase) {
    const long growth = fold();
    long& kept = phases_[phase];
    kept = std::max(kept, growth);
    bench_memory::reset_peak();
  }
  // The whole run's peak growth in KiB.
  long finish() {
    fold();
    return whole_kib_;
  }
  [[nodiscard]] const std::map<std::string, long>& phases() const { return phases_; }

 private:
  long fold() {
    const long growth = bench_memory::status_kib("VmHWM:") - base_kib_;
    whole_kib_ = std::max(whole_kib_, growth);
    return growth;
  }

  long base_kib_ = 0;
  long whole_kib_ = 0;
  std::map<std::string, long> phases_;
};

// The time one component's calls took since the meter was last reset, under a phase name.
struct Meter {
  std::string phase;
  double seconds = 0;
};

// One metered call, held across the call's await: its time goes to the meter, its peak to the recording.
class MeteredCall {
 public:
  explicit MeteredCall(Meter& meter) : meter_(meter), start_(Clock::now()) {
    if (PhasePeaks* peaks = PhasePeaks::active()) peaks->enter();
  }
  ~MeteredCall() {
    meter_.seconds += seconds_since(start_);
    if (PhasePeaks* peaks = PhasePeaks::active()) peaks->leave(meter_.phase);
  }
  MeteredCall(const MeteredCall&) = delete;
  MeteredCall& operator=(const MeteredCall&) = delete;

 private:
  Meter& meter_;
  Clock::time_point start_;
};

// A media processor, metered: it stands where the flow looks the processor up (a flow context's processor
// cache) and in the loop, and passes every call to the processor it holds.
class MeteredToolkit : public orva_multimodal::media_toolkit::MediaToolkit {
 public:
  MeteredToolkit(orva_multimodal::media_toolkit::ToolkitPtr inner, Meter& meter)
      : inner_(std::move(inner)), meter_(meter) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return "MeteredToolkit"; }

  orva_core::Task<orva_multimodal::media_toolkit::MediaValue> process(orva_multimodal::media_toolkit::MediaValue input,
                                                                      orva_core::Kwargs options = {}) override {
    const MeteredCall call(meter_);
    orva_multimodal::media_toolkit::MediaValue out = co_await inner_->process(std::move(input), std::move(options));
    if (const auto* one = out.attachment()) output_bytes = one->data.size();
    co_return out;
  }

  std::size_t output_bytes = 0;  // the last call's one output attachment

 protected:
  orva_core::Task<orva_multimodal::media_toolkit::MediaValue> _process(orva_multimodal::media_toolkit::MediaValue input,
                                                                       orva_core::Kwargs options) override {
    co_return co_await inner_->process(std::move(input), std::move(options));
  }

 private:
  orva_multimodal::media_toolkit::ToolkitPtr inner_;
  Meter& meter_;
};

// Flow and loop runs in turns, each run's wall time and its metered work. Counters (medians over the
// rounds): flow_s, loop_s, flow_vs_loop (each round's flow wall time over the same round's loop wall time,
// so that a change of the machine's load between rounds falls on both), medians_ratio (flow_s over loop_s,
// which such a change moves), work_s and loop_work_s (each side's metered work), own_pct (each flow run's
// wall time beyond its own work, in percent of flow_s) and loop_own_pct (the same for the loop).
class FlowVsLoop {
 public:
  // One flow run and one loop run, the order swapped every round; each returns its run's metered work in
  // seconds. The allocator gives back what earlier runs freed before each run, outside the timed part.
  template <class Flow, class Loop>
  void round(Flow&& flow, Loop&& loop) {
    for (std::size_t k = 0; k < 2; ++k) {
      ::malloc_trim(0);
      const auto start = Clock::now();
      if ((rounds_ + k) % 2 == 0) {
        const double work = flow();
        flow_.add(seconds_since(start), work);
      } else {
        const double work = loop();
        loop_.add(seconds_since(start), work);
      }
    }
    ratio_.push_back(flow_.wall.back() / loop_.wall.back());
    ++rounds_;
  }

  void report(benchmark::State& state) const {
    const double flow = bench_media::median(flow_.wall);
    const double loop = bench_media::median(loop_.wall);
    state.counters["flow_s"] = flow;
    state.counters["loop_s"] = loop;
    state.counters["flow_vs_loop"] = bench_media::median(ratio_);
    state.counters["medians_ratio"] = flow / loop;
    state.counters["work_s"] = bench_media::median(flow_.work);
    state.counters["loop_work_s"] = bench_media::median(loop_.work);
    state.counters["own_pct"] = 100.0 * bench_media::median(flow_.own) / flow;
    state.counters["loop_own_pct"] = 100.0 * bench_media::median(loop_.own) / loop;
  }

 private:
  struct Side {
    std::vector<double> wall, work, own;
    void add(double w, double metered) {
      wall.push_back(w);
      work.push_back(metered);
      own.push_back(w - metered);
    }
  };
  Side flow_;
  Side loop_;
  std::vector<double> ratio_;  // each round's flow wall time over its loop wall time
  std::size_t rounds_ = 0;
};

}  // namespace bench_flow
