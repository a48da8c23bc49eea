// bench/caption_flow: the image caption flow from source to TextResult (load, sniff, EXIF location,
// options, prompt, request, formatting) beside the bare inference-layer request that carries the same
// image with the same prompt, both against a loopback Gemini server that answers at once, for a 100 KB
// and a 10 MB JPEG in one run.
//   bench_caption_flow --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "support/lm_servers.hpp"
#include "support/media/image_fixtures.hpp"

namespace {

namespace caption = orva_multimodal::modality_converter::image_to_text::image_to_caption;
using orva_core::Json;

// A noise JPEG of about `target` bytes (noise does not compress away).
std::vector<std::uint8_t> jpeg_of_about(std::size_t target) {
  int side = 200;
  auto bytes = orva_test::noise_jpeg(side, side);
  side = static_cast<int>(side * std::sqrt(static_cast<double>(target) / static_cast<double>(bytes.size())));
  return orva_test::noise_jpeg(side, side);
}

struct World {
  orva_test::GeminiTestServer server{"bench-key"};
  std::unique_ptr<orva_inference::testing::ScopedGoogleGenAIEndpoints> endpoints;
  std::vector<std::uint8_t> images[2];
  std::shared_ptr<caption::LMBasedImageToCaption> captioner;
  Json variables;

  World() {
    server.set_reply_text(R"({"captions": ["A cat on a mat.", "A grey cat."]})");
    endpoints =
        std::make_unique<orva_inference::testing::ScopedGoogleGenAIEndpoints>(server.base_url(), server.base_url());
    images[0] = jpeg_of_about(100 * 1024);
    images[1] = jpeg_of_about(10 * 1024 * 1024);
    orva_core::Kwargs invoker{{"model_id", "google/gemini-2.5-flash"}, {"credentials", "bench-key"}};
    captioner = caption::LMBasedImageToCaption::from_preset("default", &invoker);
    // The variables the flow sends for a source without a file name and without options.
    variables = caption::Caption{}.model_dump(false);
    variables["filename"] = "no_image_filename";
  }
};

World& world() {
  static World w;
  return w;
}

void CaptionFlow(benchmark::State& state) {
  auto& w = world();
  const auto& image = w.images[state.range(0)];
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::uint8_t> source = image;  // the caller's bytes, handed over (the copy is not timed)
    state.ResumeTiming();
    auto result = orva_core::syncify(w.captioner->convert(std::move(source), {{"use_metadata", true}}));
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(std::to_string(image.size() / 1024) + " KiB");
}

void BareRequest(benchmark::State& state) {
  auto& w = world();
  const orva_inference::SharedBytes shared = orva_inference::SharedBytes::copy_of(
      std::span<const std::uint8_t>(w.images[state.range(0)].data(), w.images[state.range(0)].size()));
  for (auto _ : state) {
    auto out = orva_core::syncify(
        w.captioner->lm_request_processor->process(w.variables, {orva_inference::Attachment::from_bytes(shared)}));
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::to_string(shared.size() / 1024) + " KiB");
}

BENCHMARK(CaptionFlow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
