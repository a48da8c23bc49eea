// Building a small GStreamer backend by class name and by family name through MediaToolkit::build, against
// constructing it directly, in one run and with the same options. Construction selects the encoders once
// (registry look-ups and a READY probe of each candidate); building by name should add only a look-up.
//   build/release/bench/bench_toolkit_build [--benchmark_filter=Interleaved]
// "Interleaved" alternates the three ways in every iteration and reports each way's time against the
// direct call as the counters class_vs_direct and family_vs_direct (target: at most 1.05).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>

#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::media_toolkit::processor;
using namespace orva_multimodal::media_toolkit::processor::backends;

// A family base and its GStreamer backend, as the processor families declare theirs.
class BenchFamily : public BackendSelectableProcessor {};

class GstBenchProcessor final : public BaseGstreamerProcessor, public BenchFamily {
 public:
  explicit GstBenchProcessor(ConfigArg config) : BaseGstreamerProcessor(std::move(config)) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return "GstBenchProcessor"; }
  static constexpr std::array<orva_core::Parameter, 1> kParameters{
      {{"config", orva_core::ParameterKind::positional_or_keyword, true}}};
  static ToolkitPtr from_kwargs(const Kwargs& kwargs) {
    orva_core::KwargsReader reader("GstBenchProcessor", kParameters, kwargs);
    ConfigArg config = read_config_arg(reader, kwargs);
    reader.finish();
    return MediaToolkit::create<GstBenchProcessor>(std::move(config));
  }

 protected:
  orva_core::Task<MediaValue> _process_single(Attachment attachment) override { co_return attachment; }
  orva_core::Task<PipelineOutcome> _execute_pipeline(std::string /*input_path*/, std::string output_path,
                                                     TempFilesPtr /*files*/, Kwargs /*per_call*/) override {
    co_return PipelineOutcome{std::move(output_path)};
  }
};

const Json& config() {
  static const Json c{{"timeout", 120}, {"audio_passthrough", true}};
  return c;
}

void declare_once() {
  static const bool declared = [] {
    orva_core::LoggerManager::set_console_enabled(false);
    auto& registry = MediaToolkit::registry();
    registry.declare(ToolkitClass{.name = "BenchFamily",
                                  .module = "bench.toolkit_build",
                                  .is_abstract = true,
                                  .bases = {"BackendSelectableProcessor"}});
    auto backend = toolkit_class<GstBenchProcessor>("GstBenchProcessor", "bench.toolkit_build",
                                                    {"BaseGstreamerProcessor", "BenchFamily"});
    backend.backend = orva_multimodal::MediaBackend::GSTREAMER;
    backend.is_default = true;
    registry.declare(std::move(backend));
    return true;
  }();
  (void)declared;
}

ToolkitPtr direct() {
  return MediaToolkit::create<GstBenchProcessor>(ConfigArg(config()));
}
ToolkitPtr by_class_name() {
  return MediaToolkit::build("GstBenchProcessor", std::nullopt, Kwargs{{"config", config()}});
}
ToolkitPtr by_family_name() {
  return MediaToolkit::build("BenchFamily", std::nullopt, Kwargs{{"config", config()}});
}

template <ToolkitPtr (*Make)()>
void BM_Build(benchmark::State& state) {
  declare_once();
  for (auto _ : state) benchmark::DoNotOptimize(Make());
}
BENCHMARK_TEMPLATE(BM_Build, direct)->Name("Direct")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Build, by_class_name)->Name("ByClassName")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Build, by_family_name)->Name("ByFamilyName")->Unit(benchmark::kMicrosecond);

// The three ways in rotating order within each iteration, so that drift and caches affect them alike.
void BM_Interleaved(benchmark::State& state) {
  declare_once();
  using Clock = std::chrono::steady_clock;
  constexpr std::array<ToolkitPtr (*)(), 3> ways = {direct, by_class_name, by_family_name};
  std::array<Clock::duration, 3> spent{};
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      const std::size_t way = (round + k) % ways.size();
      const auto start = Clock::now();
      benchmark::DoNotOptimize(ways[way]());
      spent[way] += Clock::now() - start;
    }
    ++round;
  }
  const auto base = std::chrono::duration<double>(spent[0]).count();
  state.counters["class_vs_direct"] = std::chrono::duration<double>(spent[1]).count() / base;
  state.counters["family_vs_direct"] = std::chrono::duration<double>(spent[2]).count() / base;
  state.counters["direct_us"] = base * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Interleaved)->Name("Interleaved")->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
