// bench/route_transform: the standard transformer's `transform` (semantic router, index already built)
// beside the same steps called by hand (resize check, embedding request, cosine against the utterance
// vectors, the mermaid converter), interleaved in one run, for a 100 KB and a 4.5 MB JPEG, against loopback
// Embed and chat-completions servers that answer at once. Prints the median of each and their ratio.
//   bench_route_transform [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/defaults.hpp"
#include "orva_multimodal/utils/image_utils.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"
#include "support/embed_servers.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/media/image_fixtures.hpp"

namespace {

namespace standard =
    orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer;
using orva_core::Json;
using Clock = std::chrono::steady_clock;

// Reaches the size in one step: it encodes a 200 by 200 probe, then scales the side by the square
// root of target over probe size, since noise bytes grow roughly with the pixel count. If the
// probe took 40 KB and the target were 4000 KB, the ratio of 100 would give a side of 2000. The
// result is close to the target, not exact.
std::vector<std::uint8_t> jpeg_of_about(std::size_t target) {
  int side = 200;
  auto bytes = orva_test::noise_jpeg(side, side);
  side = static_cast<int>(side * std::sqrt(static_cast<double>(target) / static_cast<double>(bytes.size())));
  return orva_test::noise_jpeg(side, side);
}

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it returns the
// upper middle value: index 2 of 4 samples, index 7 of the default 15. The vector must not be
// empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  orva_test::TwelveLabsTestServer embed("bench-key");
  orva_test::ChatCompletionsTestServer chat("");
  orva_test::ScopedEnvVars env;
  // The key matches the one the embed server was constructed with. Both variables are set before
  // the transformer is built.
  env.set("TWELVE_LABS_API_KEY", "bench-key").set("TWELVELABS_BASE_URL", embed.base_url());
  embed.set_text_vector("flowchart", orva_test::axis_vector(4));
  // Shares the axis argument 4 with the "flowchart" text vector, which steers the image to the
  // "diagram" route that both route checks below insist on.
  embed.set_image_vector(orva_test::axis_vector(4, 0.01F));
  chat.set_reply_text("```mermaid\ngraph TD; A-->B\n```");

  auto converters = standard::get_default_converter_config();
  // The configs are changed before the build, so the converters made from them talk to the
  // loopback chat server.
  for (auto& [name, config] : converters) {
    config.extra.set("lm_invoker_kwargs", {{"model_id", "openai-chat-completions/" + chat.api_base() + ":vision"}});
  }
  auto built = orva_multimodal::builder::build_modality_transformer("image", "text", "standard",
                                                                    standard::get_default_router_config(), converters);
  // The concrete types give access to the router's own embedding invoker and the mapped converter,
  // so the hand-written path runs on the same objects as transform.
  auto transformer = std::dynamic_pointer_cast<standard::StandardImageModalityTransformer>(built);
  auto router = std::dynamic_pointer_cast<orva_pipeline::router::AurelioSemanticRouter>(transformer->router());
  const auto& invoker = router->options().encoder->em_invoker();
  std::shared_ptr<orva_multimodal::modality_converter::BaseModalityConverter> mermaid;
  for (const auto& [label, converter] : transformer->route_mapping()) {
    if (label == "diagram") mermaid = converter;
  }

  // The utterance vectors, normalised once, as a hand-written router would keep them.
  std::vector<std::string> texts;
  // Runs parallel to texts, with the label repeated per utterance, so the index of the best vector
  // also finds its route.
  std::vector<std::string> labels;
  for (const auto& spec : orva_pipeline::router::preset_routes("image", "multimodal")) {
    for (auto u : spec.utterances) {
      texts.emplace_back(u);
      labels.emplace_back(spec.label);
    }
  }
  std::vector<orva_inference::EMInput> inputs(texts.begin(), texts.end());
  auto vectors = orva_core::syncify(invoker->invoke_batch(inputs, 10));
  for (auto& v : vectors) {
    // Scaling to unit length here leaves just the query's length to divide by later: (3, 4) has n
    // = 25 and becomes (0.6, 0.8).
    double n = 0;
    for (float x : v) n += static_cast<double>(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  }

  // The coroutine uses locals of main through reference captures, so they and this lambda must
  // outlive the task; syncify finishes it within the call. The bytes come by value and are moved
  // into the attachment.
  const auto by_hand = [&](std::vector<std::uint8_t> bytes) -> orva_core::Task<std::string> {
    auto attachment = orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(bytes)));
    auto resized = orva_multimodal::utils::resize_attachment(attachment, 128, 128);
    auto query = co_await invoker->invoke(resized);
    double n = 0;
    for (float x : query) n += static_cast<double>(x) * x;
    std::size_t best = 0;
    // Cosine cannot go below -1, so the first utterance replaces this start value. The strict
    // comparison keeps the earlier index on a tie.
    double best_score = -2;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      double dot = 0;
      for (std::size_t k = 0; k < query.size(); ++k) dot += static_cast<double>(vectors[i][k]) * query[k];
      if (dot / std::sqrt(n) > best_score) {
        best_score = dot / std::sqrt(n);
        best = i;
      }
    }
    if (labels[best] != "diagram") throw std::logic_error("wrong route by hand");
    const auto span = resized.data.span();
    auto result = co_await mermaid->convert_to_text_result(std::vector<std::uint8_t>(span.begin(), span.end()),
                                                           {{"query", nullptr}});
    co_return result.result;
  };

  (void)orva_core::syncify(transformer->transform(jpeg_of_about(20 * 1024)));  // builds the index
  for (const std::size_t size : {std::size_t{100} * 1024, std::size_t{4500} * 1024}) {
    const auto image = jpeg_of_about(size);
    std::vector<double> ours;
    std::vector<double> hand;
    for (int round = 0; round < rounds; ++round) {
      auto t0 = Clock::now();
      const auto r = orva_core::syncify(transformer->transform(image));
      // One clock reading ends the first span and starts the second. The route check on r waits
      // until after t2, so it falls outside both.
      auto t1 = Clock::now();
      (void)orva_core::syncify(by_hand(image));
      auto t2 = Clock::now();
      if (r.route != "diagram") throw std::logic_error("wrong route");
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      hand.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double a = median(ours);
    const double b = median(hand);
    // Prints the real encoded size rather than the target. A ratio above 1 means transform took
    // longer than the manual steps.
    std::printf("%7zu KB JPEG: transform %.2f ms, by hand %.2f ms, ratio %.3f (median of %d, interleaved)\n",
                image.size() / 1024, a, b, a / b, rounds);
  }
  return 0;
}
