// Clipping a 300 s 720p H.264/AAC MP4 (colour bars, and a moving picture at 6.5 Mbit/s): GstVideoClipProcessor
// from an attachment against what a user would run instead, `ffmpeg -ss S -i in.mp4 -t 10 -c:v libx264
// -preset ultrafast -tune zerolatency -crf 23 -maxrate 2000k -bufsize 2000k -c:a copy out.mp4` once per window, on
// the same file in the same run. The clip's encoder is x264enc at ultrafast/zerolatency and CRF 23 under its
// ceiling (2 Mbit/s with a buffer of a second at 720p and 25 fps, and at the recorder's 640x360), so ffmpeg's
// libx264 gets the same preset, tune, rate factor and ceiling.
//   build/release/bench/bench_video_clip [--benchmark_filter=Interleaved]
// "InterleavedOneWindow/motion:<0|1>" cuts one 10 s window at 150 s (target: at most 1.2 times ffmpeg's
// wall time); "InterleavedThirtyWindows/motion:<0|1>" cuts thirty 10 s windows covering the clip in one
// call, against thirty ffmpeg runs (target: at most 1.15). Both alternate the two sides in every iteration
// and report the CPU ratio too. The processor writes the input to a temporary file for every window:
// "input_write_share" is the part of the processor's time that writing the input once per window takes
// (measured beside the runs).
// "WholeProcessRecorderEnd/s:<60|300>" clips the last 10 s of a WebM shaped as a browser's recorder writes it
// (ffmpeg to a pipe: VP8 at realtime and Opus, no Cues, no duration, unknown sizes, keyframes 5 s apart,
// 640x360 at 30 fps) in a whole process (`<self> --clip-once IN START END OUT`: the file read as a caller
// holds it, one window, the clip written out), against `ffmpeg -ss S -i in.webm -t 10` with the encoding
// above, interleaved. It reports both peaks and ours beyond the input and the clip
// ("processor_peak_beyond_io_MiB"), which must not grow with the file: the window's keyframe is found by
// decoding from the start of a file without an index.
// "ClipSize/height:<720|1080|4320>" clips the whole of a moving picture (the scrolling pattern at 25 fps: 10 s
// at 720p and 8.3 Mbit/s, 10 s at 1080p and 16 Mbit/s, 2 s at 8K and 80 Mbit/s) and reports its size against
// the source's and the ceiling's ("clip_Mbit_s", "source_Mbit_s", "ceiling_Mbit_s": 2 Mbit/s at 720p and
// 25 fps, as bits for each pixel of each picture, growing past 1080p at 30 fps with the pixels a second to the power
// 0.75). A clip may pass the ceiling by the encoder's buffer, a second of
// it: a 2 s clip by up to half.
// "SmallSourceClip/source:<0|1|2>" clips the whole of 10 s of a small or slow source (testsrc2 as ffmpeg's libx264
// writes it by default, CRF 23 at its medium preset, with mono AAC: 0 is 320x240 at 30 fps, 1 160x120 at 30 fps,
// 2 1920x1080 at 1 fps) in a whole process (`--clip-once`) against `ffmpeg -i in.mp4 -t 10 -c:v libx264 -crf 23
// -c:a copy` (its default preset), interleaved, 5 rounds. It reports the pictures' rates ("clip_Mbit_s",
// "ffmpeg_Mbit_s", "source_Mbit_s", the coded pictures alone), "clip_to_ffmpeg" (target: at most 1.3) and the
// times of both (the cost of the clip's slower preset on such sources). "LargeSourceClip/source:3" does the same,
// once, for 10 s of 2160p at 60 fps as a camera's 40 Mbit/s H.264, against that ffmpeg with `-threads 2` (target:
// at most 1.3, and below the source's rate); "source:4" for 2160p60 at 15 Mbit/s and "source:5" for 1080p60 at
// 4 Mbit/s, sources below their clip's ceiling ("clip_to_source": at most 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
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
                              "-crf",
                              "23",
                              "-maxrate",
                              "2000k",
                              "-bufsize",
                              "2000k",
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

// A WebM of `seconds` as a browser's recorder writes it, made once per run.
fs::path recorder_webm(int seconds) {
  const fs::path out = folder() / ("recorder_" + std::to_string(seconds) + ".webm");
  if (!fs::exists(out)) {
    const std::string partial = out.string() + ".part";
    bench_media::run_command(
        {"sh", "-c",
         "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i "
         "sine=frequency=440:sample_rate=48000 -t " +
             std::to_string(seconds) +
             " -c:v libvpx -deadline realtime -cpu-used 8 -b:v 1M -g 150 -c:a libopus -f webm pipe:1 > '" + partial +
             "'"});
    fs::rename(partial, out);
  }
  return out;
}

std::vector<std::string> ffmpeg_window_args(const std::string& in, double start, const std::string& out) {
  return {"ffmpeg",    "-nostdin", "-loglevel",   "error", "-y",   "-ss",      std::to_string(start),
          "-i",        in,         "-t",          "10",    "-c:v", "libx264",  "-preset",
          "ultrafast", "-tune",    "zerolatency", "-crf",  "23",   "-maxrate", "2000k",
          "-bufsize",  "2000k",    "-c:a",        "copy",  out};
}

void recorder_end(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const fs::path in = recorder_webm(seconds);
  const double start = seconds - kWindow;
  const fs::path ours_out = folder() / "recorder_clip.out";
  const fs::path peer_out = folder() / "recorder_peer.mp4";
  const bench_media::Interleaved runs =
      bench_media::interleave_processes(state,
                                        {"/proc/self/exe", "--clip-once", in.string(), std::to_string(start),
                                         std::to_string(start + kWindow), ours_out.string()},
                                        ffmpeg_window_args(in.string(), start, peer_out.string()));
  const double ours_peak = runs.ours_peak;
  const auto mib = [](const fs::path& p) { return static_cast<double>(fs::file_size(p)) / 1048576.0; };
  bench_media::report_times(state, "ffmpeg", runs.ours_wall, runs.peer_wall, runs.ours_cpu, runs.peer_cpu);
  state.counters["processor_peak_MiB"] = ours_peak;
  state.counters["ffmpeg_peak_MiB"] = runs.peer_peak;
  state.counters["input_MiB"] = mib(in);
  state.counters["processor_out_MiB"] = mib(ours_out);
  state.counters["ffmpeg_out_MiB"] = mib(peer_out);
  state.counters["processor_peak_beyond_io_MiB"] = ours_peak - mib(in) - mib(ours_out);
}

// A failure (a clip or a command that failed) ends the row with its reason.
void BM_RecorderEnd(benchmark::State& state) {
  try {
    recorder_end(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// `<self> --clip-once IN START END OUT`: IN read as a caller holds it, the window clipped, the clip written
// to OUT; true when asked (and done).
bool run_clip_once_if_asked(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "--clip-once") return false;
  gst_init(nullptr, nullptr);
  const Attachment input = Attachment::from_path(argv[2]);
  orva_core::Kwargs options;
  options.set_object("process_config", std::make_shared<const processor::GstVideoClipProcessConfig>(
                                           std::vector<ClipWindow>{{std::stod(argv[3]), std::stod(argv[4])}}));
  const MediaValue out = orva_core::syncify(clipper()->process(input, options));
  const auto& bytes = out.list() != nullptr ? out.list()->front().as_attachment().data : out.as_attachment().data;
  std::ofstream(argv[5], std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return true;
}

// The whole of a moving clip at `height` (16:9) against its source.
void BM_ClipSize(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  const int width = height * 16 / 9;
  const int seconds = height > 1080 ? 2 : 10;
  const int kbps = height > 1080 ? 80000 : height > 720 ? 16000 : 8300;
  try {
    const fs::path source = bench_media::video_of(seconds, width, height, 25, kbps, bench_media::Picture::motion);
    const Attachment input = Attachment::from_path(source.string());
    orva_core::Kwargs options;
    options.set_object("process_config", std::make_shared<const processor::GstVideoClipProcessConfig>(
                                             std::vector<ClipWindow>{{0.0, static_cast<double>(seconds)}}));
    std::size_t bytes = 0;
    for (auto _ : state) {
      const MediaValue out = orva_core::syncify(clipper()->process(input, options));
      bytes = (out.list() != nullptr ? out.list()->front().as_attachment() : out.as_attachment()).data.size();
    }
    const auto mbits = [seconds](double size) { return size * 8 / seconds / 1e6; };
    state.counters["source_Mbit_s"] = mbits(static_cast<double>(fs::file_size(source)));
    state.counters["clip_Mbit_s"] = mbits(static_cast<double>(bytes));
    // 2 Mbit/s at 720p and 25 fps for each pixel, past 1080p at 30 fps growing with the pixels to the power 0.75.
    const double pixels = static_cast<double>(width) * height * 25.0;
    const double many = 1920.0 * 1080.0 * 30.0;
    state.counters["ceiling_Mbit_s"] =
        2.0 * (pixels > many ? many * std::pow(pixels / many, 0.75) : pixels) / (1280.0 * 720.0 * 25.0);
    state.counters["clip_to_source"] = static_cast<double>(bytes) / static_cast<double>(fs::file_size(source));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// The bits a second of the coded pictures of the MP4 at `path`, `seconds` long.
double picture_mbits(const fs::path& path, double seconds) {
  const fs::path pictures = folder() / "pictures.h264";
  bench_media::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", path.string(), "-map", "0:v", "-c",
                            "copy", "-f", "h264", pictures.string()});
  const double mbits = static_cast<double>(fs::file_size(pictures)) * 8 / seconds / 1e6;
  fs::remove(pictures);
  return mbits;
}

// 10 s of testsrc2 at `size` and `rate` as ffmpeg's libx264 writes it by default, with mono AAC; made once a run.
fs::path default_x264_source(const std::string& size, const std::string& rate) {
  const fs::path out = folder() / ("small_" + size + "_" + rate + ".mp4");
  if (!fs::exists(out)) {
    const fs::path partial = out.string() + ".part.mp4";
    bench_media::run_command({"ffmpeg",
                              "-nostdin",
                              "-loglevel",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc2=s=" + size + ":r=" + rate + ":d=10",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=f=440:r=48000:d=10",
                              "-c:v",
                              "libx264",
                              "-pix_fmt",
                              "yuv420p",
                              "-c:a",
                              "aac",
                              "-ac",
                              "1",
                              partial.string()});
    fs::rename(partial, out);  // a run stopped half-way never leaves a video that looks whole
  }
  return out;
}

// 10 s of testsrc2 at `size` and 60 fps as a camera's H.264 at `rate` (x264 veryfast), without sound; made once a run.
fs::path large_source(const std::string& size, const std::string& rate) {
  const fs::path out = folder() / ("large_" + size + "_60_" + rate + ".mp4");
  if (!fs::exists(out)) {
    const fs::path partial = out.string() + ".part.mp4";
    bench_media::run_command({"ffmpeg",   "-nostdin", "-loglevel",
                              "error",    "-y",       "-f",
                              "lavfi",    "-i",       "testsrc2=s=" + size + ":r=60:d=10",
                              "-c:v",     "libx264",  "-preset",
                              "veryfast", "-b:v",     rate,
                              "-maxrate", rate,       "-bufsize",
                              rate,       "-g",       "120",
                              "-pix_fmt", "yuv420p",  partial.string()});
    fs::rename(partial, out);
  }
  return out;
}

void BM_SmallSourceClip(benchmark::State& state) {
  // The large sources (3-5) at 60 fps, at a camera's bit rate or below their clip's ceiling.
  static const std::array<std::pair<const char*, const char*>, 6> kSources = {{{"320x240", "30"},
                                                                               {"160x120", "30"},
                                                                               {"1920x1080", "1"},
                                                                               {"3840x2160", "40M"},
                                                                               {"3840x2160", "15M"},
                                                                               {"1920x1080", "4M"}}};
  const auto& [size, rate] = kSources.at(static_cast<std::size_t>(state.range(0)));
  const bool large = state.range(0) >= 3;
  try {
    const fs::path in = large ? large_source(size, rate) : default_x264_source(size, rate);
    const fs::path ours_out = folder() / "small_clip.mp4";
    const fs::path peer_out = folder() / "small_peer.mp4";
    const bench_media::Interleaved runs = bench_media::interleave_processes(
        state, {"/proc/self/exe", "--clip-once", in.string(), "0", std::to_string(kWindow), ours_out.string()},
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in.string(), "-t", std::to_string(kWindow), "-c:v",
         "libx264", "-crf", "23", "-threads", large ? "2" : "0", "-c:a", "copy", peer_out.string()});
    bench_media::report_times(state, "ffmpeg", runs.ours_wall, runs.peer_wall, runs.ours_cpu, runs.peer_cpu);
    const double ours = picture_mbits(ours_out, kWindow);
    const double theirs = picture_mbits(peer_out, kWindow);
    state.counters["clip_Mbit_s"] = ours;
    state.counters["ffmpeg_Mbit_s"] = theirs;
    const double source = picture_mbits(in, kWindow);
    state.counters["source_Mbit_s"] = source;
    state.counters["clip_to_ffmpeg"] = ours / theirs;
    state.counters["clip_to_source"] = ours / source;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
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
const bool kClipSizeRegistered = [] {
  benchmark::RegisterBenchmark("ClipSize", BM_ClipSize)
      ->Arg(720)
      ->Arg(1080)
      ->Arg(4320)
      ->ArgName("height")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  return true;
}();
const bool kSmallSourceRegistered = [] {
  benchmark::RegisterBenchmark("LargeSourceClip", BM_SmallSourceClip)
      ->DenseRange(3, 5)
      ->ArgName("source")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("SmallSourceClip", BM_SmallSourceClip)
      ->DenseRange(0, 2)
      ->ArgName("source")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->UseRealTime();
  return true;
}();
const bool kRecorderRegistered = [] {
  benchmark::RegisterBenchmark("WholeProcessRecorderEnd", BM_RecorderEnd)
      ->Arg(60)
      ->Arg(300)
      ->ArgName("s")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  if (bench_memory::run_measure_mode_if_asked(argc, argv) || run_clip_once_if_asked(argc, argv)) return 0;
  return bench_media::run_and_clean_up(argc, argv);
}
