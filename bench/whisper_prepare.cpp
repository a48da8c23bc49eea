// Bringing a 30-minute 48 kHz stereo recording into the Whisper-style converter's upload form (decode,
// mono, resample to 16 kHz, 16-bit FLAC) against `sox in.wav -c 1 -r 16000 -b 16 out.flac`, the
// conversion a user would run instead, on the same file in the same run.
//   bench/whisper_prepare.sh            # installs sox from Debian when it is missing, builds, runs
//   build/release/bench/bench_whisper_prepare [--rounds N] [--recording PATH] [--verbose]
// The recording (16-bit WAV, 345.6 MB) is a mix of voiced tones, syllable-like amplitude envelopes and
// quiet noise, generated once per run; its mono 24-bit FLAC is above the 25 MiB limit and its 16 kHz
// 16-bit FLAC below it, so the converter takes the same single step down that sox does. Each round
// times both in turn (the converter's time includes reading the file into memory, as a path source
// does); min and median are reported with converter/sox ratios (target: at most 1.0). sox runs on one
// thread; the converter runs as one job that splits its decoding, transforms and FLAC encoding over the
// compute pool, so the CPU time of both is reported beside the wall time. Then whole processes, start-up
// included, interleaved: this program run once on the file (`--once IN OUT`: read into memory, prepared,
// written) against sox, with the peak resident size of each (target: the converter's at most 1.5 x the
// decoded mono samples as floats, the recording's own bytes included).
//   bench_whisper_prepare --lengths [MINUTES...]   # rows at two lengths (default 15 and 40 minutes)
// Rows of 44.1 kHz stereo recordings (from 11 minutes on, their 24-bit mono FLAC is over the limit and
// the upload is the 16 kHz rung): the peak of the first step alone (`--first IN`: the 24-bit mono FLAC
// counted, kept only up to the limit) and of the whole preparation, each a whole process, beside the
// recording and its decoded mono samples; and whether the upload equals, byte for byte, the one made from
// the whole 24-bit FLAC and the whole decoded signal (`--reference IN OUT`) in a process of its own.
// Target: the first step's peak about the recording's size, not growing with the decoded samples; the
// whole preparation's that of its resample. Each row gives the wall time of both processes, start-up included.
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orva_core/environment.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "process_memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kSeconds = 30 * 60;
constexpr std::size_t kFrames = static_cast<std::size_t>(kRate) * kSeconds;

// A recording that compresses roughly like speech: voiced tones with a drifting pitch, 4 Hz syllable
// envelopes, pauses, and quiet noise; the two channels differ slightly.
void write_recording(const fs::path& path, int rate = kRate, std::size_t frames = kFrames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::runtime_error("cannot write the recording");
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0F, 0.0006F);
  std::vector<float> block(2 * 48000);
  double phase = 0;
  for (std::size_t done = 0; done < frames; done += 48000) {
    for (std::size_t i = 0; i < 48000; ++i) {
      const double t = static_cast<double>(done + i) / rate;
      const double pitch = 140 + 40 * std::sin(2 * M_PI * 0.13 * t);
      phase += 2 * M_PI * pitch / rate;
      const double syllable = std::max(0.0, std::sin(2 * M_PI * 4 * t)) * (std::fmod(t, 7.0) < 5.5 ? 1.0 : 0.0);
      const double voiced = 0.3 * std::sin(phase) + 0.12 * std::sin(2 * phase) + 0.05 * std::sin(3 * phase);
      const float v = static_cast<float>(syllable * voiced);
      block[2 * i] = v + noise(gen);
      block[2 * i + 1] = 0.9F * v + noise(gen);
    }
    sf_writef_float(f, block.data(), static_cast<sf_count_t>(std::min<std::size_t>(48000, frames - done)));
  }
  sf_close(f);
}

// The file's bytes as a path source reads them.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  return orva_multimodal::utils::detail::read_regular_file(path.string());
}

// User and system CPU seconds of this process.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::string> sox_args(const fs::path& in, const fs::path& out) {
  return {"sox", in.string(), "-c", "1", "-r", "16000", "-b", "16", out.string()};
}

// The converter may split its work over the compute pool's threads: its CPU time shows how much.
bench_memory::ProcessCost run_converter(asr::ASRBasedOpenAIAudioToText& converter, const fs::path& in,
                                        std::size_t* upload_size) {
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  auto upload = converter._prepare_upload(read_file(in));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *upload_size = upload.bytes.size();
  return {seconds, cpu_seconds() - cpu_before};
}

// `<self> --once IN OUT`: one upload prepared from the file at IN, as a program preparing one upload
// would (the file read into memory as a path source is, then handed over), written to OUT.
int prepare_once(const char* in, const char* out) {
  asr::ASRBasedOpenAIAudioToText converter({.api_key = "unused"});
  const auto upload = converter._prepare_upload(read_file(in));
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(upload.bytes.data()), static_cast<std::streamsize>(upload.bytes.size()));
  return 0;
}

// `<self> --first IN`: the first step of the preparation alone, the 24-bit mono FLAC of the file at IN
// counted and kept only up to the upload limit.
int first_step_once(const char* in) {
  const auto audio = read_file(in);
  // Nothing is printed: the launcher's report is the only output measure_process reads.
  const auto flac =
      orva_multimodal::utils::detail::convert_audio_to_mono_flac_up_to(audio, asr::promptable_asr::MAX_AUDIO_SIZE);
  return flac.size > 0 ? 0 : 1;
}

// `<self> --reference IN OUT`: the upload made from the whole FLAC and the whole decoded signal of the file
// at IN, written to OUT: its 24-bit mono FLAC when that fits the limit, else the ladder over its decoded
// samples (`_reduce_file_size`).
int reference_once(const char* in, const char* out) {
  const asr::ASRBasedOpenAIAudioToText converter({.api_key = "unused"});
  const auto audio = read_file(in);
  auto bytes = orva_multimodal::utils::convert_audio_to_mono_flac(audio);
  if (static_cast<std::int64_t>(bytes.size()) > asr::promptable_asr::MAX_AUDIO_SIZE) {
    bytes = converter._reduce_file_size(audio);
  }
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return 0;
}

// The rows of --lengths: 44.1 kHz stereo recordings of the given minutes.
int length_rows(const fs::path& dir, const std::vector<int>& minutes) {
  constexpr int kRowRate = 44100;
  std::printf("%8s %10s %12s %14s %14s %12s %8s %10s %10s\n", "minutes", "WAV MB", "mono MB", "first-step MB",
              "whole MB", "upload MB", "equal", "first s", "whole s");
  for (const int m : minutes) {
    const fs::path wav = dir / ("recording_" + std::to_string(m) + ".wav");
    const fs::path out = dir / ("upload_" + std::to_string(m) + ".flac");
    const std::size_t frames = static_cast<std::size_t>(kRowRate) * 60 * static_cast<std::size_t>(m);
    write_recording(wav, kRowRate, frames);
    const auto first = bench_memory::measure_process({"/proc/self/exe", "--first", wav.string()});
    const auto whole = bench_memory::measure_process({"/proc/self/exe", "--once", wav.string(), out.string()});
    const fs::path reference = dir / ("reference_" + std::to_string(m) + ".flac");
    (void)bench_memory::measure_process({"/proc/self/exe", "--reference", wav.string(), reference.string()});
    const bool equal = read_file(out) == read_file(reference);
    const auto mb = [](double mib) { return mib * 1048576.0 / 1e6; };
    std::printf("%8d %10.1f %12.1f %14.1f %14.1f %12.2f %8s %10.2f %10.2f\n", m,
                static_cast<double>(fs::file_size(wav)) / 1e6, static_cast<double>(frames) * sizeof(float) / 1e6,
                mb(first.peak_mib), mb(whole.peak_mib), static_cast<double>(fs::file_size(out)) / 1e6,
                equal ? "yes" : "NO", first.wall_s, whole.wall_s);
    std::fflush(stdout);
    fs::remove(wav);
  }
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (bench_memory::run_measure_mode_if_asked(argc, argv)) return 0;
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    if (orva_core::env_value("ORVA_BENCH_VERBOSE"))
      orva_core::LoggerManager().get_logger("ASRBasedOpenAIAudioToText")->set_level(orva_core::LogLevel::debug);
    return prepare_once(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--first") == 0) return first_step_once(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--reference") == 0) return reference_once(argv[2], argv[3]);
  if (argc >= 2 && std::strcmp(argv[1], "--lengths") == 0) {
    std::vector<int> minutes;
    for (int i = 2; i < argc; ++i) minutes.push_back(std::max(1, std::atoi(argv[i])));
    if (minutes.empty()) minutes = {15, 40};
    char pattern[] = "/tmp/orva_bench_whisper_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    int rc = 0;
    try {
      rc = length_rows(pattern, minutes);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "benchmark failed: %s\n", e.what());
      rc = 1;
    }
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return rc;
  }
  int rounds = 3;
  std::optional<fs::path> kept;
  for (int i = 1; i < argc; ++i) {
    // A recording kept across runs: generated at PATH when it is not there yet.
    if (std::strcmp(argv[i], "--recording") == 0 && i + 1 < argc) kept = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
    // The converter's debug lines, with their times, show where its time goes.
    if (std::strcmp(argv[i], "--verbose") == 0) {
      orva_core::LoggerManager().get_logger("ASRBasedOpenAIAudioToText")->set_level(orva_core::LogLevel::debug);
    }
  }
  char pattern[] = "/tmp/orva_bench_whisper_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir(pattern);
  const fs::path wav = kept.value_or(dir / "recording.wav");
  const fs::path flac = dir / "sox.flac";
  const fs::path once = dir / "once.flac";
  int rc = 0;
  try {
    if (!kept || !fs::exists(wav)) {
      std::printf("generating a %d s %d Hz stereo recording...\n", kSeconds, kRate);
      write_recording(wav);
    }
    std::printf("input: %.1f MB WAV\n", static_cast<double>(fs::file_size(wav)) / 1e6);
    asr::ASRBasedOpenAIAudioToText converter({.api_key = "unused"});
    // In process: the converter's call against sox's whole run, interleaved.
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    std::size_t upload = 0;
    for (int r = 0; r < rounds; ++r) {
      const bench_memory::ProcessCost mine = run_converter(converter, wav, &upload);
      const bench_memory::ProcessCost other = bench_memory::run_measured(sox_args(wav, flac));
      ours.push_back(mine.wall_s);
      theirs.push_back(other.wall_s);
      ours_cpu.push_back(mine.cpu_s);
      theirs_cpu.push_back(other.cpu_s);
      std::printf("round %d: converter %.3f s (CPU %.3f s), sox %.3f s (CPU %.3f s)\n", r + 1, mine.wall_s, mine.cpu_s,
                  other.wall_s, other.cpu_s);
    }
    // Whole processes, start-up included: this program run once on the file against sox, interleaved,
    // each measured from a launcher that holds none of the recording.
    std::vector<double> once_wall, sox_wall, once_cpu, sox_cpu;
    double once_peak = 0;
    double sox_peak = 0;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        if ((r + k) % 2 == 0) {
          const auto c = bench_memory::measure_process({"/proc/self/exe", "--once", wav.string(), once.string()});
          once_wall.push_back(c.wall_s);
          once_cpu.push_back(c.cpu_s);
          once_peak = std::max(once_peak, c.peak_mib);
        } else {
          const auto c = bench_memory::measure_process(sox_args(wav, flac));
          sox_wall.push_back(c.wall_s);
          sox_cpu.push_back(c.cpu_s);
          sox_peak = std::max(sox_peak, c.peak_mib);
        }
      }
    }
    const double mono_mb = static_cast<double>(kFrames) * sizeof(float) / 1e6;
    std::printf("upload: %.2f MB FLAC (limit 26.21 MB); sox's FLAC: %.2f MB\n", static_cast<double>(upload) / 1e6,
                static_cast<double>(fs::file_size(flac)) / 1e6);
    std::printf("in process, time min:    converter %.3f s, sox %.3f s, converter/sox %.2f\n",
                *std::min_element(ours.begin(), ours.end()), *std::min_element(theirs.begin(), theirs.end()),
                *std::min_element(ours.begin(), ours.end()) / *std::min_element(theirs.begin(), theirs.end()));
    std::printf("in process, time median: converter %.3f s, sox %.3f s, converter/sox %.2f\n", median(ours),
                median(theirs), median(ours) / median(theirs));
    std::printf("in process, CPU median:  converter %.3f s, sox %.3f s\n", median(ours_cpu), median(theirs_cpu));
    std::printf("whole process, median:   converter %.3f s (CPU %.3f s), sox %.3f s (CPU %.3f s), converter/sox %.2f\n",
                median(once_wall), median(once_cpu), median(sox_wall), median(sox_cpu),
                median(once_wall) / median(sox_wall));
    const auto mb = [](double mib) { return mib * 1048576.0 / 1e6; };
    std::printf(
        "whole-process peak: converter %.1f MB (%.2f x the decoded mono samples, %.1f MB as floats), sox %.1f MB\n",
        mb(once_peak), mb(once_peak) / mono_mb, mono_mb, mb(sox_peak));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
