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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "media_clip.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orva_multimodal::media_toolkit;
using processor::audio_extraction_processor::GstAudioExtractionProcessor;

using bench_media::clip;
using bench_media::folder;

const Attachment& attachment() {
  return bench_media::clip_attachment();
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
  bench_media::run_command(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in, "-vn", "-c:a", "libmp3lame", "-q:a", "4", out});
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

void BM_Interleaved(benchmark::State& state) {
  (void)bench_media::clip_attachment();
  bench_media::interleave(state, run_processor, "ffmpeg", run_ffmpeg);
}
BENCHMARK(BM_Interleaved)->Name("Interleaved")->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_media::run_and_clean_up(argc, argv);
}
