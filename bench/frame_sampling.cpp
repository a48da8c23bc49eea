// Sampling 720p H.264/AAC MP4s of 60 s, 300 s and 1,200 s to 1 frame per second: GstFrameSamplingProcessor
// against what a user would run instead,
// `ffmpeg -i in.mp4 -vf fps=1 -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -maxrate 2000k -bufsize 2000k
// -c:a copy out.mp4` (the sampler's rate factor and its ceiling at 720p), on the same file in the same run.
//   taskset -c 6,7 build/release/bench/bench_frame_sampling [--benchmark_filter=WholeProcess/s:300/motion:1]
// The clips are generated once per run with GStreamer's test sources (x264 ultrafast, AAC), each as colour
// bars (motion:0) and as a moving picture at 6.5 Mbit/s (motion:1); only the second costs the decoder what
// real video does (see media_clip.hpp; ORVA_BENCH_CLIP_DIR keeps them between runs).
// "Interleaved/s:<s>/motion:<0|1>" runs the processor in this process on the clip held as an attachment,
// alternating with ffmpeg, and reports medians of wall and CPU time, processor_vs_ffmpeg and the rise of the
// resident size during a run. The processor's time includes everything a caller pays: the temporary input
// file, the pipeline, reading the result back and building the attachment.
// "WholeProcess/s:<s>/motion:<0|1>" compares whole processes, start-up included: this program run once on the
// file (`--once IN OUT`) against ffmpeg, with the peak resident size of both and ours beyond the input and
// output bytes (targets on the moving clips: wall at most 1.15x; the peak beyond input and output within 10%
// from 60 s to 1,200 s). The recipe sets libav's decoding threads by the idle processors it may use at the
// start of each run (frame threads while one of them is idle, also on 2 pinned cores; one thread where they are
// busy); "busy_plan_runs" counts the processor runs that took one thread (in a whole-process row: the plan as
// this program sees it when it starts the run), so figures from quiet and loaded cores can be told apart.
// "WholeProcessByPicture/s:<s>/picture:<1|2>" compares whole processes the same way on a lecture's slides
// (picture:2: 720p at 1 fps, a new still picture every 5 s, with sound; 600 s and 3,600 s) beside the moving
// 25 fps clip (picture:1, 600 s), 5 rounds (target: wall at most 1.15x ffmpeg on both). At 1 fps the pictures
// cost little and the copied sound's 43 AAC frames a second weigh as much as they do: the row shows what a
// run spends beside its pictures.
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
using bench_media::folder;

int busy_plan_runs = 0;

orva_inference::SharedBytes sample(const Attachment& input) {
  static const auto sampler = [] {
    orva_core::LoggerManager::set_console_enabled(false);
    return processor::GstFrameSamplingProcessor::create();
  }();
  return orva_core::syncify(sampler->process(input)).as_attachment().data;
}

std::vector<std::string> ffmpeg_args(const std::string& in, const std::string& out) {
  return {"ffmpeg",  "-nostdin", "-loglevel", "error", "-y",          "-i",   in,   "-vf",      "fps=1", "-c:v",
          "libx264", "-preset",  "ultrafast", "-tune", "zerolatency", "-crf", "23", "-maxrate", "2000k", "-bufsize",
          "2000k",   "-c:a",     "copy",      out};
}

void BM_Interleaved(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const auto picture = static_cast<bench_media::Picture>(state.range(1));
  const Attachment& input = bench_media::clip_attachment_of(seconds, picture);
  const std::string out = (folder() / "ffmpeg.mp4").string();
  busy_plan_runs = 0;
  bench_media::interleave(
      state,
      [&] {
        if (processor::backends::current_video_decode_plan().libav_threads == 1) ++busy_plan_runs;
        return sample(input).size();
      },
      "ffmpeg",
      [&] {
        bench_media::run_command(ffmpeg_args(bench_media::clip_of(seconds, picture).string(), out));
        return static_cast<std::size_t>(fs::file_size(out));
      });
  state.counters["busy_plan_runs"] = busy_plan_runs;
}

void BM_WholeProcess(benchmark::State& state) {
  busy_plan_runs = 0;
  bench_media::whole_process(state, "ffmpeg", "mp4", ffmpeg_args, [] {
    if (processor::backends::current_video_decode_plan().libav_threads == 1) ++busy_plan_runs;
  });
  state.counters["busy_plan_runs"] = busy_plan_runs;
}
const bool kRegistered = bench_media::register_length_rows(BM_Interleaved, BM_WholeProcess);

const bool kPictureRowsRegistered = [] {
  benchmark::RegisterBenchmark("WholeProcessByPicture", BM_WholeProcess)
      ->Args({600, static_cast<int>(bench_media::Picture::slides)})
      ->Args({600, static_cast<int>(bench_media::Picture::motion)})
      ->Args({3600, static_cast<int>(bench_media::Picture::slides)})
      ->ArgNames({"s", "picture"})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->UseRealTime();
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  if (bench_media::run_child_mode_if_asked(argc, argv, sample)) return 0;
  return bench_media::run_and_clean_up(argc, argv);
}
