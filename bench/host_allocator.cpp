// What a conversion costs the threads of the host that runs it, through the allocator they share.
//   build/release/bench/bench_host_allocator
// HostHeap/minutes:<m>/heap_MiB:<h>: a host process holding a heap of its own (h MiB in live blocks of mixed
// sizes, 16 B to 64 KiB, spread over kThreads threads' arenas), whose threads
// free a block and allocate another of a new size (and write it) kOpsPerMs times a millisecond each, while the
// audio-driven hybrid flow converts a slide lecture of `minutes` in the same process (one clip a transcript
// segment of 10 s, against the loopback Gemini server), once with the library as it is and once with the whole
// process's free pages handed back (`malloc_trim(0)`) after every clip, as a library that trims once per pipeline
// would; each in a fresh process, the two in turns. Counters are described at measure().
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flow_vs_loop.hpp"
#include "gemini_server.hpp"
#include "lecture_flow.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"

namespace {

namespace fs = std::filesystem;
using bench_flow::Clock;
using bench_flow::seconds_since;
using orva_multimodal::media_toolkit::MediaToolkit;
using orva_multimodal::media_toolkit::MediaValue;
using orva_multimodal::media_toolkit::ToolkitPtr;

const char* kCaption = R"({"video_summary": "A lecture's slides.", "segments": []})";

constexpr int kThreads = 8;
constexpr int kOpsPerMs = 100;  // each thread's free-and-allocate pairs a millisecond
constexpr std::chrono::milliseconds kTick{1};

// A small, fast generator: the host's choice of block and size must not be what it measures.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Block sizes spread evenly over their logarithm from 16 B to 64 KiB (under glibc's starting mapping threshold:
// every block is in an arena, as most of a long-running host's are).
const std::vector<std::size_t>& sizes() {
  static const std::vector<std::size_t> table = [] {
    std::vector<std::size_t> out(4096);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::size_t>(std::exp(std::log(16.0) + (std::log(65536.0) - std::log(16.0)) *
                                                                      static_cast<double>(i) / (out.size() - 1)));
    }
    return out;
  }();
  return table;
}

// What one host thread saw while the flow ran.
struct ThreadFigures {
  double worst_ms = 0;        // its longest free-allocate-write
  std::uint64_t done = 0;     // pairs done in their millisecond
  std::uint64_t missed = 0;   // pairs whose millisecond had passed before their turn
  std::uint64_t over_1ms = 0;  // pairs that took longer than a millisecond
  std::uint64_t over_5ms = 0;
};

struct Block {
  void* p = nullptr;
  std::size_t size = 0;
};

// The host: kThreads threads, each filling its share of the heap, then replacing blocks at a steady rate until
// told to stop.
class Host {
 public:
  explicit Host(std::size_t heap_bytes) : heap_bytes_(heap_bytes) {
    for (int t = 0; t < kThreads; ++t) threads_.emplace_back([this, t] { run(t); });
    while (filled_.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Host() {
    stop();
  }

  // The steady phase starts: every thread replaces kOpsPerMs blocks a millisecond.
  void go() { go_.store(true); }

  // Stops the threads and returns what each saw since go().
  std::vector<ThreadFigures> stop() {
    stop_.store(true);
    go_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return figures_;
  }

 private:
  void run(int index) {
    Random random{0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(index + 1)};
    const auto& table = sizes();
    std::vector<Block> blocks;
    const auto allocate = [&](Block& b) {
      b.size = table[random.next() % table.size()];
      b.p = std::malloc(b.size);
      if (b.p == nullptr) throw std::bad_alloc();
      std::memset(b.p, static_cast<int>(b.size), b.size);
    };
    for (std::size_t held = 0; held < heap_bytes_ / kThreads;) {
      Block b;
      allocate(b);
      held += b.size;
      blocks.push_back(b);
    }
    // A heap that has lived a while: every block replaced once, so that free chunks of every size lie between
    // live ones.
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      Block& b = blocks[random.next() % blocks.size()];
      std::free(b.p);
      allocate(b);
    }
    filled_.fetch_add(1);
    while (!go_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ThreadFigures f;
    auto tick_end = Clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
      tick_end += kTick;
      for (int k = 0; k < kOpsPerMs; ++k) {
        const auto start = Clock::now();
        if (start > tick_end) {
          f.missed += static_cast<std::uint64_t>(kOpsPerMs - k);
          break;
        }
        Block& b = blocks[random.next() % blocks.size()];
        std::free(b.p);
        allocate(b);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        f.worst_ms = std::max(f.worst_ms, ms);
        f.over_1ms += ms > 1.0 ? 1 : 0;
        f.over_5ms += ms > 5.0 ? 1 : 0;
        ++f.done;
      }
      const auto now = Clock::now();
      if (now > tick_end + kTick) {
        // Whole milliseconds went by in one pair: their pairs are missed, as a host's work would be late.
        const auto behind = (now - tick_end) / kTick;
        f.missed += static_cast<std::uint64_t>(behind) * kOpsPerMs;
        tick_end += behind * kTick;
      } else if (now < tick_end) {
        std::this_thread::sleep_until(tick_end);
      }
    }
    for (Block& b : blocks) std::free(b.p);
    const std::lock_guard lock(mutex_);
    figures_.push_back(f);
  }

  std::size_t heap_bytes_;
  std::vector<std::thread> threads_;
  std::atomic<int> filled_{0};
  std::atomic<bool> go_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<ThreadFigures> figures_;
};

// A processor whose every call is followed by a trim of the whole process's heap, each trim timed.
class TrimmingToolkit : public MediaToolkit {
 public:
  explicit TrimmingToolkit(ToolkitPtr inner) : inner_(std::move(inner)) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return "TrimmingToolkit"; }

  orva_core::Task<MediaValue> process(MediaValue input, orva_core::Kwargs options = {}) override {
    MediaValue out = co_await inner_->process(std::move(input), std::move(options));
    const auto start = Clock::now();
    (void)::malloc_trim(0);
    trims_ms.push_back(seconds_since(start) * 1000.0);
    co_return out;
  }

  std::vector<double> trims_ms;

 protected:
  orva_core::Task<MediaValue> _process(MediaValue input, orva_core::Kwargs options) override {
    co_return co_await inner_->process(std::move(input), std::move(options));
  }

 private:
  ToolkitPtr inner_;
};

// `<self> --host TRIM MINUTES VIDEO HEAP_MIB`: the host's heap of HEAP_MIB built, then one conversion of the
// lecture VIDEO while the host's threads run; writes one "NAME VALUE" line per figure (see measure()).
bool run_host_if_asked(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "--host") != 0) return false;
  gst_init(nullptr, nullptr);
  const bool trim = std::strcmp(argv[2], "1") == 0;
  const int minutes = std::stoi(argv[3]);
  bench_lecture::Flow flow(minutes);
  auto clipper = std::make_shared<TrimmingToolkit>(
      orva_multimodal::media_toolkit::processor::video_clip_processor::GstVideoClipProcessor::create());
  if (trim) flow.stand_in(bench_lecture::hybrid::UTILITY_VIDEO_CLIPPER, clipper);
  Host host(std::stoul(argv[5]) << 20);
  const double heap_mb = static_cast<double>(bench_memory::status_kib("VmRSS:")) * 1024.0 / 1e6;
  host.go();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  (void)flow.run(orva_inference::Attachment::from_path(argv[4]));
  const double flow_s = seconds_since(start);
  const std::vector<ThreadFigures> figures = host.stop();
  std::vector<double> worst;
  double max_worst = 0;
  std::uint64_t done = 0;
  std::uint64_t missed = 0;
  std::uint64_t over_1ms = 0;
  std::uint64_t over_5ms = 0;
  for (const auto& f : figures) {
    worst.push_back(f.worst_ms);
    max_worst = std::max(max_worst, f.worst_ms);
    done += f.done;
    missed += f.missed;
    over_1ms += f.over_1ms;
    over_5ms += f.over_5ms;
  }
  std::printf("heap_MB %f\n", heap_mb);
  std::printf("flow_s %f\n", flow_s);
  std::printf("stall_ms %f\n", bench_media::median(worst));
  std::printf("max_stall_ms %f\n", max_worst);
  std::printf("rate_pct %f\n", 100.0 * static_cast<double>(done) / static_cast<double>(done + missed));
  std::printf("over_1ms %f\n", static_cast<double>(over_1ms));
  std::printf("over_5ms %f\n", static_cast<double>(over_5ms));
  if (trim) {
    std::vector<double>& t = clipper->trims_ms;
    std::printf("trims %f\n", static_cast<double>(t.size()));
    std::printf("trim_ms %f\n", bench_media::median(t));
    std::printf("trim_max_ms %f\n", *std::max_element(t.begin(), t.end()));
  }
  return true;
}

// The figures one host process wrote.
std::map<std::string, double> host_process(bool trim, int minutes, int heap_mib) {
  const std::string command = fs::read_symlink("/proc/self/exe").string() + " --host " + (trim ? "1 " : "0 ") +
                              std::to_string(minutes) + " " + bench_lecture::lecture_path(minutes).string() + " " +
                              std::to_string(heap_mib);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("the host process did not start");
  std::map<std::string, double> out;
  char name[64];
  double value = 0;
  while (std::fscanf(pipe, "%63s %lf", name, &value) == 2) out[name] = value;
  if (::pclose(pipe) != 0 || !out.contains("stall_ms")) throw std::runtime_error("the host process failed");
  return out;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// Two host processes per iteration, one without the trims and one with them, which goes first alternating.
// Counters (medians over the processes): stall_ms, each process's median over its threads of a thread's longest
// free-allocate-write while the flow ran; max_stall_ms, the longest of any thread; rate_pct, the pairs done in their
// millisecond out of those due; over_1ms and over_5ms, the pairs that took longer; flow_s, the conversion's wall time;
// heap_MB, the host's resident size before the conversion; the same figures with a trim after every clip, prefixed
// trimmed_, with trimmed_trims (one a clip), trimmed_trim_ms (the median trim) and trimmed_trim_max_ms; load_1m (the
// machine's load average over a minute, when the iterations ended) and cores (this process's).
void measure(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  (void)bench_lecture::lecture_path(minutes);
  std::map<std::string, std::vector<double>> figures;
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 2; ++k) {
      const bool trim = (round + k) % 2 == 1;
      for (const auto& [name, value] : host_process(trim, minutes, static_cast<int>(state.range(1)))) {
        figures[(trim ? "trimmed_" : "") + name].push_back(value);
      }
    }
    ++round;
  }
  for (const auto& [name, values] : figures) state.counters[name] = bench_media::median(values);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  state.counters["cores"] = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  state.counters["load_1m"] = load_average();
}

// A failure ends this benchmark with its reason; the program goes on and stops its server.
void BM_HostHeap(benchmark::State& state) {
  try {
    measure(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

}  // namespace

BENCHMARK(BM_HostHeap)
    ->Name("HostHeap")
    ->ArgNames({"minutes", "heap_MiB"})
    ->Args({20, 512})
    ->Args({20, 3072})
    ->Iterations(4)
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  if (run_host_if_asked(argc, argv)) return 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return bench_media::run_and_clean_up(argc, argv);
  }
  const bench_gemini::ChildGeminiServer gemini(kCaption, {bench_lecture::transcriber_reply(20)});
  ::setenv("GOOGLE_GEMINI_BASE_URL", gemini.base_url().c_str(), 1);
  return bench_media::run_and_clean_up(argc, argv);
}
