// Peak memory of captions read from model answers within the 8 MiB reply bound: the densest plain YAML
// documents (one node for every two bytes, empty mappings, many short keys), one long text, answers that
// repeat an anchor (the hostile ones and the largest the reader accepts), and the densest JSON answers of
// the free-text formatter. Each answer is read in a process of its own, through its formatter (the reader,
// the data built from it and the caption record), and once more through the reader alone
// (`convert_into_structured_caption`, `repair_json_loads`).
//   build/release/bench/bench_structured_caption_memory            # every answer
//   build/release/bench/bench_structured_caption_memory --one NAME record|reader
// For each: its size, the outcome (read, or the error class and its message), the wall time, the process's
// peak resident size and its growth while the answer was read (target: the peak below 500 MB).
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/free_text_caption_output_formatter.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/structured_caption_output_formatter.hpp"
#include "orva_multimodal/utils/image_utils.hpp"
#include "orva_multimodal/utils/json_repair.hpp"
#include "process_memory.hpp"

namespace {

using orva_core::Json;
constexpr std::size_t kReplyBound = std::size_t{8} << 20;

// `head`, then `item` and `separator` repeated while the text stays within the reply bound, then `tail`.
std::string repeated(std::string head, std::string_view item, std::string_view separator, std::string_view tail) {
  std::string out = std::move(head);
  out.reserve(kReplyBound);
  const std::size_t room = kReplyBound - tail.size();
  for (bool first = true; out.size() + separator.size() + item.size() <= room; first = false) {
    if (!first) out += separator;
    out += item;
  }
  return out + std::string(tail);
}

// Distinct keys of one to four letters, shortest first, as one flow mapping of empty values.
std::string distinct_keys() {
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static const std::set<std::string, std::less<>> kResolved = {"no",   "No",   "NO",   "on",   "On",   "ON",
                                                               "yes",  "Yes",  "YES",  "off",  "Off",  "OFF",
                                                               "true", "True", "TRUE", "null", "Null", "NULL"};
  std::string out = "{";
  for (std::size_t length = 1; length <= 4; ++length) {
    std::vector<std::size_t> digit(length, 0);
    for (;;) {
      if (out.size() + length + 2 > kReplyBound) return out + "}";
      std::string key;
      for (std::size_t d : digit) key += kLetters[d];
      // Keys a YAML reader takes for a boolean or a null (the caption record refuses them) are left out.
      if (!kResolved.contains(key)) {
        if (out.size() > 1) out += ',';
        out += key;
      }
      std::size_t at = length;
      while (at > 0 && ++digit[at - 1] == kLetters.size()) digit[--at] = 0;
      if (at == 0) break;
    }
  }
  return out + "}";
}

std::string alias_bomb(std::size_t scalar_bytes, std::size_t aliases) {
  std::string text = "a: &x " + std::string(scalar_bytes, 'x') + "\nb: [";
  for (std::size_t i = 0; i < aliases; ++i) text += "*x,";
  text.back() = ']';
  return text;
}

// A list of `items` one-letter texts, anchored, then repeated by `aliases` aliases.
std::string repeated_list(std::size_t items, std::size_t aliases) {
  std::string text = "a: &x [";
  for (std::size_t i = 0; i < items; ++i) text += "a,";
  text.back() = ']';
  text += "\nb: [";
  for (std::size_t i = 0; i < aliases; ++i) text += "*x,";
  text.back() = ']';
  return text;
}

struct Answer {
  const char* name;
  std::function<std::string()> make;
  bool json = false;  // read by the free-text formatter
};

const std::vector<Answer>& answers() {
  static const std::vector<Answer> all = {
      {"plain: a list of one-letter texts", [] { return repeated("x: [", "a", ",", "]"); }},
      {"plain: a block list of one-letter texts", [] { return repeated("x:\n", "- a", "\n", "\n"); }},
      {"plain: a list of empty mappings", [] { return repeated("x: [", "{}", ",", "]"); }},
      {"plain: a list of empty lists", [] { return repeated("x: [", "[]", ",", "]"); }},
      {"plain: a list of one-item lists", [] { return repeated("x: [", "[a]", ",", "]"); }},
      {"plain: a list of one-member mappings", [] { return repeated("x: [", "{a: a}", ",", "]"); }},
      {"plain: a list of 16-letter texts", [] { return repeated("x: [", "aaaaaaaaaaaaaaaa", ",", "]"); }},
      {"plain: a list of numbers", [] { return repeated("x: [", "1", ",", "]"); }},
      {"plain: a mapping of distinct short keys", distinct_keys},
      {"plain: a mapping of one key repeated", [] { return repeated("{", "a", ",", "}"); }},
      {"plain: one long text", [] { return "x: " + std::string(kReplyBound - 8, 'a'); }},
      {"aliases: a 2 MiB text 28 times (within the bound)", [] { return alias_bomb(2 << 20, 28); }},
      {"aliases: a 16-letter text 700,000 times (within)", [] { return alias_bomb(16, 700000); }},
      {"aliases: 1,000,000 texts then an alias", [] { return repeated_list(1000000, 1); }},
      {"aliases: a 32 KiB text 8,000 times", [] { return alias_bomb(32 << 10, 8000); }},
      {"aliases: a 128 KiB text 20,000 times", [] { return alias_bomb(128 << 10, 20000); }},
      {"aliases: a 128 KiB text 40,000 times", [] { return alias_bomb(128 << 10, 40000); }},
      {"aliases: a billion laughs",
       [] {
         std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
         for (char c = 'b'; c <= 'j'; ++c) {
           std::string list;
           for (int i = 0; i < 10; ++i) list += std::string(list.empty() ? "" : ", ") + "*" + char(c - 1);
           text += std::string(1, c) + ": &" + c + " [" + list + "]\n";
         }
         return text;
       }},
      {"json: a list of one-letter texts", [] { return repeated(R"({"captions": [)", "a", ",", "]}"); }, true},
      {"json: a list of distinct short texts",
       [] {
         std::string keys = distinct_keys();
         keys.front() = '[';
         keys.back() = ']';
         return R"({"captions": )" + keys.substr(0, kReplyBound - 20) + "]}";
       },
       true},
  };
  return all;
}

// Reads one answer in this process and prints "outcome|seconds|peak MiB|growth MiB".
int read_one(const std::string& name, const std::string& mode) {
  orva_core::LoggerManager::set_console_enabled(false);
  for (const auto& answer : answers()) {
    if (name != answer.name) continue;
    const std::string text = answer.make();
    bench_memory::reset_peak();
    const long before = bench_memory::status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    try {
      using namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter;
      if (mode == "reader" && answer.json) {
        outcome = orva_multimodal::utils::repair_json_loads(text).empty() ? "nothing read" : "read";
      } else if (mode == "reader") {
        const Json caption = orva_multimodal::utils::convert_into_structured_caption(text);
        outcome = caption.empty() ? "refused (logged, {} returned)" : "read";
      } else if (answer.json) {
        const auto result = FreeTextCaptionOutputFormatter().format(text, {});
        outcome = "read";
      } else {
        const auto result = StructuredCaptionOutputFormatter().format(text, {});
        outcome = "read";
      }
    } catch (const std::exception& e) {
      outcome = orva_core::type_name(e) + ": " + std::string(e.what()).substr(0, 80);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = bench_memory::status_kib("VmHWM:");
    std::printf("%zu|%s|%.2f|%.1f|%.1f\n", text.size(), outcome.c_str(), seconds, peak / 1024.0,
                (peak - before) / 1024.0);
    return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--one") == 0) return read_one(argv[2], argv[3]);
  std::printf("%-58s %-7s %10s %8s %9s %10s  %s\n", "answer", "path", "bytes", "seconds", "peak MiB", "growth MiB",
              "outcome");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& answer : answers()) {
    for (const char* mode : {"record", "reader"}) {
      const std::string command = "'" + self + "' --one '" + std::string(answer.name) + "' " + mode;
      FILE* child = ::popen(command.c_str(), "r");
      char line[512] = {};
      const bool got = child != nullptr && std::fgets(line, sizeof line, child) != nullptr;
      const int status = child == nullptr ? -1 : ::pclose(child);
      std::size_t bytes = 0;
      char outcome[256] = {};
      double seconds = 0;
      double peak = 0;
      double growth = 0;
      if (!got || status != 0 ||
          std::sscanf(line, "%zu|%255[^|]|%lf|%lf|%lf", &bytes, outcome, &seconds, &peak, &growth) != 5) {
        std::printf("%-58s %-7s the reading process failed (status %d)\n", answer.name, mode, status);
        continue;
      }
      std::printf("%-58s %-7s %10zu %8.2f %9.1f %10.1f  %s\n", answer.name, mode, bytes, seconds, peak, growth,
                  outcome);
      std::fflush(stdout);
    }
  }
  return 0;
}
