// bench/media_clip.hpp: what the media benchmarks share: a private folder, generated 720p H.264/AAC MP4s
// of any length, 300 s by default (8-bit 4:2:0 by x264 ultrafast at 25 fps, AAC stereo at 44.1 kHz), that
// clip as an attachment, a command run to completion (the tool a user would pick instead), the interleaved
// comparison of two runs in process and of two whole processes (wall, CPU and peak memory). The pixel
// format is pinned: left to negotiate, x264enc picks 10-bit 4:4:4, which no camera or phone records and
// which costs every decoder several times as much.
// Every clip comes in two pictures: static colour bars (x264's default 2 Mbit/s, almost free to decode) and
// a scrolling test pattern at 6.5 Mbit/s, which costs a decoder what camera video of that rate costs. A plan
// measured on the bars alone favours whatever is cheapest to start, not what decodes fastest. A third picture,
// slides, is a lecture's at 1 fps (see Picture).
// ORVA_BENCH_CLIP_DIR=/some/folder keeps the generated clips there and reuses them in later runs (the
// 1,200 s moving clip takes minutes to make); by default they live in the private folder.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "orva_core/environment.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "process_memory.hpp"

extern char** environ;

namespace bench_media {

using bench_memory::measure_process;
using bench_memory::ProcessCost;

namespace fs = std::filesystem;

// A private folder for the run; main() removes it.
inline const fs::path& folder() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/orva_bench_media_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return dir;
}

// Runs a GStreamer pipeline description (a test source into a file) to its end of stream; `failure` is the
// std::runtime_error's text when it ends otherwise.
inline void run_to_end(const std::string& description, const char* failure) {
  gst_init(nullptr, nullptr);
  auto pipeline = orva_core::GstPipelineGuard::launch(description);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  // Bounded like every other pipeline wait: a generation that stalls ends the benchmark with an error
  // (the guard stops the pipeline) instead of hanging it. The longest clip takes minutes on a loaded machine.
  const orva_core::PipelineEnd end = orva_core::wait_for_end(pipeline.get(), 30 * 60 * GST_SECOND, 60 * GST_SECOND);
  if (!end.message || GST_MESSAGE_TYPE(end.message.get()) != GST_MESSAGE_EOS) throw std::runtime_error(failure);
}

// The picture of a generated clip. Slides are a lecture's: still pictures at 1 fps, a new one every
// kSlideSeconds (the colour bars moved along), almost free to decode and encode, so that what a run spends
// beside the pictures (the sound's tens of thousands of frames an hour) shows.
enum class Picture : int { bars = 0, motion = 1, slides = 2 };

inline constexpr int kSlideSeconds = 5;

inline const char* picture_name(Picture picture) {
  switch (picture) {
    case Picture::motion:
      return "motion";
    case Picture::slides:
      return "slides";
    case Picture::bars:
      break;
  }
  return "bars";
}

// Where generated clips are kept: ORVA_BENCH_CLIP_DIR when set (made when missing), else the private folder.
inline fs::path clip_folder() {
  const std::optional<std::string> kept = orva_core::env_value("ORVA_BENCH_CLIP_DIR");
  if (!kept) return folder();
  fs::create_directories(*kept);
  return fs::path(*kept);
}

// A video of `seconds` at `width` x `height` and `fps`, its picture at `kbps` (0: the encoder's default), the
// encoding above otherwise; `picture` says what it shows (a moving picture is the scrolling SMPTE pattern).
// Generated once per shape (once at all under ORVA_BENCH_CLIP_DIR).
inline fs::path video_of(int seconds, int width, int height, int fps, int kbps = 0, Picture picture = Picture::bars) {
  static std::map<std::tuple<int, int, int, int, int, Picture>, fs::path> made;
  const auto key = std::tuple{seconds, width, height, fps, kbps, picture};
  const auto found = made.find(key);
  if (found != made.end()) return found->second;
  gst_init(nullptr, nullptr);
  const fs::path out =
      clip_folder() / ("in_" + std::to_string(seconds) + "s_" + std::to_string(width) + "x" + std::to_string(height) +
                       "_" + std::to_string(fps) + "_" + std::to_string(kbps) + "_" + picture_name(picture) + ".mp4");
  if (!fs::exists(out)) {
    const fs::path partial = out.string() + ".part";
    const std::string size = ",width=" + std::to_string(width) + ",height=" + std::to_string(height);
    // Slides: one picture per kSlideSeconds, each shown at `fps` until the next (videorate repeats it).
    const std::string pictures =
        picture == Picture::slides
            ? "videotestsrc pattern=smpte horizontal-speed=37 num-buffers=" +
                  std::to_string(seconds / kSlideSeconds + 1) + " ! video/x-raw,format=I420" + size + ",framerate=1/" +
                  std::to_string(kSlideSeconds) + " ! videorate ! video/x-raw,framerate=" + std::to_string(fps) +
                  "/1 ! identity eos-after=" + std::to_string(seconds * fps)
            : std::string("videotestsrc ") + (picture == Picture::motion ? "pattern=smpte horizontal-speed=6 " : "") +
                  "num-buffers=" + std::to_string(seconds * fps) + " ! video/x-raw,format=I420" + size +
                  ",framerate=" + std::to_string(fps) + "/1";
    const std::string description =
        pictures + " ! x264enc speed-preset=ultrafast" +
        (kbps > 0 ? " bitrate=" + std::to_string(kbps) : std::string()) +
        " ! h264parse ! mp4mux name=mux ! filesink location=" + partial.string() +
        " audiotestsrc num-buffers=" + std::to_string((seconds * 44100 + 1023) / 1024) +
        " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! voaacenc ! mux.";
    run_to_end(description, "clip generation failed");
    fs::rename(partial, out);  // a run stopped half-way never leaves a clip that looks whole
  }
  made.emplace(key, out);
  return out;
}

// The bit rate of a moving clip: what a phone records at 720p.
inline constexpr int kMotionKbps = 6500;

// A clip of `seconds` (720p at 25 fps; slides at 1 fps) showing `picture`, generated once per length and picture.
inline fs::path clip_of(int seconds, Picture picture = Picture::bars) {
  if (picture == Picture::slides) return video_of(seconds, 1280, 720, 1, 0, picture);
  return video_of(seconds, 1280, 720, 25, picture == Picture::motion ? kMotionKbps : 0, picture);
}

// The 300 s clip, generated once per picture.
inline const fs::path& clip(Picture picture = Picture::bars) {
  if (picture == Picture::motion) {
    static const fs::path motion = clip_of(300, Picture::motion);
    return motion;
  }
  static const fs::path bars = clip_of(300, Picture::bars);
  return bars;
}

// A clip as a caller holds it: bytes in memory, MIME type sniffed; one per length and picture, kept for the run.
inline const orva_inference::Attachment& clip_attachment_of(int seconds, Picture picture = Picture::bars) {
  static std::map<std::pair<int, Picture>, orva_inference::Attachment> held;
  const auto found = held.find({seconds, picture});
  if (found != held.end()) return found->second;
  return held.emplace(std::pair{seconds, picture}, orva_inference::Attachment::from_path(clip_of(seconds, picture)))
      .first->second;
}

// The 300 s clip as a caller holds it.
inline const orva_inference::Attachment& clip_attachment(Picture picture = Picture::bars) {
  return clip_attachment_of(300, picture);
}

// Runs `args` (found on PATH) to completion; std::runtime_error when it cannot start or fails.
inline void run_command(std::vector<std::string> args) {
  (void)bench_memory::run_measured(std::move(args));
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// User plus system CPU seconds of this process (RUSAGE_SELF) or of its finished children.
inline double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// The median wall and CPU seconds of both sides and their ratios, as counters.
inline void report_times(benchmark::State& state, const std::string& peer_name, const std::vector<double>& ours_wall,
                         const std::vector<double>& peer_wall, const std::vector<double>& ours_cpu,
                         const std::vector<double>& peer_cpu) {
  state.counters["processor_s"] = median(ours_wall);
  state.counters[peer_name + "_s"] = median(peer_wall);
  state.counters["processor_vs_" + peer_name] = median(ours_wall) / median(peer_wall);
  state.counters["processor_cpu_s"] = median(ours_cpu);
  state.counters[peer_name + "_cpu_s"] = median(peer_cpu);
  state.counters["processor_vs_" + peer_name + "_cpu"] = median(ours_cpu) / median(peer_cpu);
}

// Runs `ours` and `theirs` once each per iteration, their order swapped every round so that drift and caches
// affect them alike. Each returns the size of what it wrote. Reports the median seconds of each
// ("processor_s", "<theirs>_s"), their ratio ("processor_vs_<theirs>"), the same for CPU seconds and the
// last output sizes in KiB, and the largest rise of this process's resident size during one of our runs
// ("processor_peak_rise_MiB": working memory plus the output, the input being held before). Our pipelines
// run on several threads and the peer's mostly on one, so on a busy machine the wall ratio favours us and
// the CPU ratio shows the work itself.
template <class Ours, class Theirs>
void interleave(benchmark::State& state, Ours ours, const std::string& theirs_name, Theirs theirs) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours_wall, theirs_wall, ours_cpu, theirs_cpu;
  std::size_t round = 0;
  std::size_t ours_bytes = 0;
  std::size_t theirs_bytes = 0;
  long rise_kib = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        const long before = bench_memory::status_kib("VmRSS:");
        bench_memory::reset_peak();
        const auto start = Clock::now();
        const double cpu = cpu_seconds(RUSAGE_SELF);
        ours_bytes = ours();
        ours_wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu);
        rise_kib = std::max(rise_kib, bench_memory::status_kib("VmHWM:") - before);
      } else {
        const auto start = Clock::now();
        const double cpu = cpu_seconds(RUSAGE_CHILDREN);
        theirs_bytes = theirs();
        theirs_wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        theirs_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu);
      }
    }
    ++round;
  }
  report_times(state, theirs_name, ours_wall, theirs_wall, ours_cpu, theirs_cpu);
  state.counters["processor_kb"] = static_cast<double>(ours_bytes) / 1024.0;
  state.counters[theirs_name + "_kb"] = static_cast<double>(theirs_bytes) / 1024.0;
  state.counters["processor_peak_rise_MiB"] = static_cast<double>(rise_kib) / 1024.0;
}

// Our process and the peer's, run in turn on every iteration (which goes first alternates), whole processes
// from their command lines: the wall and CPU seconds of every run and the peak resident size of each side.
struct Interleaved {
  std::vector<double> ours_wall, peer_wall, ours_cpu, peer_cpu;
  double ours_peak = 0;
  double peer_peak = 0;
};
inline Interleaved interleave_processes(benchmark::State& state, const std::vector<std::string>& ours,
                                        const std::vector<std::string>& peer,
                                        const std::function<void()>& before_ours = {}) {
  Interleaved runs;
  std::size_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        if (before_ours) before_ours();
        const ProcessCost c = measure_process(ours);
        runs.ours_wall.push_back(c.wall_s);
        runs.ours_cpu.push_back(c.cpu_s);
        runs.ours_peak = std::max(runs.ours_peak, c.peak_mib);
      } else {
        const ProcessCost c = measure_process(peer);
        runs.peer_wall.push_back(c.wall_s);
        runs.peer_cpu.push_back(c.cpu_s);
        runs.peer_peak = std::max(runs.peer_peak, c.peak_mib);
      }
    }
    ++round;
  }
  return runs;
}

// The whole-process comparison on a clip of state.range(0) seconds showing picture state.range(1): this program run
// once on the clip
// (`<self> --once IN OUT`, start-up included) against the peer's command line, interleaved. Reports the
// median wall and CPU seconds of both and their ratios, the peak resident size of both, and ours beyond
// the input and output bytes themselves ("processor_peak_beyond_io_MiB"), which stays flat as media grows;
// a longer clip's row also gives that figure's growth over the shortest clip measured before it in the run
// ("peak_beyond_io_growth_pct_from_<s>s"). `before_ours` runs just before each of our processes starts.
template <class PeerArgs>
void whole_process(benchmark::State& state, const std::string& peer_name, const std::string& out_extension,
                   PeerArgs peer_args, const std::function<void()>& before_ours = {}) {
  const auto picture = static_cast<Picture>(state.range(1));
  const fs::path in = clip_of(static_cast<int>(state.range(0)), picture);
  const fs::path ours_out = folder() / ("once." + out_extension);
  const fs::path peer_out = folder() / ("peer." + out_extension);
  const Interleaved runs = interleave_processes(state, {"/proc/self/exe", "--once", in.string(), ours_out.string()},
                                                peer_args(in.string(), peer_out.string()), before_ours);
  const double ours_peak = runs.ours_peak;
  const auto mib = [](const fs::path& p) { return static_cast<double>(fs::file_size(p)) / 1048576.0; };
  report_times(state, peer_name, runs.ours_wall, runs.peer_wall, runs.ours_cpu, runs.peer_cpu);
  state.counters["processor_peak_MiB"] = ours_peak;
  state.counters[peer_name + "_peak_MiB"] = runs.peer_peak;
  state.counters["input_MiB"] = mib(in);
  state.counters["processor_out_MiB"] = mib(ours_out);
  const double beyond_io = ours_peak - mib(in) - mib(ours_out);
  state.counters["processor_peak_beyond_io_MiB"] = beyond_io;
  // Against the shortest clip of the run: what the working memory grows by as the media grows (the target
  // is at most 10 % from 60 s to 1,200 s).
  static std::map<Picture, std::map<int, double>> beyond_io_by_length;
  const int seconds = static_cast<int>(state.range(0));
  auto& by_length = beyond_io_by_length[picture];
  by_length[seconds] = beyond_io;
  const auto& [shortest, shortest_beyond_io] = *by_length.begin();
  if (shortest < seconds && shortest_beyond_io > 0) {
    state.counters["peak_beyond_io_growth_pct_from_" + std::to_string(shortest) + "s"] =
        (beyond_io / shortest_beyond_io - 1.0) * 100.0;
  }
}

// The child modes of a media benchmark, true when the arguments asked for one (and it was done):
// `<program> --once IN OUT`: `process` run once on IN as a caller hands it over (read from its path) and
// its output written to OUT; `<program> --measure ARGS...`: ARGS run and measured, "wall cpu peak" written
// to the standard output (see measure_process()).
template <class Process>
bool run_child_mode_if_asked(int argc, char** argv, Process process) {
  if (bench_memory::run_measure_mode_if_asked(argc, argv)) return true;
  if (argc != 4 || std::string(argv[1]) != "--once") return false;
  gst_init(nullptr, nullptr);
  const orva_inference::Attachment input = orva_inference::Attachment::from_path(argv[2]);
  const orva_inference::SharedBytes out = process(input);
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return true;
}

// Registers the rows of a media benchmark on the 60 s, 300 s and 1,200 s clips, each showing colour bars
// (motion:0) and a moving picture (motion:1): "Interleaved/s:<s>/motion:<0|1>" (in process, 4 rounds) and
// "WholeProcess/s:<s>/motion:<0|1>" (whole processes, 5 rounds).
inline bool register_length_rows(void (*interleaved)(benchmark::State&), void (*whole)(benchmark::State&)) {
  for (auto [name, fn, rounds] : {std::tuple{"Interleaved", interleaved, 4}, std::tuple{"WholeProcess", whole, 5}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->ArgsProduct({{60, 300, 1200}, {static_cast<int>(Picture::bars), static_cast<int>(Picture::motion)}})
        ->ArgNames({"s", "motion"})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(rounds)
        ->UseRealTime();
  }
  return true;
}

// The body of a media benchmark's main: runs the selected benchmarks, then removes the private folder.
inline int run_and_clean_up(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}

}  // namespace bench_media
