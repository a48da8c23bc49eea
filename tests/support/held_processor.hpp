// tests/support/held_processor.hpp: a test's process held to one core, as a container given one core is.
//   const orva_test::HeldToOneProcessor held;   // every thread now, and those they start, on one core
#pragma once

#include <sched.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace orva_test {

// Holds every thread of this process, and the threads they start, to one processor while it lives, as a
// container given one core does: the decoding plan then gives every decoder one thread.
class HeldToOneProcessor {
 public:
  HeldToOneProcessor() {
    CPU_ZERO(&original_);
    if (::sched_getaffinity(0, sizeof original_, &original_) != 0) throw std::runtime_error("no processor mask");
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    hold_every_thread(one);
  }
  ~HeldToOneProcessor() { hold_every_thread(original_); }
  HeldToOneProcessor(const HeldToOneProcessor&) = delete;
  HeldToOneProcessor& operator=(const HeldToOneProcessor&) = delete;

 private:
  static void hold_every_thread(const cpu_set_t& set) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)::sched_setaffinity(static_cast<pid_t>(std::stoi(task.path().filename().string())), sizeof set, &set);
    }
  }
  cpu_set_t original_;
};

}  // namespace orva_test
