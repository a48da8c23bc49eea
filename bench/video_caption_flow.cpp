// The language-model video captioner's own cost per video, beside the bare request a user would make
// instead: LMBasedVideoToCaption::convert from bytes (the preset's captioner with `transform` none: the
// sniff, the option checks, the container-header duration probe, the request, the answer checks) against
// LMRequestProcessor::process with the same prompt builder, invoker and video attachment, interleaved, on a
// 10 MB MP4 (sent inline) and a 60 MB one (through the resumable file upload, deleted afterwards). The
// videos are 640x360 H.264/AAC made here by GStreamer; the Gemini API is a loopback server in a child
// process that answers at once, so its memory is not counted.
//   build/release/bench/bench_video_caption_flow
// One round of each side runs first, uncounted: the first call of a process pays one-time costs (the
// container parser's tables, the connection) that a user pays once, not per video.
// Counters: bare_ms and convert_ms (mean wall time per request), ratio (convert / bare), bare_median_ms,
// convert_median_ms and median_ratio (of the median times: on a shared machine the mean carries the rounds
// another process delayed, so the median is the figure to compare), bare_cpu_ms and
// convert_cpu_ms (the process's CPU time, every thread, during each), cpu_ratio (the same of CPU time),
// probe_ms (the container-header duration probe alone; convert runs it beside the request) and peak_x_video
// (the largest growth of the resident set during one convert, as a multiple of the video's size).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gemini_server.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "media_clip.hpp"
#include "process_memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace caption = orva_multimodal::modality_converter::video_to_text::video_to_caption;
using Clock = std::chrono::steady_clock;

const char* kAnswer =
    R"({"video_summary": "A test pattern with a tone.", "segments": [{"start_time": 0.0, "end_time": 0.1, "keyframes": [{"caption": "noise", "time_offset": 0.05}]}]})";

const fs::path& folder() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/orva_bench_video_caption_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return dir;
}

// A 640x360 H.264/AAC MP4 of about `megabytes` MB: noise at 4 Mbit/s (x264 ultrafast, 10 fps), AAC stereo.
const std::vector<std::uint8_t>& video(int megabytes) {
  static std::map<int, std::vector<std::uint8_t>> cache;
  if (auto it = cache.find(megabytes); it != cache.end()) return it->second;
  gst_init(nullptr, nullptr);
  // x264 at this setting lands at about 80 % of the asked rate on noise.
  const double seconds = megabytes * 8.0e6 / 4.2e6 / 0.8;
  const int frames = static_cast<int>(seconds * 10);
  const int audio_buffers = static_cast<int>(seconds * 44100 / 1024);
  const fs::path out = folder() / ("in_" + std::to_string(megabytes) + ".mp4");
  const std::string description =
      "videotestsrc pattern=snow num-buffers=" + std::to_string(frames) +
      " ! video/x-raw,format=I420,width=640,height=360,framerate=10/1 ! x264enc speed-preset=ultrafast bitrate=4000 "
      "! h264parse ! mp4mux name=mux ! filesink location=" +
      out.string() + " audiotestsrc num-buffers=" + std::to_string(audio_buffers) +
      " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! voaacenc ! mux.";
  bench_media::run_to_end(description, "video generation failed");
  std::ifstream in(out, std::ios::binary);
  return cache.emplace(megabytes, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})).first->second;
}

using bench_memory::status_kib;

// The process's CPU time so far (user and system, every thread), in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_Interleaved(benchmark::State& state) {
  const auto& bytes = video(static_cast<int>(state.range(0)));
  orva_core::Kwargs invoker{{"credentials", "bench-key"},
                            {"config", {{"retry_config", {{"timeout", 600}, {"max_retries", 0}}}}}};
  const auto captioner = caption::LMBasedVideoToCaption::from_preset("default", &invoker, nullptr,
                                                                     orva_core::Kwargs{{"transform", nullptr}});
  const auto& processor = captioner->lm_request_processor;
  const auto attachment =
      orva_inference::Attachment::from_bytes(orva_inference::SharedBytes::copy_of(std::span(bytes)));
  const orva_core::Json variables{{"text_one_liner", "not_given"},   {"text_context", "not_given"},
                                  {"filename", "video.mp4"},         {"media_metadata", orva_core::Json::object()},
                                  {"domain_knowledge", "not_given"}, {"language", "Indonesian"},
                                  {"number_of_captions", 5}};
  // The uncounted first round.
  (void)orva_core::syncify(processor->process(variables, {attachment}));
  (void)orva_core::syncify(captioner->convert(std::vector<std::uint8_t>(bytes)));
  std::vector<double> bare_times;
  std::vector<double> convert_times;
  double bare_ms = 0;
  double convert_ms = 0;
  double bare_cpu_ms = 0;
  double convert_cpu_ms = 0;
  double probe_ms = 0;
  double sniff_ms = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    // The bare request first, then the captioner, on the same video each round.
    double cpu_start = process_cpu_ms();
    auto start = Clock::now();
    auto out = orva_core::syncify(processor->process(variables, {attachment}));
    bare_times.push_back(ms_since(start));
    bare_ms += bare_times.back();
    bare_cpu_ms += process_cpu_ms() - cpu_start;
    benchmark::DoNotOptimize(out.text.data());

    std::vector<std::uint8_t> source = bytes;  // the caller's bytes, handed over (moved in)
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    cpu_start = process_cpu_ms();
    start = Clock::now();
    auto result = orva_core::syncify(captioner->convert(std::move(source)));
    const double elapsed = ms_since(start);
    convert_cpu_ms += process_cpu_ms() - cpu_start;
    peak_kib = std::max(peak_kib, status_kib("VmHWM:") - before);
    convert_ms += elapsed;
    convert_times.push_back(elapsed);
    state.SetIterationTime(elapsed / 1000.0);
    // The duration probe alone (part of convert), to show where the captioner's own time goes.
    start = Clock::now();
    benchmark::DoNotOptimize(captioner->_get_video_duration_seconds(attachment));
    probe_ms += ms_since(start);
    start = Clock::now();
    benchmark::DoNotOptimize(orva_inference::sniff_mime_type(bytes));
    sniff_ms += ms_since(start);
    if (result.result.empty()) state.SkipWithError("no caption");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["video_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["convert_ms"] = convert_ms / n;
  state.counters["ratio"] = convert_ms / bare_ms;
  state.counters["bare_median_ms"] = median(bare_times);
  state.counters["convert_median_ms"] = median(convert_times);
  state.counters["median_ratio"] = median(convert_times) / median(bare_times);
  state.counters["bare_cpu_ms"] = bare_cpu_ms / n;
  state.counters["convert_cpu_ms"] = convert_cpu_ms / n;
  state.counters["cpu_ratio"] = convert_cpu_ms / bare_cpu_ms;
  state.counters["probe_ms"] = probe_ms / n;
  state.counters["sniff_ms"] = sniff_ms / n;
  state.counters["peak_x_video"] = static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(bytes.size());
}

}  // namespace

// More rounds at 10 MB: a short request shows any neighbour's burst. With 64 rounds the median ratio still moved by 3-5 % from run to
// run of one build; 256 rounds (about 12 s) keep it within 1 %.
BENCHMARK(BM_Interleaved)
    ->Name("VideoCaptionFlow")
    ->Arg(10)
    ->Iterations(256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved)
    ->Name("VideoCaptionFlow")
    ->Arg(60)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const bench_gemini::ChildGeminiServer server(kAnswer);
  ::setenv("GOOGLE_GEMINI_BASE_URL", server.base_url().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
