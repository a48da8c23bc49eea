// Several jobs per core at once, as a host that runs a few jobs per core does: sample_frames (1 fps) or
// clip_video (a 10 s window, a different one for each job) of one 10-minute 320x240 H.264/AAC video, every
// job started at the same moment from one event loop. A busy machine must make jobs slower, never make them
// fail. "Concurrent/jobs_per_core:<n>/op:<0 sampling|1 clipping>" reports the jobs started ("jobs"), those that
// failed ("failures"; the first failure's text goes to standard error), the wall seconds of the whole batch
// ("batch_s") and the batch's wall per job ("per_job_s"). Cores are the processors this program may run on:
//   taskset -c 0 build/rel/bench/bench_concurrent_jobs --benchmark_filter='Concurrent/jobs_per_core:16/op:0'
// runs sixteen sampling jobs on one core.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "media_clip.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

using namespace orva_multimodal::media_toolkit;

constexpr int kVideoSeconds = 600;
constexpr double kWindowSeconds = 10;

// The processors this program may run on.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

const orva_inference::Attachment& video() {
  static const orva_inference::Attachment held = orva_inference::Attachment::from_path(
      bench_media::video_of(kVideoSeconds, 320, 240, 25, 0, bench_media::Picture::motion));
  return held;
}

std::shared_ptr<MediaToolkit> processor_for(bool clipping, int job) {
  if (!clipping) return processor::GstFrameSamplingProcessor::create();
  // Windows spread over the video, 37 s apart (wrapping round), so that the jobs seek to different places.
  const double start = static_cast<double>((job * 37) % (kVideoSeconds - 20));
  return processor::GstVideoClipProcessor::create(
      std::vector<processor::video_clip_processor::ClipWindow>{{start, start + kWindowSeconds}});
}

void BM_Concurrent(benchmark::State& state) {
  orva_core::LoggerManager::set_console_enabled(false);
  const int per_core = static_cast<int>(state.range(0));
  const bool clipping = state.range(1) == 1;
  const int jobs = per_core * usable_cores();
  const orva_inference::Attachment& input = video();
  int failures = 0;
  double batch_seconds = 0;
  std::string first_failure;
  for (auto _ : state) {
    std::vector<std::shared_ptr<MediaToolkit>> processors;
    for (int job = 0; job < jobs; ++job) processors.push_back(processor_for(clipping, job));
    boost::asio::io_context loop;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& p : processors) {
      boost::asio::co_spawn(
          loop,
          [&, p]() -> orva_core::Task<void> {
            std::exception_ptr failed;
            try {
              (void)co_await p->process(input);
            } catch (...) {
              failed = std::current_exception();
            }
            if (!failed) co_return;
            ++failures;
            if (!first_failure.empty()) co_return;
            try {
              std::rethrow_exception(failed);
            } catch (const std::exception& e) {
              first_failure = e.what();
            } catch (...) {
              first_failure = "a failure that is no std::exception";
            }
          },
          boost::asio::detached);
    }
    loop.run();
    batch_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  if (!first_failure.empty()) std::fprintf(stderr, "first failure: %s\n", first_failure.c_str());
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["jobs"] = jobs;
  state.counters["failures"] = failures;
  state.counters["batch_s"] = batch_seconds / rounds;
  state.counters["per_job_s"] = batch_seconds / rounds / jobs;
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("Concurrent", BM_Concurrent)
      ->ArgsProduct({{1, 4, 16}, {0, 1}})
      ->ArgNames({"jobs_per_core", "op"})
      ->Unit(benchmark::kSecond)
      ->Iterations(1)
      ->UseRealTime();
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  return bench_media::run_and_clean_up(argc, argv);
}
