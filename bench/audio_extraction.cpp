// Extracting the audio of a 300 s 720p H.264/AAC MP4 to MP3: GstAudioExtractionProcessor from an attachment
// against what a user would run instead, `ffmpeg -i in.mp4 -vn -c:a libmp3lame -q:a 4` (lamemp3enc's
// default VBR quality), on the same file in the same run.
//   build/release/bench/bench_audio_extraction [--benchmark_filter=Interleaved]
// The clip is generated once per run with GStreamer's test sources (x264 ultrafast, AAC). "Interleaved"
// alternates the two in every iteration and reports processor_vs_ffmpeg (target: at most 1.0). The
// processor's time includes everything a caller pays: the temporary input file, the audio-track check,
// the pipeline, reading the MP3 back and building the attachment. Beside the wall times it reports the
// CPU time each side used (this process's for the processor, the child's for ffmpeg): the processor's
// pipeline runs on several threads, ffmpeg's extraction mostly on one, so on a busy machine the wall
// ratio favours the processor and the CPU ratio shows the work itself.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/media_toolkit.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orva_multimodal::media_toolkit;
using processor::audio_extraction_processor::GstAudioExtractionProcessor;

const fs::path& folder() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/orva_bench_audio_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return dir;
}

// The 300 s clip, generated once.
const fs::path& clip() {
  static const fs::path path = [] {
    gst_init(nullptr, nullptr);
    const fs::path out = folder() / "in.mp4";
    const std::string description =
        "videotestsrc num-buffers=7500 ! video/x-raw,width=1280,height=720,framerate=25/1 ! videoconvert ! "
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

const Attachment& attachment() {
  static const Attachment a = [] {
    std::ifstream in(clip(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Attachment::from_bytes(orva_inference::SharedBytes(std::move(bytes)), "in.mp4");
  }();
  return a;
}

std::size_t run_processor() {
  static const auto extractor = [] {
    orva_core::LoggerManager::set_console_enabled(false);
    return GstAudioExtractionProcessor::create();
  }();
  const MediaValue out = orva_core::syncify(extractor->process(attachment()));
  return out.as_attachment().data.size();
}

std::size_t run_ffmpeg() {
  const std::string in = clip().string();
  const std::string out = (folder() / "ffmpeg.mp3").string();
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel",  "error", "-y", "-i", in,
                                   "-vn",    "-c:a",     "libmp3lame", "-q:a",  "4",  out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("ffmpeg is not installed (scripts/install-deps.sh installs it)");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ffmpeg failed");
  return fs::file_size(out);
}

void BM_Processor(benchmark::State& state) {
  (void)attachment();
  for (auto _ : state) benchmark::DoNotOptimize(run_processor());
}
void BM_Ffmpeg(benchmark::State& state) {
  (void)clip();
  for (auto _ : state) benchmark::DoNotOptimize(run_ffmpeg());
}
BENCHMARK(BM_Processor)->Name("Processor")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ffmpeg)->Name("Ffmpeg")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// User plus system CPU seconds of this process (`who` = RUSAGE_SELF) or of its finished children.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Both in alternating order within each iteration, so that drift and caches affect them alike.
void BM_Interleaved(benchmark::State& state) {
  (void)attachment();
  using Clock = std::chrono::steady_clock;
  Clock::duration processor{};
  Clock::duration ffmpeg{};
  double processor_cpu = 0;
  double ffmpeg_cpu = 0;
  std::size_t round = 0;
  std::size_t mp3_bytes = 0;
  std::size_t ffmpeg_bytes = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const auto start = Clock::now();
      if ((round + k) % 2 == 0) {
        const double cpu = cpu_seconds(RUSAGE_SELF);
        mp3_bytes = run_processor();
        processor += Clock::now() - start;
        processor_cpu += cpu_seconds(RUSAGE_SELF) - cpu;
      } else {
        const double cpu = cpu_seconds(RUSAGE_CHILDREN);
        ffmpeg_bytes = run_ffmpeg();
        ffmpeg += Clock::now() - start;
        ffmpeg_cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu;
      }
    }
    ++round;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["processor_s"] = std::chrono::duration<double>(processor).count() / n;
  state.counters["ffmpeg_s"] = std::chrono::duration<double>(ffmpeg).count() / n;
  state.counters["processor_vs_ffmpeg"] =
      std::chrono::duration<double>(processor).count() / std::chrono::duration<double>(ffmpeg).count();
  state.counters["processor_cpu_s"] = processor_cpu / n;
  state.counters["ffmpeg_cpu_s"] = ffmpeg_cpu / n;
  state.counters["processor_vs_ffmpeg_cpu"] = processor_cpu / ffmpeg_cpu;
  state.counters["processor_mp3_kb"] = static_cast<double>(mp3_bytes) / 1024.0;
  state.counters["ffmpeg_mp3_kb"] = static_cast<double>(ffmpeg_bytes) / 1024.0;
}
BENCHMARK(BM_Interleaved)->Name("Interleaved")->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
