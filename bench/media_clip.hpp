// bench/media_clip.hpp: what the media benchmarks share: a private folder, the generated 300 s 720p
// H.264/AAC MP4 (8-bit 4:2:0 by x264 ultrafast at 25 fps, AAC stereo at 44.1 kHz), that clip as an
// attachment, a command run to completion (the tool a user would pick instead) and the interleaved
// comparison of two runs. The pixel format is pinned: left to negotiate, x264enc picks 10-bit 4:4:4, which
// no camera or phone records and which costs every decoder several times as much.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/handles/gst.hpp"
#include "orva_multimodal/media_toolkit.hpp"

extern char** environ;

namespace bench_media {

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

// The 300 s clip, generated once.
inline const fs::path& clip() {
  static const fs::path path = [] {
    gst_init(nullptr, nullptr);
    const fs::path out = folder() / "in.mp4";
    const std::string description =
        "videotestsrc num-buffers=7500 ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! "
        "x264enc speed-preset=ultrafast ! h264parse ! mp4mux name=mux ! filesink location=" +
        out.string() +
        " audiotestsrc num-buffers=12920 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! "
        "voaacenc ! mux.";
    auto pipeline = orva_core::GstPipelineGuard::launch(description);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    orva_core::GstMessagePtr msg(gst_bus_timed_pop_filtered(
        pipeline.bus().get(), GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    if (!msg || GST_MESSAGE_TYPE(msg.get()) != GST_MESSAGE_EOS) throw std::runtime_error("clip generation failed");
    return out;
  }();
  return path;
}

// The clip as a caller holds it: bytes in memory, MIME type sniffed.
inline const orva_inference::Attachment& clip_attachment() {
  static const orva_inference::Attachment a = [] {
    std::ifstream in(clip(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(bytes)), "in.mp4");
  }();
  return a;
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when absent.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string_view(field).size()));
  }
  return 0;
}

// Runs `args` (found on PATH) to completion; std::runtime_error when it cannot start or fails.
inline void run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error(args[0] + " is not installed (scripts/install-deps.sh installs it)");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// Runs `ours` and `theirs` once each per iteration, their order swapped every round so that drift and caches
// affect them alike. Each returns the size of what it wrote. Reports the mean seconds of each
// ("processor_s", "<theirs>_s"), their ratio ("processor_vs_<theirs>") and the last output sizes in KiB.
template <class Ours, class Theirs>
void interleave(benchmark::State& state, Ours ours, const std::string& theirs_name, Theirs theirs) {
  // User plus system CPU seconds of this process (RUSAGE_SELF) or of its finished children: our pipelines
  // run on several threads and the peer's mostly on one, so on a busy machine the wall ratio favours us
  // and the CPU ratio shows the work itself.
  const auto cpu_seconds = [](int who) {
    rusage u{};
    ::getrusage(who, &u);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_time{};
  Clock::duration theirs_time{};
  double ours_cpu = 0;
  double theirs_cpu = 0;
  std::size_t round = 0;
  std::size_t ours_bytes = 0;
  std::size_t theirs_bytes = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const auto start = Clock::now();
      if ((round + k) % 2 == 0) {
        const double cpu = cpu_seconds(RUSAGE_SELF);
        ours_bytes = ours();
        ours_time += Clock::now() - start;
        ours_cpu += cpu_seconds(RUSAGE_SELF) - cpu;
      } else {
        const double cpu = cpu_seconds(RUSAGE_CHILDREN);
        theirs_bytes = theirs();
        theirs_time += Clock::now() - start;
        theirs_cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu;
      }
    }
    ++round;
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_s = std::chrono::duration<double>(ours_time).count();
  const double theirs_s = std::chrono::duration<double>(theirs_time).count();
  state.counters["processor_s"] = ours_s / n;
  state.counters[theirs_name + "_s"] = theirs_s / n;
  state.counters["processor_vs_" + theirs_name] = ours_s / theirs_s;
  state.counters["processor_cpu_s"] = ours_cpu / n;
  state.counters[theirs_name + "_cpu_s"] = theirs_cpu / n;
  state.counters["processor_vs_" + theirs_name + "_cpu"] = ours_cpu / theirs_cpu;
  state.counters["processor_kb"] = static_cast<double>(ours_bytes) / 1024.0;
  state.counters[theirs_name + "_kb"] = static_cast<double>(theirs_bytes) / 1024.0;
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
