// Sampling a 300 s 720p H.264/AAC MP4 to 1 frame per second: GstFrameSamplingProcessor from an attachment
// against what a user would run instead,
// `ffmpeg -i in.mp4 -vf fps=1 -c:v libx264 -preset ultrafast -tune zerolatency -c:a copy out.mp4`, on the
// same file in the same run.
//   build/release/bench/bench_frame_sampling [--benchmark_filter=Interleaved]
// The clip is generated once per run with GStreamer's test sources (x264 ultrafast, AAC). "Interleaved"
// alternates the two in every iteration and reports processor_vs_ffmpeg (target: at most 1.0). The
// processor's time includes everything a caller pays: the temporary input file, the pipeline, reading the
// result back and building the attachment. The recipe picks its video decoding by the idle cores at the
// start of each run (frame-threaded libav while a core is idle, else single-threaded with openh264dec
// for this constrained-baseline clip); "busy_plan_runs" counts the processor runs that took the busy plan,
// so figures from a quiet and a loaded machine can be told apart.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "media_clip.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orva_multimodal::media_toolkit;
using bench_media::clip;
using bench_media::folder;

int busy_plan_runs = 0;

std::size_t run_processor() {
  if (processor::backends::current_video_decode_plan().prefer_openh264) ++busy_plan_runs;
  static const auto sampler = [] {
    orva_core::LoggerManager::set_console_enabled(false);
    return processor::GstFrameSamplingProcessor::create();
  }();
  const MediaValue out = orva_core::syncify(sampler->process(bench_media::clip_attachment()));
  return out.as_attachment().data.size();
}

std::size_t run_ffmpeg() {
  const std::string in = clip().string();
  const std::string out = (folder() / "ffmpeg.mp4").string();
  bench_media::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in, "-vf", "fps=1", "-c:v",
                            "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-c:a", "copy", out});
  return fs::file_size(out);
}

void BM_Processor(benchmark::State& state) {
  (void)bench_media::clip_attachment();
  for (auto _ : state) benchmark::DoNotOptimize(run_processor());
}
void BM_Ffmpeg(benchmark::State& state) {
  (void)clip();
  for (auto _ : state) benchmark::DoNotOptimize(run_ffmpeg());
}
BENCHMARK(BM_Processor)->Name("Processor")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ffmpeg)->Name("Ffmpeg")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Interleaved(benchmark::State& state) {
  (void)bench_media::clip_attachment();
  busy_plan_runs = 0;
  bench_media::interleave(state, run_processor, "ffmpeg", run_ffmpeg);
  state.counters["busy_plan_runs"] = busy_plan_runs;
}
BENCHMARK(BM_Interleaved)->Name("Interleaved")->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_media::run_and_clean_up(argc, argv);
}
