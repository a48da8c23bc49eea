// bench/json_parse.cpp: reading outside JSON with orva_core::parse_json. Times: objects of distinct names up
// to 16 MiB, against nlohmann::json (members in a std::map, order not kept) as the floor, and against
// nlohmann::ordered_json (a search of every earlier name for each new one) on a small object. Peaks: the
// resident growth of parsing the costliest texts per byte at each reply bound, each in a fresh process.
//   build/release/bench/bench_json_parse                 # times
//   build/release/bench/bench_json_parse --peaks         # peak growth per shape and bound
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "orva_core/parse_json.hpp"
#include "process_memory.hpp"

namespace {

// About `bytes` of JSON text of one shape: "names" an object of distinct names ({"k0":0,...}), "words" the
// words of a transcript with their times, "empty_texts" ([""...]), "empty_objects" ([{}...]), "zeros".
std::string text_of(std::string_view shape, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 128);
  if (shape == "names") {
    text = "{";
    for (std::size_t i = 0; text.size() + 24 < bytes; ++i) {
      if (i > 0) text += ',';
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
  }
  if (shape == "words") {
    text = R"({"results":[{"alternatives":[{"transcript":"...","words":[)";
    for (std::size_t i = 0; text.size() + 96 < bytes; ++i) {
      if (i > 0) text += ',';
      text += R"({"startTime":")" + std::to_string(i) + R"(.100s","endTime":")" + std::to_string(i) +
              R"(.400s","word":"word)" + std::to_string(i % 1000) + R"("})";
    }
    return text + "]}]}]}";
  }
  const char* item = shape == "empty_texts" ? "\"\"" : shape == "empty_objects" ? "{}" : "0";
  text = "[";
  for (std::size_t i = 0; text.size() + 4 < bytes; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text + "]";
}

template <class JsonType>
void BM_ParseDistinctNames(benchmark::State& state) {
  const std::string text = text_of("names", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    JsonType parsed;
    if constexpr (std::is_same_v<JsonType, orva_core::Json>) {
      parsed = orva_core::parse_json(text);
    } else {
      parsed = JsonType::parse(text);
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDistinctNames<orva_core::Json>)
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDistinctNames<nlohmann::json>)
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDistinctNames<nlohmann::ordered_json>)->Arg(1 << 18)->Unit(benchmark::kMillisecond);

// In a fresh process: the resident growth while `shape` text of `bytes` is parsed (the text is made first
// and not counted), in MiB.
double peak_growth_mib(std::string_view shape, std::size_t bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = text_of(shape, bytes);
    bench_memory::reset_peak();
    const long before = bench_memory::status_kib("VmRSS:");
    { const orva_core::Json parsed = orva_core::parse_json(text); }
    const double grown = static_cast<double>(bench_memory::status_kib("VmHWM:") - before) / 1024.0;
    (void)!::write(fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(fds[1]);
  double grown = -1;
  (void)!::read(fds[0], &grown, sizeof grown);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return grown;
}

void print_peaks() {
  std::printf("%-14s %8s %12s %8s\n", "shape", "text", "peak growth", "ratio");
  for (const std::size_t mib : {std::size_t{8}, std::size_t{12}, std::size_t{16}}) {
    for (const char* shape : {"names", "words", "empty_texts", "empty_objects", "zeros"}) {
      const double grown = peak_growth_mib(shape, mib << 20);
      std::printf("%-14s %5zu MiB %8.0f MiB %7.1fx\n", shape, mib, grown, grown / static_cast<double>(mib));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peaks") == 0) {
    print_peaks();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
