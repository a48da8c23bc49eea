// tests/support/child_check.hpp: a check run in a child process under a budget of CPU time, for work that
// must stay linear or bounded on large or hostile input (the kernel stops a child that runs past it).
//   orva_test::expect_clean_exit_in_child([&] {
//     orva_test::check_in_child(read(text).size() == 200000, 1, "the keys were not read");
//   });
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orva_test {

// Runs `body` in a child process (a death test, re-executed), which must end with status 0: a failed
// check_in_child ends it with its own status and says why on its standard error. The kernel stops the child
// after `cpu_seconds` of CPU time. The tests unwind the stack at every allocation (for leak reports), the slow
// way through frames without frame pointers (libyaml's, libxml2's): the child unwinds the fast way, so the
// budget measures the work, not the unwinding.
template <class Body>
void expect_clean_exit_in_child(const Body& body, rlim_t cpu_seconds = 30) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&] {
    const rlimit cpu{cpu_seconds, cpu_seconds};
    ::setrlimit(RLIMIT_CPU, &cpu);
    body();
    std::_Exit(0);
  };
  const char* const inherited = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = inherited == nullptr ? std::string() : inherited;
  ::setenv("ASAN_OPTIONS", (asan_options + ":fast_unwind_on_malloc=1").c_str(), 1);
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
}

// In a child of expect_clean_exit_in_child: ends it with `code` when `holds` is false, saying what failed.
inline void check_in_child(bool holds, int code, const std::string& what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(code);
}

}  // namespace orva_test
