// One picture of a long video at a time: extract_video_frame_at_timestamp against what a user would run instead,
// `ffmpeg -ss T -i in.mp4 -frames:v 1 -f image2 out.png`, both as whole processes, interleaved, start-up included.
//   taskset -c 6,7 build/release/bench/bench_frame_extraction [--benchmark_filter=WholeProcess/s:3600]
// The videos are 640x360 H.264 (x264 veryfast, a key picture every 250 pictures) at 30 fps with AAC sound, 300 s
// and 3,600 s long, made by ffmpeg in two shapes: every picture there (drops:0), and every 50th picture missing,
// as a phone that drops a picture now and then records (drops:1, `-fps_mode vfr`). Each is asked at an early time
// (10 s) and a late one (10 s before its end). "WholeProcessAt/s:<s>/drops:<0|1>/late:<0|1>" reports the median
// wall and CPU seconds of both and "processor_vs_ffmpeg" (the aim: at most 2). "TransportStreamAt/t:<s>" asks the
// hour without drops as ffmpeg copies it into a transport stream (`-c copy -f mpegts`, as a capture or a broadcast
// recording holds it) at 5, 1,800 and 3,500 s, against the same ffmpeg with `-threads 2`, whose seek goes by the
// raw clock where the lookup first looks for a join of recordings before the time (in samples of the packets'
// clock a few seconds of stream apart), nine pairs a row. 1,800 and 3,500 s lie 0.02 s
// before a key picture (one every 250 pictures, 8.33 s): the picture on screen then is decoded from the key
// picture before, where ffmpeg hands out the key picture after the time; 1,804 and 3,504 s lie between key
// pictures. ORVA_BENCH_CLIP_DIR keeps the videos between runs (the hour takes minutes to make); by default they
// live in the private folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media_clip.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/utils/video_utils.hpp"

namespace {

namespace fs = std::filesystem;
using bench_media::folder;

// The video of `seconds` in the shape asked for, made once (once at all under ORVA_BENCH_CLIP_DIR).
fs::path phone_video(int seconds, bool drops) {
  const fs::path out = bench_media::clip_folder() /
                       ("phone_" + std::to_string(seconds) + "s_640x360_30" + (drops ? "_drops" : "") + ".mp4");
  if (fs::exists(out)) return out;
  const fs::path partial = out.string() + ".part.mp4";
  const std::string length = std::to_string(seconds);
  std::vector<std::string> args{"ffmpeg",
                                "-nostdin",
                                "-loglevel",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=s=640x360:r=30:d=" + length,
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=f=440:r=48000:d=" + length};
  if (drops) args.insert(args.end(), {"-vf", "select='not(eq(mod(n,50),49))'", "-fps_mode", "vfr"});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-g", "250", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           partial.string()});
  bench_media::run_command(args);
  fs::rename(partial, out);  // a run stopped half-way never leaves a video that looks whole
  return out;
}

// phone_video(seconds, false) copied into a transport stream by ffmpeg, made once as it is.
fs::path phone_transport_stream(int seconds) {
  const fs::path mp4 = phone_video(seconds, false);
  fs::path out = mp4;
  out.replace_extension(".ts");
  if (fs::exists(out)) return out;
  const fs::path partial = out.string() + ".part.ts";
  bench_media::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", mp4.string(), "-c", "copy", "-f",
                            "mpegts", partial.string()});
  fs::rename(partial, out);
  return out;
}

void BM_TransportStreamAt(benchmark::State& state) {
  const fs::path in = phone_transport_stream(3600);
  const std::string at = std::to_string(state.range(0));
  const fs::path ours_out = folder() / "ours.png";
  const fs::path peer_out = folder() / "peer.png";
  const bench_media::Interleaved runs =
      bench_media::interleave_processes(state, {"/proc/self/exe", "--extract", in.string(), at, ours_out.string()},
                                        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-threads", "2", "-ss", at,
                                         "-i", in.string(), "-frames:v", "1", "-f", "image2", peer_out.string()});
  bench_media::report_times(state, "ffmpeg", runs.ours_wall, runs.peer_wall, runs.ours_cpu, runs.peer_cpu);
  state.counters["processor_peak_MiB"] = runs.ours_peak;
  state.counters["ffmpeg_peak_MiB"] = runs.peer_peak;
}

void BM_WholeProcessAt(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const fs::path in = phone_video(seconds, state.range(1) != 0);
  const std::string at = std::to_string(state.range(2) != 0 ? seconds - 10 : 10);
  const fs::path ours_out = folder() / "ours.png";
  const fs::path peer_out = folder() / "peer.png";
  const bench_media::Interleaved runs =
      bench_media::interleave_processes(state, {"/proc/self/exe", "--extract", in.string(), at, ours_out.string()},
                                        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", at, "-i", in.string(),
                                         "-frames:v", "1", "-f", "image2", peer_out.string()});
  bench_media::report_times(state, "ffmpeg", runs.ours_wall, runs.peer_wall, runs.ours_cpu, runs.peer_cpu);
  state.counters["processor_peak_MiB"] = runs.ours_peak;
  state.counters["ffmpeg_peak_MiB"] = runs.peer_peak;
}

const bool registered = [] {
  benchmark::RegisterBenchmark("WholeProcessAt", BM_WholeProcessAt)
      ->ArgsProduct({{300, 3600}, {0, 1}, {0, 1}})
      ->ArgNames({"s", "drops", "late"})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->UseRealTime();
  benchmark::RegisterBenchmark("TransportStreamAt", BM_TransportStreamAt)
      ->ArgsProduct({{5, 1800, 1804, 3500, 3504}})
      ->ArgNames({"t"})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(9)
      ->UseRealTime();
  return true;
}();

// `<program> --extract IN SECONDS OUT`: one picture extracted as a caller would, written to OUT.
bool extract_once_if_asked(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "--extract") return false;
  orva_core::LoggerManager::set_console_enabled(false);
  const auto png = orva_multimodal::utils::extract_video_frame_at_timestamp(argv[2], std::stod(argv[3]));
  std::ofstream(argv[4], std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (bench_memory::run_measure_mode_if_asked(argc, argv) || extract_once_if_asked(argc, argv)) return 0;
  return bench_media::run_and_clean_up(argc, argv);
}
