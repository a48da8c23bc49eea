// bench/process_memory.hpp: this process's resident memory as the benchmarks read it.
//   bench_memory::reset_peak();  run();  long peak = bench_memory::status_kib("VmHWM:");
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace bench_memory {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

// Starts a new peak: VmHWM falls back to the resident size now.
inline void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace bench_memory
