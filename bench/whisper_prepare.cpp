// Bringing a 30-minute 48 kHz stereo recording into the Whisper-style converter's upload form (decode,
// mono, resample to 16 kHz, 16-bit FLAC) against `sox in.wav -c 1 -r 16000 -b 16 out.flac`, the
// conversion a user would run instead, on the same file in the same run.
//   bench/whisper_prepare.sh            # installs sox from Debian when it is missing, builds, runs
//   build/release/bench/bench_whisper_prepare [--rounds N]
// The recording (16-bit WAV, 345.6 MB) is a mix of voiced tones, syllable-like amplitude envelopes and
// quiet noise, generated once per run; its mono 24-bit FLAC is above the 25 MiB limit and its 16 kHz
// 16-bit FLAC below it, so the converter takes the same single step down that sox does. Each round
// times both in turn (the converter's time includes reading the file into memory, as a path source
// does); min and median are reported with converter/sox ratios (target: at most 1.0). sox runs on one
// thread; the converter runs as one job that splits its decoding, transforms and FLAC encoding over the
// compute pool, so the CPU time of both is reported beside the wall time. The converter's
// peak memory is measured in a child process as the rise of its peak resident size over the resident
// size once the file is in memory, against the decoded mono samples as floats (target: at most 2.0), and
// as that process's whole peak beside sox's.
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kSeconds = 30 * 60;
constexpr std::size_t kFrames = static_cast<std::size_t>(kRate) * kSeconds;

// A recording that compresses roughly like speech: voiced tones with a drifting pitch, 4 Hz syllable
// envelopes, pauses, and quiet noise; the two channels differ slightly.
void write_recording(const fs::path& path) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::runtime_error("cannot write the recording");
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0F, 0.0006F);
  std::vector<float> block(2 * 48000);
  double phase = 0;
  for (std::size_t done = 0; done < kFrames; done += 48000) {
    for (std::size_t i = 0; i < 48000; ++i) {
      const double t = static_cast<double>(done + i) / kRate;
      const double pitch = 140 + 40 * std::sin(2 * M_PI * 0.13 * t);
      phase += 2 * M_PI * pitch / kRate;
      const double syllable = std::max(0.0, std::sin(2 * M_PI * 4 * t)) * (std::fmod(t, 7.0) < 5.5 ? 1.0 : 0.0);
      const double voiced = 0.3 * std::sin(phase) + 0.12 * std::sin(2 * phase) + 0.05 * std::sin(3 * phase);
      const float v = static_cast<float>(syllable * voiced);
      block[2 * i] = v + noise(gen);
      block[2 * i + 1] = 0.9F * v + noise(gen);
    }
    sf_writef_float(f, block.data(), 48000);
  }
  sf_close(f);
}

// The file's bytes as a path source reads them.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  return orva_multimodal::utils::detail::read_regular_file(path.string());
}

// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall and CPU seconds of one run, and for a child process its peak resident size in KiB.
struct Timing {
  double wall = 0;
  double cpu = 0;
  long peak_kib = 0;
};

Timing run_sox(const fs::path& in, const fs::path& out) {
  const std::vector<std::string> args = {"sox", in.string(), "-c", "1", "-r", "16000", "-b", "16", out.string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("no sox");
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sox failed");
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds(RUSAGE_CHILDREN) - cpu_before,
          usage.ru_maxrss};
}

// The converter may split its work over the compute pool's threads: its CPU time shows how much.
Timing run_converter(asr::ASRBasedOpenAIAudioToText& converter, const fs::path& in, std::size_t* upload_size) {
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  auto upload = converter._prepare_upload(read_file(in));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *upload_size = upload.bytes.size();
  return {seconds, cpu_seconds(RUSAGE_SELF) - cpu_before};
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The converter in a process of its own, as a program preparing one upload would be: the rise of its peak
// resident size over the resident size with the file in memory, and its whole peak, in KiB.
struct Peak {
  long rise_kib = -1;
  long whole_kib = -1;
};

Peak converter_peak(const fs::path& in) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    asr::ASRBasedOpenAIAudioToText converter({.api_key = "unused"});
    auto bytes = read_file(in);
    const long before = resident_kib();
    (void)converter._prepare_upload(std::move(bytes));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const Peak peak{usage.ru_maxrss - before, usage.ru_maxrss};
    (void)!write(fds[1], &peak, sizeof peak);
    _exit(0);
  }
  close(fds[1]);
  Peak peak;
  (void)!read(fds[0], &peak, sizeof peak);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return peak;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
    // The converter's debug lines, with their times, show where its time goes.
    if (std::strcmp(argv[i], "--verbose") == 0) {
      orva_core::LoggerManager().get_logger("ASRBasedOpenAIAudioToText")->set_level(orva_core::LogLevel::debug);
    }
  }
  char pattern[] = "/tmp/orva_bench_whisper_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir(pattern);
  const fs::path wav = dir / "recording.wav";
  const fs::path flac = dir / "sox.flac";
  int rc = 0;
  try {
    std::printf("generating a %d s %d Hz stereo recording...\n", kSeconds, kRate);
    write_recording(wav);
    std::printf("input: %.1f MB WAV\n", static_cast<double>(fs::file_size(wav)) / 1e6);
    asr::ASRBasedOpenAIAudioToText converter({.api_key = "unused"});
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ours_cpu;
    std::vector<double> theirs_cpu;
    std::size_t upload = 0;
    // A child's peak counts the pages its parent held when it was spawned: sox's own is read before this
    // process has prepared any upload (the recording was written in small blocks).
    const long sox_peak_kib = run_sox(wav, flac).peak_kib;
    for (int r = 0; r < rounds; ++r) {
      const Timing mine = run_converter(converter, wav, &upload);
      const Timing other = run_sox(wav, flac);
      ours.push_back(mine.wall);
      theirs.push_back(other.wall);
      ours_cpu.push_back(mine.cpu);
      theirs_cpu.push_back(other.cpu);
      std::printf("round %d: converter %.3f s (CPU %.3f s), sox %.3f s (CPU %.3f s)\n", r + 1, mine.wall, mine.cpu,
                  other.wall, other.cpu);
    }
    const double mono_mb = static_cast<double>(kFrames) * sizeof(float) / 1e6;
    const Peak peak = converter_peak(wav);
    std::printf("upload: %.2f MB FLAC (limit 26.21 MB); sox's FLAC: %.2f MB\n", static_cast<double>(upload) / 1e6,
                static_cast<double>(fs::file_size(flac)) / 1e6);
    std::printf("time min:    converter %.3f s, sox %.3f s, converter/sox %.2f\n",
                *std::min_element(ours.begin(), ours.end()), *std::min_element(theirs.begin(), theirs.end()),
                *std::min_element(ours.begin(), ours.end()) / *std::min_element(theirs.begin(), theirs.end()));
    std::printf("time median: converter %.3f s, sox %.3f s, converter/sox %.2f\n", median(ours), median(theirs),
                median(ours) / median(theirs));
    std::printf("CPU median:  converter %.3f s, sox %.3f s\n", median(ours_cpu), median(theirs_cpu));
    const auto mb = [](long kib) { return static_cast<double>(kib) * 1024 / 1e6; };
    std::printf("peak memory rise: %.1f MB; decoded mono samples (float): %.1f MB; ratio %.2f\n", mb(peak.rise_kib),
                mono_mb, mb(peak.rise_kib) / mono_mb);
    std::printf("whole-process peak: converter %.1f MB (%.2f x the mono samples), sox %.1f MB\n", mb(peak.whole_kib),
                mb(peak.whole_kib) / mono_mb, mb(sox_peak_kib));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
