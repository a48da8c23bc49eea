// One Qwen3-ASR conversion of 10 minutes of 16 kHz mono WAV bytes against a loopback chat-completions server
// that answers at once, beside what a user would write instead, in the same run and on the same bytes:
//   PlainCurl   the same JSON body built by hand (OpenSSL's EVP_EncodeBlock into one string with the
//               message around it) and POSTed with a plain libcurl easy handle kept between requests (no
//               "Expect: 100-continue"), the reply parsed as JSON: the floor
//   Convert     ASRBasedQwenAudioToText::convert (type sniff, format detection, data URI, request body,
//               the HTTP client, reply checks and parsing)
// The server runs in a child process and reads each body whole. Target: Convert at most 1.5 x PlainCurl.
//   build/release/bench/bench_qwen_request
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chat_server.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/qwen_asr_audio_to_text.hpp"

namespace {

namespace qwen = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr;

int g_port = 0;

std::string base_url() {
  return "http://127.0.0.1:" + std::to_string(g_port) + "/v1";
}

// 10 minutes of a 440 Hz tone, 16-bit PCM WAV, 16 kHz, one channel (19.2 MB).
const std::vector<std::uint8_t>& wav() {
  static const std::vector<std::uint8_t> bytes = [] {
    const std::uint32_t rate = 16000, frames = 600 * rate, data_size = frames * 2;
    std::vector<std::uint8_t> out(44 + data_size);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
    std::memcpy(out.data(), "RIFF", 4);
    put32(4, 36 + data_size);
    std::memcpy(out.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, rate);
    put32(28, rate * 2);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(out.data() + 36, "data", 4);
    put32(40, data_size);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
      std::memcpy(out.data() + 44 + 2 * i, &s, 2);
    }
    return out;
  }();
  return bytes;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_PlainCurl(benchmark::State& state) {
  const auto& audio = wav();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer NOKEY");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip: the best plain libcurl does
  const std::string url = base_url() + "/chat/completions";
  for (auto _ : state) {
    const std::string head =
        R"({"model":"Qwen/Qwen3-ASR-1.7B","messages":[{"role":"user","content":[{"type":"audio_url","audio_url":{"url":"data:audio/wav;base64,)";
    const std::string tail = R"("}}]}],"temperature":0.01,"max_tokens":1024})";
    std::string body(head.size() + 4 * ((audio.size() + 2) / 3) + 1 + tail.size(), '\0');
    std::memcpy(body.data(), head.data(), head.size());
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data() + head.size()), audio.data(),
                                  static_cast<int>(audio.size()));
    std::memcpy(body.data() + head.size() + n, tail.data(), tail.size());
    body.resize(head.size() + static_cast<std::size_t>(n) + tail.size());
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
    const auto parsed = orva_core::parse_json(reply);
    benchmark::DoNotOptimize(parsed["choices"][0]["message"]["content"].get_ref<const std::string&>().data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void BM_Convert(benchmark::State& state) {
  qwen::ASRBasedQwenAudioToText converter({.base_url = base_url()});
  for (auto _ : state) {
    state.PauseTiming();  // the caller's own buffer, handed over as a caller done with it would
    std::vector<std::uint8_t> audio = wav();
    state.ResumeTiming();
    auto segments = orva_core::syncify(converter.convert(std::move(audio)));
    if (segments.size() != 1) state.SkipWithError("unexpected reply");
  }
}

// The loopback server's answer to every request.
const std::string kReply =
    R"({"id":"c","object":"chat.completion","model":"Qwen/Qwen3-ASR-1.7B","choices":[{"index":0,"message":{"role":"assistant","content":"<|language|>English<|text|>Hello world.<|timestamps|><|0.0|>Hello<|0.5|> <|0.5|>world.<|1.0|>"},"finish_reason":"stop"}]})";

}  // namespace

BENCHMARK(BM_PlainCurl)->Name("plain_curl")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_Convert)->Name("convert")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

int main(int argc, char** argv) {
  const bench_chat::ChildChatServer server(kReply);
  g_port = server.port();
  (void)wav();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
