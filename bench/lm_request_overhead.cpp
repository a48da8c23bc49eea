// The inference layer's own time per request (prompt rendering, request building, base64 and JSON encoding
// of the attachment, response parsing) for a 100 KB and a 10 MB image, against a loopback chat-completions
// server that answers at once, beside the floors measured in the same run:
//   Base64Only   base64-encoding the same image into a new text with OpenSSL's EVP_EncodeBlock (what a
//                user would pick)
//   Base64Reused the same into one buffer allocated before the loop (the bare encoding, the strictest floor)
//   RawPost      posting a body of the request's size to the same server with a bare HttpSession (transport)
//   Process      LMRequestProcessor::process with the image as its one attachment
// The CPU column is the whole client process's time (the calling thread and the HTTP client's loop
// thread, where the body is read while it is sent), so Process minus RawPost is the library's own work
// per request, wherever it runs; compare it with Base64Only's.
//   build/release/bench/bench_lm_request_overhead
// The server runs in a child process, so the "peak_x_encoded" counter of Process (the peak resident growth
// during a request, as a multiple of the image's base64 size) counts only the client's copies.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "chat_server.hpp"
#include "orva_clients/http.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "process_memory.hpp"

namespace {

using orva_inference::Attachment;

int g_port = 0;

std::size_t image_size(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0)) * 1000;
}

// A PNG signature and header followed by pseudo-random bytes (libmagic reads "image/png").
const Attachment& image(std::size_t size) {
  static std::map<std::size_t, Attachment> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  std::vector<std::uint8_t> data(size);
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const auto v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  const unsigned char header[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 'I', 'H', 'D',
                                  'R',  0,   0,   1,   0,    0,    0,    1,    0, 8, 2, 0,    0,   0};
  std::memcpy(data.data(), header, sizeof header);
  return cache.emplace(size, Attachment::from_bytes(std::move(data), "image.png")).first->second;
}

using bench_memory::status_kib;

void BM_Base64Only(benchmark::State& state) {
  const auto& img = image(image_size(state));
  for (auto _ : state) {
    // A new text per image, as a caller encoding each image would have.
    std::string out(4 * ((img.data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), img.data.data(),
                                  static_cast<int>(img.data.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * img.data.size()));
}

void BM_Base64Reused(benchmark::State& state) {
  const auto& img = image(image_size(state));
  std::string out(4 * ((img.data.size() + 2) / 3) + 1, '\0');
  for (auto _ : state) {
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), img.data.data(),
                                  static_cast<int>(img.data.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * img.data.size()));
}

void BM_RawPost(benchmark::State& state) {
  const auto& img = image(image_size(state));
  orva_clients::HttpSession session;
  const std::string body(4 * ((img.data.size() + 2) / 3) + 400, 'A');
  for (auto _ : state) {
    state.PauseTiming();  // making the request (a copy of the body) is not transport
    orva_clients::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(g_port) + "/v1/chat/completions";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    state.ResumeTiming();
    auto resp = orva_core::syncify(session.send_async(std::move(r)));
    benchmark::DoNotOptimize(resp.status);
  }
}

void BM_Process(benchmark::State& state) {
  const auto& img = image(image_size(state));
  orva_core::Kwargs options{
      {"model_id", "openai-chat-completions/http://127.0.0.1:" + std::to_string(g_port) + "/v1:vl-model"},
      {"credentials", "sk-bench"},
      {"system_template", "You caption images in {language}."},
      {"user_template", "Give {n} captions for {filename}."}};
  const auto lmrp = orva_inference::build_lm_request_processor(options);
  const orva_core::Json vars{{"language", "en"}, {"n", 3}, {"filename", "image.png"}};
  long peak_growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    state.ResumeTiming();
    auto out = orva_core::syncify(lmrp->process(vars, {img}));
    benchmark::DoNotOptimize(out.text.data());
    state.PauseTiming();
    peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM:") - before);
    state.ResumeTiming();
  }
  const double encoded = static_cast<double>(4 * ((img.data.size() + 2) / 3));
  state.counters["peak_x_encoded"] = static_cast<double>(peak_growth_kib) * 1024.0 / encoded;
}

// The loopback server: reads each request whole and answers at once.
// The loopback server's answer to every request.
const std::string kReply =
    R"({"id":"c","object":"chat.completion","model":"vl-model","choices":[{"index":0,"message":{"role":"assistant","content":"A red square.","refusal":null},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":4,"total_tokens":14}})";

}  // namespace

BENCHMARK(BM_Base64Only)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Base64Reused)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_RawPost)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Process)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char** argv) {
  const bench_chat::ChildChatServer server(kReply);
  g_port = server.port();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
