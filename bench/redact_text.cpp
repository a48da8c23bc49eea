// bench_redact_text: throughput of redact_text over about 1 MiB of mixed log text.
//   bench_redact_text                                   # generated text
//   ORVA_REDACT_BENCH_INPUT=/path/text bench_redact_text --benchmark_filter=BM_RedactTextFile
// bench/redact_text_compare.py runs the file variant beside the same passes in Python's `re`.
// "Interleaved" compares redact_text with what a C++ user would write instead: the same thirteen patterns,
// compiled as redact_text compiles them with PCRE2's JIT, each run once over the text in a plain
// match-and-replace loop with one kept match data, each match replaced by what redact_text writes for it
// (no screening, no second round). The row checks that both outputs are the same, then reports the medians
// of both and redact_vs_pcre2_loop (target: at most 1.0).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orva_core/environment.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/url.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/safe_logger.hpp"

namespace {

using orva_multimodal::utils::redact_text;

// Log lines of the kinds the library writes: secrets, addresses, paths, non-ASCII captions, and now
// and then a stray byte.
std::string generate(std::size_t size) {
  std::mt19937 rng(1234);
  const char* words[] = {"convert", "segment", "caption", "frame", "audio", "video", "model", "request"};
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string out;
  out.reserve(size + 256);
  for (int line = 0; out.size() < size; ++line) {
    std::string tok;
    for (int i = 12 + pick(28); i > 0; --i) tok += alphabet[pick(static_cast<int>(alphabet.size()))];
    const std::string w = words[pick(8)];
    const std::string n = std::to_string(pick(100000));
    std::string text;
    switch (pick(10)) {
      case 0:
        text = "INFO converting " + w + " with Authorization: Bearer " + tok + ", attempt " + n;
        break;
      case 1:
        text = "config {\"api_key\": \"" + tok + "\", \"model\": \"google/gemini-2.5-flash\", \"password\": \"" + tok +
               "\"}";
        break;
      case 2:
        text = "fetching https://user:" + tok + "@media.example.com:8443/bucket/" + w + "/" + n + ".mp4?sig=" + tok +
               "&x=1#t=3";
        break;
      case 3:
        text = "reading /home/builder/" + w + "/input_" + n + ".wav and /tmp/gst_in_" + tok + ".mp4";
        break;
      case 4:
        text = "windows source C:\\Users\\Operator\\Videos\\" + w + "_" + n + ".mov could not be opened";
        break;
      case 5:
        text = "prompt: describe the " + w + " in detail, include " + tok;
        break;
      case 6:
        text = "token=" + tok + "; secret='" + tok + "' refresh_token:" + tok;
        break;
      case 7:
        text = "Keterangan gambar: pemandangan kota \xE2\x80\x94 " + w +
               " \xC3\xA9t\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC " + n;
        break;
      case 8:
        text = "plain progress line for " + w + " number " + n + " with nothing to hide at all";
        break;
      default:
        text = "http://[2001:db8::1]:8080/private/" + w + "?access_key=" + tok + " answered 503";
        break;
    }
    if (line % 40 == 17) text.insert(static_cast<std::size_t>(pick(static_cast<int>(text.size()))), 1, '\xFF');
    out += text;
    out += '\n';
  }
  out.resize(size);
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string redacted = redact_text(text);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}

void BM_RedactText(benchmark::State& state) {
  const std::string text = generate(1 << 20);
  run(state, text);
}
BENCHMARK(BM_RedactText)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain loop: the same patterns, compiled once, run one after the other over the text, each match
// replaced by the same text redact_text writes for it (the groups it keeps, the marker, an address's origin),
// so that both produce the same output. Invalid bytes are made valid first, as redact_text's output is.
class PlainLoop {
 public:
  PlainLoop() : data_(pcre2_match_data_create(8, nullptr), pcre2_match_data_free) {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    for (const char* text : orva_multimodal::utils::detail::redaction_pattern_texts()) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, context);
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      codes_.emplace_back(code, pcre2_code_free);
    }
    pcre2_compile_context_free(context);
  }

  std::string run(const std::string& input) {
    std::string text = orva_core::utf8::is_valid(input) ? input : orva_core::utf8::valid_copy(input);
    std::string out;
    for (std::size_t rule = 0; rule < codes_.size(); ++rule) {
      out.clear();
      std::size_t copied = 0;
      bool matched = false;
      for (std::size_t start = 0; start <= text.size();) {
        const int rc = pcre2_jit_match(codes_[rule].get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                       start, 0, data_.get(), nullptr);
        if (rc < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
        out.append(text, copied, ov[0] - copied);
        replace(rule, std::string_view(text), out);
        matched = true;
        copied = ov[1];
        start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
      }
      if (!matched) continue;
      out.append(text, std::min(copied, text.size()));
      text.swap(out);
    }
    return text;
  }

 private:
  // Group `n` of the last match (empty when it took no part).
  std::string_view group(std::string_view s, int n) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
    return ov[2 * n] == PCRE2_UNSET ? std::string_view{} : s.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
  }

  // What the last match holds before group `n`.
  std::string_view before_group(std::string_view s, int n) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
    return s.substr(ov[0], ov[2 * n] - ov[0]);
  }

  // What redact_text writes for a match of each pattern, in pattern order.
  void replace(std::size_t rule, std::string_view s, std::string& out) const {
    constexpr std::string_view marker = "[REDACTED]";
    switch (rule) {
      case 0:
        out.append("-----BEGIN ").append(group(s, 1)).append("PRIVATE KEY-----").append(marker).append(group(s, 2));
        return;
      case 1:
        if (group(s, 1).empty()) {
          out.append("Bearer ").append(marker);
        } else {
          out.append(group(s, 1)).append(group(s, 2)).append(" ").append(marker);
        }
        return;
      case 2:
        out.append(before_group(s, 4)).append(group(s, 4)).append(marker).append(group(s, 4));
        return;
      case 3:
        out.append(before_group(s, 4)).append(marker);
        return;
      case 4:
        out.append(group(s, 1)).append(group(s, 2)).append(marker);
        return;
      case 5: {
        const std::string_view url = group(s, 0);
        const auto origin = orva_core::url_origin(url, "/?#\\").value_or(orva_core::UrlOrigin{url, {}});
        out.append(origin.scheme).append("://").append(origin.authority).append("/").append(marker);
        return;
      }
      case 6:
        out.append(group(s, 1)).append(marker).append("@");
        return;
      case 7:
        out.append(group(s, 1)).append(marker);
        return;
      case 12:
        out.append(group(s, 1)).append("[PATH]");
        return;
      case 10:
      case 11:
        out.append("[PATH]");
        return;
      default:
        out.append(marker);
    }
  }

  std::vector<std::unique_ptr<pcre2_code, void (*)(pcre2_code*)>> codes_;
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data_;
};

// redact_text and the plain loop in turn, the order swapped every round, on the generated text.
void BM_Interleaved(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string text = generate(1 << 20);
  PlainLoop loop;
  // The peer is only a peer while it writes what redact_text writes.
  if (loop.run(text) != redact_text(text)) {
    state.SkipWithError("the plain loop's output differs from redact_text's");
    return;
  }
  std::vector<double> ours;
  std::vector<double> theirs;
  std::size_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const auto start = Clock::now();
      if ((round + k) % 2 == 0) {
        benchmark::DoNotOptimize(redact_text(text));
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      } else {
        benchmark::DoNotOptimize(loop.run(text));
        theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
    }
    ++round;
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["redact_ms"] = median(ours) * 1e3;
  state.counters["pcre2_loop_ms"] = median(theirs) * 1e3;
  state.counters["redact_vs_pcre2_loop"] = median(ours) / median(theirs);
}
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The text of the file named by ORVA_REDACT_BENCH_INPUT, so another program can time the same input.
void BM_RedactTextFile(benchmark::State& state) {
  const std::optional<std::string> path = orva_core::env_value("ORVA_REDACT_BENCH_INPUT");
  if (!path) {
    state.SkipWithError("ORVA_REDACT_BENCH_INPUT is not set");
    return;
  }
  std::ifstream in(*path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    state.SkipWithError("cannot read ORVA_REDACT_BENCH_INPUT");
    return;
  }
  run(state, text);
}
BENCHMARK(BM_RedactTextFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// One typical log line: the per-call cost that every redacted log message pays.
void BM_RedactLogLine(benchmark::State& state) {
  const std::string line =
      "Building converter for model 'google/gemini-2.5-flash' from https://user:pw@api.example.com/v1?key=abc "
      "with /home/app/config.yaml";
  run(state, line);
}
BENCHMARK(BM_RedactLogLine);

// A builder's info line with a mapping argument, as a host at the info level pays it: the whole call
// through the redacting logger, and its steps (masking, formatting, text redaction).
const orva_core::Json& builder_options() {
  static const orva_core::Json options{{"api_key", "sk-bench"}, {"model", "whisper-1"}, {"language", "id"}};
  return options;
}
constexpr const char* kOptionsLine = "Building converter with kwargs '%s'";

void BM_SafeLoggerMappingLine(benchmark::State& state) {
  orva_core::LoggerManager::set_console_enabled(false);
  const auto log = orva_multimodal::utils::get_safe_logger("bench.safe_logger");
  log->set_level(orva_core::LogLevel::info);
  for (auto _ : state) log->info(kOptionsLine, builder_options());
}
BENCHMARK(BM_SafeLoggerMappingLine);

void BM_MaskMapping(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(orva_multimodal::utils::redact_sensitive_data(builder_options()));
  }
}
BENCHMARK(BM_MaskMapping);

void BM_FormatMappingLine(benchmark::State& state) {
  const std::vector<orva_core::Json> args{orva_multimodal::utils::redact_sensitive_data(builder_options())};
  for (auto _ : state) benchmark::DoNotOptimize(orva_core::percent_format(kOptionsLine, args));
}
BENCHMARK(BM_FormatMappingLine);

void BM_RedactMappingLine(benchmark::State& state) {
  const std::vector<orva_core::Json> args{orva_multimodal::utils::redact_sensitive_data(builder_options())};
  run(state, orva_core::percent_format(kOptionsLine, args));
}
BENCHMARK(BM_RedactMappingLine);

}  // namespace

BENCHMARK_MAIN();
