// Extracting the audio of 720p H.264/AAC MP4s of 60 s, 300 s and 1,200 s to MP3: GstAudioExtractionProcessor
// against what a user would run instead, `ffmpeg -i in.mp4 -vn -c:a libmp3lame -q:a 4` (lamemp3enc's
// default VBR quality), on the same file in the same run.
//   build/release/bench/bench_audio_extraction [--benchmark_filter=Interleaved]
// The clips are generated once per run with GStreamer's test sources (x264 ultrafast, AAC), as colour bars
// (motion:0) and as a moving picture at 6.5 Mbit/s (motion:1), whose video the extraction must still demux.
// "Interleaved/s:<s>/motion:<0|1>" runs the processor in this process on the clip held as an attachment, alternating
// with ffmpeg, and reports medians of wall and CPU time and processor_vs_ffmpeg (target: at most 1.0), and the rise of
// the resident size during a run. The processor's time includes everything a caller pays: the temporary input file, the
// audio-track check, the pipeline, reading the MP3 back and building the attachment. "WholeProcess/s:<s>/motion:<0|1>"
// compares whole processes, start-up included: this program run once on the file (`--once IN OUT`, reading it as
// Attachment::from_path does) against ffmpeg, with the peak resident size of both and ours beyond the input and output
// bytes (target: wall at most 1.2x, and the peak beyond input and output within 10% from 60 s to 1,200 s). CPU time is
// reported beside wall time: the processor's pipeline runs on several threads, ffmpeg's extraction mostly on one, so on
// a busy machine the wall ratio favours the processor and the CPU ratio shows the work itself.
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

using bench_media::folder;

orva_inference::SharedBytes extract(const Attachment& input) {
  static const auto extractor = [] {
    orva_core::LoggerManager::set_console_enabled(false);
    return GstAudioExtractionProcessor::create();
  }();
  return orva_core::syncify(extractor->process(input)).as_attachment().data;
}

std::vector<std::string> ffmpeg_args(const std::string& in, const std::string& out) {
  return {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in, "-vn", "-c:a", "libmp3lame", "-q:a", "4", out};
}

void BM_Interleaved(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const auto picture = static_cast<bench_media::Picture>(state.range(1));
  const Attachment& input = bench_media::clip_attachment_of(seconds, picture);
  const std::string out = (folder() / "ffmpeg.mp3").string();
  bench_media::interleave(
      state, [&] { return extract(input).size(); }, "ffmpeg",
      [&] {
        bench_media::run_command(ffmpeg_args(bench_media::clip_of(seconds, picture).string(), out));
        return static_cast<std::size_t>(fs::file_size(out));
      });
}

void BM_WholeProcess(benchmark::State& state) {
  bench_media::whole_process(state, "ffmpeg", "mp3", ffmpeg_args);
}
const bool kRegistered = bench_media::register_length_rows(BM_Interleaved, BM_WholeProcess);

}  // namespace

int main(int argc, char** argv) {
  if (bench_media::run_child_mode_if_asked(argc, argv, extract)) return 0;
  return bench_media::run_and_clean_up(argc, argv);
}
