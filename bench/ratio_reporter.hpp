// bench/ratio_reporter.hpp: a console reporter that, after the usual table, prints the ratio of one
// benchmark's aggregate times to another's (the library against its floor), for each aggregate asked for.
// Register the benchmarks with repeated(), which adds the "min" aggregate beside the median.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_ratio {

inline double minimum(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Repeated runs, reported as their minimum and median (and the other default aggregates).
inline benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b, int repetitions) {
  return b->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(repetitions)
      ->ComputeStatistics("min", minimum)
      ->ReportAggregatesOnly(true);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints "<label> (<stat>): ours / floor = ratio" for the runs named `ours` and `floor`.
  RatioReporter(std::string label, std::string ours, std::string floor)
      : label_(std::move(label)), ours_(std::move(ours)), floor_(std::move(floor)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate) {
        times_[run.run_name.function_name + "/" + run.aggregate_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* stat : {"median", "min"}) {
      const auto floor = times_.find(floor_ + "/" + stat);
      const auto ours = times_.find(ours_ + "/" + stat);
      if (floor != times_.end() && ours != times_.end()) {
        std::printf("%s (%s): %.3f ms / %.3f ms = %.2f\n", label_.c_str(), stat, ours->second, floor->second,
                    ours->second / floor->second);
      }
    }
  }

 private:
  std::string label_;
  std::string ours_;
  std::string floor_;
  std::map<std::string, double> times_;
};

}  // namespace bench_ratio
