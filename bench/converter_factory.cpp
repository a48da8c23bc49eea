// Building converters through build_modality_converter against calling the class directly with the same
// arguments, in one run: the image captioner from its preset "default" (LMBasedImageToCaption::from_preset)
// and the Whisper-style transcriber from its options (its constructor). The factory adds the registry walk,
// the strategy choice, a copy of the options and the argument check; target: at most 1.10x the direct call.
//   build/release/bench/bench_converter_factory [--benchmark_filter=Interleaved]
// "Interleaved" alternates the two ways of each converter in every iteration and reports the factory's time
// against the direct call as caption_factory_vs_direct and whisper_factory_vs_direct (medians of single
// builds; *_total: total times). No request is sent.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "orva_core/environment.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::builder::build_modality_converter;
using orva_multimodal::modality_converter::ConverterPtr;
using orva_multimodal::modality_converter::image_to_text::image_to_caption::LMBasedImageToCaption;

const Json& invoker_options() {
  static const Json options{{"credentials", "bench-key"},
                            {"config", {{"retry_config", {{"timeout", 30}, {"max_retries", 1}}}}}};
  return options;
}

// Console output off; with ORVA_BENCH_LOG_LEVEL=warning the builders' info lines are off too (the default
// level logs them, as a host at that level would).
void quiet() {
  static const bool done = [] {
    orva_core::LoggerManager::set_console_enabled(false);
    if (orva_core::env_value("ORVA_BENCH_LOG_LEVEL") == "warning") {
      for (const char* name : {"orva_multimodal.builder.modality_converter_builder",
                               "orva_multimodal.builder.helper.build_converter_strategy"}) {
        orva_core::LoggerManager().get_logger(name)->set_level(orva_core::LogLevel::warning);
      }
    }
    return true;
  }();
  (void)done;
}

ConverterPtr caption_direct() {
  Kwargs invoker = Kwargs::from_json(invoker_options());
  return LMBasedImageToCaption::from_preset("default", &invoker);
}
ConverterPtr caption_factory() {
  return build_modality_converter("image", "text", "captioning", "lm_based", "default", std::nullopt, std::nullopt,
                                  Kwargs{{"lm_invoker_kwargs", invoker_options()}});
}

namespace whisper_ns = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr;

ConverterPtr whisper_direct() {
  return std::make_shared<whisper_ns::ASRBasedOpenAIAudioToText>(
      whisper_ns::WhisperOptions{.api_key = "bench-key", .model = "whisper-1", .language = "id"});
}
ConverterPtr whisper_factory() {
  return build_modality_converter("audio", "text", "transcript", "whisper", std::nullopt, std::nullopt, std::nullopt,
                                  Kwargs{{"api_key", "bench-key"}, {"model", "whisper-1"}, {"language", "id"}});
}

using Way = ConverterPtr (*)();

template <Way Make>
void BM_Build(benchmark::State& state) {
  quiet();
  for (auto _ : state) benchmark::DoNotOptimize(Make());
}
BENCHMARK_TEMPLATE(BM_Build, caption_direct)->Name("CaptionerFromPreset")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Build, caption_factory)->Name("CaptionerByFactory")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Build, whisper_direct)->Name("WhisperConstructor")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Build, whisper_factory)->Name("WhisperByFactory")->Unit(benchmark::kMicrosecond);

// Each pair in alternating order within each iteration, so that drift and caches affect both ways alike.
// Reports the factory's time against the direct call as the ratio of the medians of single builds
// (*_factory_vs_direct; a build preempted by another process does not weigh more than any other) and as
// the ratio of the total times (*_factory_vs_direct_total).
void BM_Interleaved(benchmark::State& state) {
  quiet();
  using Clock = std::chrono::steady_clock;
  constexpr std::array<std::array<Way, 2>, 2> pairs{
      {{caption_direct, caption_factory}, {whisper_direct, whisper_factory}}};
  std::array<std::array<std::vector<double>, 2>, pairs.size()> samples;
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      for (std::size_t k = 0; k < 2; ++k) {
        const std::size_t way = (round + k) % 2;
        const auto start = Clock::now();
        benchmark::DoNotOptimize(pairs[p][way]());
        samples[p][way].push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
    }
    ++round;
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  auto total = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
  const char* names[] = {"caption", "whisper"};
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (samples[p][0].empty()) continue;
    const std::string name = names[p];
    const double direct = median(samples[p][0]);
    state.counters[name + "_factory_vs_direct"] = median(samples[p][1]) / direct;
    state.counters[name + "_factory_vs_direct_total"] = total(samples[p][1]) / total(samples[p][0]);
    state.counters[name + "_direct_us"] = direct * 1e6;
  }
}
BENCHMARK(BM_Interleaved)->Name("Interleaved")->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
