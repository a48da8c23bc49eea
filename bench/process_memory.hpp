// bench/process_memory.hpp: this process's resident memory as the benchmarks read it, and what a whole
// child process cost (wall, CPU, its own peak resident size).
//   bench_memory::reset_peak();  run();  long peak = bench_memory::status_kib("VmHWM:");
//   if (bench_memory::run_measure_mode_if_asked(argc, argv)) return 0;   // first thing in main()
//   bench_memory::ProcessCost c = bench_memory::measure_process({"sox", in, "-c", "1", out});
//   bench_memory::LiveHeapPeak held;  run();  long held_kib = held.finish();
#pragma once

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_memory {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

// Starts a new peak: VmHWM falls back to the resident size now.
inline void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// What a whole process cost: wall seconds from start to exit, its CPU seconds and its peak resident size.
struct ProcessCost {
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mib = 0;
};

// Runs `args` (args[0] found on PATH) to completion and measures it; std::runtime_error when it fails.
// The peak counts what the child held before its exec, the parent's pages included (the kernel keeps the
// larger of the two): measure_process() gives the peak of the command alone.
inline ProcessCost run_measured(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error(args[0] + " is not installed (scripts/install-deps.sh installs it)");
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {wall, seconds(u.ru_utime) + seconds(u.ru_stime), static_cast<double>(u.ru_maxrss) / 1024.0};
}

// Runs `args` from a small launcher (this program run as `<self> --measure ARGS...`, which holds none of
// the benchmark's data), so that the command's peak resident size is its own; wall and CPU time as run_measured().
inline ProcessCost measure_process(const std::vector<std::string>& args) {
  std::vector<std::string> launcher{"/proc/self/exe", "--measure"};
  launcher.insert(launcher.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : launcher) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  ProcessCost cost;
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(report.c_str(), "%lf %lf %lf", &cost.wall_s, &cost.cpu_s, &cost.peak_mib) != 3) {
    throw std::runtime_error(args[0] + " failed");
  }
  return cost;
}

// The launcher's side of measure_process(): true when this program was run as `<self> --measure ARGS...`
// (ARGS were run and "wall cpu peak" written to the standard output).
inline bool run_measure_mode_if_asked(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--measure") return false;
  const ProcessCost cost = run_measured(std::vector<std::string>(argv + 2, argv + argc));
  std::printf("%.6f %.6f %.3f\n", cost.wall_s, cost.cpu_s, cost.peak_mib);
  return true;
}

// What the program holds in allocated blocks now, in bytes: glibc's count of the bytes in use in its arenas and
// in blocks mapped on their own. The resident size beyond it is freed memory the allocator keeps, code and stacks.
inline std::size_t live_heap_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The peak growth of the live heap (live_heap_bytes) from its construction, sampled every 20 ms on a thread of
// its own (each sample walks the allocator's free lists under its locks, which a long run hardly notices).
class LiveHeapPeak {
 public:
  LiveHeapPeak() : base_(live_heap_bytes()), peak_(base_), thread_([this] { sample(); }) {}
  ~LiveHeapPeak() { (void)finish(); }
  LiveHeapPeak(const LiveHeapPeak&) = delete;
  LiveHeapPeak& operator=(const LiveHeapPeak&) = delete;

  // Stops the sampling; the peak growth in KiB.
  long finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    peak_ = std::max(peak_, live_heap_bytes());
    return static_cast<long>((peak_ - std::min(peak_, base_)) / 1024);
  }

 private:
  void sample() {
    while (!stop_.load()) {
      peak_ = std::max(peak_, live_heap_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::size_t base_;
  std::size_t peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The allocator a child measured by a flow's peak runs under, as a shell prefix of its command line. glibc
// raises its threshold for mapping a block on its own to the largest such block freed (up to 32 MiB), and the
// threshold for trimming a thread's arena to twice that; a process then keeps that much freed memory in each
// arena its threads used. `as_it_comes` leaves that rule on; `fixed_threshold` runs the child as a host that
// fixes the threshold would (GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072, glibc's starting value), so the
// two rows tell what the flow holds from what the allocator keeps.
enum class Allocator { as_it_comes = 0, fixed_threshold = 1 };
inline std::string allocator_prefix(Allocator allocator) {
  return allocator == Allocator::fixed_threshold ? "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 " : "";
}

}  // namespace bench_memory
