// Clipping a 300 s 720p H.264/AAC MP4 (colour bars, and a moving picture at 6.5 Mbit/s): GstVideoClipProcessor
// from an attachment against what a user would run instead, `ffmpeg -ss S -i in.mp4 -t 10 -c:v libx264
// -preset ultrafast -tune zerolatency -b:v 2048k -c:a copy out.mp4` once per window, on the same file in the
// same run. The clip's encoder is x264enc at ultrafast/zerolatency and its default 2,048 kbit/s, so ffmpeg's
// libx264 gets the same preset, tune and rate (left at its CRF 23 it would spend more bits on the moving
// picture and take longer).
//   build/release/bench/bench_video_clip [--benchmark_filter=Interleaved]
// "InterleavedOneWindow/motion:<0|1>" cuts one 10 s window at 150 s (target: at most 1.2 times ffmpeg's
// wall time); "InterleavedThirtyWindows/motion:<0|1>" cuts thirty 10 s windows covering the clip in one
// call, against thirty ffmpeg runs (target: at most 1.15). Both alternate the two sides in every iteration
// and report the CPU ratio too. The processor writes the input to a temporary file for every window:
// "input_write_share" is the part of the processor's time that writing the input once per window takes
// (measured beside the runs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "media_clip.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orva_multimodal::media_toolkit;
using bench_media::clip;
using bench_media::folder;
using processor::video_clip_processor::ClipWindow;

constexpr double kWindow = 10.0;

std::vector<ClipWindow> one_window() {
  return {{150.0, 150.0 + kWindow}};
}

std::vector<ClipWindow> thirty_windows() {
  std::vector<ClipWindow> out;
  for (int i = 0; i < 30; ++i) out.emplace_back(i * kWindow, (i + 1) * kWindow);
  return out;
}

const std::shared_ptr<processor::GstVideoClipProcessor>& clipper() {
  static const auto p = [] {
    orva_core::LoggerManager::set_console_enabled(false);
    return processor::GstVideoClipProcessor::create();
  }();
  return p;
}

std::size_t run_processor(const std::vector<ClipWindow>& windows, bench_media::Picture picture) {
  orva_core::Kwargs options;
  options.set_object("process_config", std::make_shared<const processor::GstVideoClipProcessConfig>(windows));
  const MediaValue out = orva_core::syncify(clipper()->process(bench_media::clip_attachment(picture), options));
  if (const auto* list = out.list()) {
    std::size_t total = 0;
    for (const auto& item : *list) total += item.as_attachment().data.size();
    return total;
  }
  return out.as_attachment().data.size();
}

std::size_t run_ffmpeg(const std::vector<ClipWindow>& windows, bench_media::Picture picture) {
  const std::string in = clip(picture).string();
  std::size_t total = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::string out = (folder() / ("ffmpeg_" + std::to_string(i) + ".mp4")).string();
    bench_media::run_command({"ffmpeg",
                              "-nostdin",
                              "-loglevel",
                              "error",
                              "-y",
                              "-ss",
                              std::to_string(windows[i].first),
                              "-i",
                              in,
                              "-t",
                              std::to_string(windows[i].second - windows[i].first),
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-tune",
                              "zerolatency",
                              "-b:v",
                              "2048k",
                              "-c:a",
                              "copy",
                              out});
    total += fs::file_size(out);
    fs::remove(out);
  }
  return total;
}

// Seconds to write the input once, as the processor does before every window.
double input_write_seconds(bench_media::Picture picture) {
  const auto& bytes = bench_media::clip_attachment(picture).data;
  const fs::path path = folder() / "input_copy.mp4";
  const auto start = std::chrono::steady_clock::now();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove(path);
  return seconds;
}

void interleaved(benchmark::State& state, const std::vector<ClipWindow>& windows) {
  const auto picture = static_cast<bench_media::Picture>(state.range(0));
  (void)bench_media::clip_attachment(picture);
  bench_media::interleave(
      state, [&] { return run_processor(windows, picture); }, "ffmpeg", [&] { return run_ffmpeg(windows, picture); });
  double write = 0;
  for (int i = 0; i < 3; ++i) write += input_write_seconds(picture);
  const double per_call = write / 3 * static_cast<double>(windows.size());
  state.counters["input_write_s"] = per_call;
  state.counters["input_write_share"] = per_call / state.counters["processor_s"].value;
}

void BM_OneWindow(benchmark::State& state) {
  interleaved(state, one_window());
}
void BM_ThirtyWindows(benchmark::State& state) {
  interleaved(state, thirty_windows());
}
// Each row on both pictures: "<name>/motion:0" (colour bars) and "<name>/motion:1".
bool register_rows() {
  using Row = std::tuple<const char*, void (*)(benchmark::State&), int>;
  for (const auto& [name, fn, rounds] :
       {Row{"InterleavedOneWindow", BM_OneWindow, 5}, Row{"InterleavedThirtyWindows", BM_ThirtyWindows, 1}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(static_cast<int>(bench_media::Picture::bars))
        ->Arg(static_cast<int>(bench_media::Picture::motion))
        ->ArgName("motion")
        ->Unit(benchmark::kMillisecond)
        ->Iterations(rounds)
        ->UseRealTime();
  }
  return true;
}
const bool kRegistered = register_rows();

}  // namespace

int main(int argc, char** argv) {
  return bench_media::run_and_clean_up(argc, argv);
}
