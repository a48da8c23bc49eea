// Loading 50 MiB of media through get_media_binary from a path, from base64 text and from a loopback
// URL, against the floor of reading the file into a kept buffer and sniffing it once with a kept libmagic
// detector (as the loader keeps one per thread). Each case is repeated; minimum and median are reported,
// and the ratio of the path case to the floor (medians and minimums) is printed at the end.
//   build/release/bench/bench_media_loader [--benchmark_filter=Path]
// Peak memory is reported as counters: "peak_MiB" above the process's resident size before the input
// existed, and "peak_x_media", the same as a multiple of the media size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "process_memory.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace utils = orva_multimodal::utils;
constexpr std::size_t kMediaSize = 50U << 20;

// An MP4 header (libmagic reads "video/mp4") followed by pseudo-random payload.
utils::MediaBytes make_media() {
  utils::MediaBytes data(kMediaSize);
  const unsigned char header[] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2',
                                  0, 0, 0, 0,    'm', 'p', '4', '2', 'i', 's', 'o', 'm'};
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const auto v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  std::memcpy(data.data(), header, sizeof header);
  return data;
}

using bench_memory::reset_peak;
using bench_memory::status_kib;

struct Fixture {
  std::filesystem::path path;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string body;

  Fixture() {
    const auto media = make_media();
    path = std::filesystem::temp_directory_path() / ("orva_bench_media_" + std::to_string(::getpid()) + ".mp4");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(media.data()), static_cast<std::streamsize>(media.size()));
    body.assign(media.begin(), media.end());
    server.set_tcp_nodelay(true);  // replies leave at once, not after the client's delayed ACK
    server.Get("/media.mp4", [this](const httplib::Request&, httplib::Response& res) {
      // Streamed from the fixture's buffer, so the server adds no copy of its own to the peak.
      res.set_content_provider(body.size(), "video/mp4",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                 return true;
                               });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Fixture() {
    server.stop();
    thread.join();
    std::filesystem::remove(path);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report_peak(benchmark::State& state, long before_kib) {
  const double peak = static_cast<double>(status_kib("VmHWM:") - before_kib) / 1024.0;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_x_media"] = peak / static_cast<double>(kMediaSize >> 20);
}

// The floor: read the file into a buffer kept across iterations (its pages are faulted in once, before the
// timing) and sniff it once with a libmagic detector opened beforehand.
void BM_ReadFileAndSniff(benchmark::State& state) {
  const auto& path = fixture().path;
  magic_t cookie = magic_open(MAGIC_MIME_TYPE);
  magic_load(cookie, nullptr);
  std::vector<unsigned char> data(static_cast<std::size_t>(std::filesystem::file_size(path)));
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t filled = 0;
    while (filled < data.size()) {
      const auto n = ::read(fd, data.data() + filled, data.size() - filled);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(magic_buffer(cookie, data.data(), filled));
    benchmark::DoNotOptimize(data.data());
  }
  magic_close(cookie);
}

void BM_GetMediaBinaryFromPath(benchmark::State& state) {
  const std::string path = fixture().path.string();
  const long before = status_kib("VmRSS:");
  reset_peak();
  for (auto _ : state) {
    auto media = orva_core::syncify(utils::get_media_binary(path));
    benchmark::DoNotOptimize(media.bytes.data());
  }
  report_peak(state, before);
}

void BM_GetMediaBinaryFromBase64(benchmark::State& state) {
  long before = 0;
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    before = status_kib("VmRSS:");
    std::string text;
    {
      const auto media = make_media();
      text = utils::encode_file_to_base64(media);
    }
    reset_peak();
    state.ResumeTiming();
    auto media = orva_core::syncify(utils::get_media_binary(std::move(text)));
    benchmark::DoNotOptimize(media.bytes.data());
    state.PauseTiming();
    worst = std::max(worst, static_cast<double>(status_kib("VmHWM:") - before));
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = worst / 1024.0;
  state.counters["peak_x_media"] = worst / 1024.0 / static_cast<double>(kMediaSize >> 20);
}

void BM_GetMediaBinaryFromLoopbackUrl(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(fixture().port) + "/media.mp4";
  const long before = status_kib("VmRSS:");
  reset_peak();
  for (auto _ : state) {
    auto media = orva_core::syncify(utils::get_media_binary(url));
    benchmark::DoNotOptimize(media.bytes.data());
  }
  report_peak(state, before);
}

}  // namespace

using bench_ratio::repeated;

const auto* const kFloor = repeated(benchmark::RegisterBenchmark("BM_ReadFileAndSniff", BM_ReadFileAndSniff), 9)->MinTime(0.5);
const auto* const kPath =
    repeated(benchmark::RegisterBenchmark("BM_GetMediaBinaryFromPath", BM_GetMediaBinaryFromPath), 9)->MinTime(0.5);
const auto* const kUrl =
    repeated(benchmark::RegisterBenchmark("BM_GetMediaBinaryFromLoopbackUrl", BM_GetMediaBinaryFromLoopbackUrl), 5)->MinTime(0.5);
BENCHMARK(BM_GetMediaBinaryFromBase64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_ratio::RatioReporter reporter("path / floor", "BM_GetMediaBinaryFromPath", "BM_ReadFileAndSniff");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
