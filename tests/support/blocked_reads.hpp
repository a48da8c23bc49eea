// tests/support/blocked_reads.hpp: a job run in a child whose reads of a folder's files stop answering, as a stalled
// network mount does, or come short and interrupted (the preloaded library of tests/media_toolkit/blocked_read_shim.c,
// whose path the test program gets as ORVA_BLOCKED_READ_SHIM).
//   orva_test::in_child_with_blocked_reads(folder, {.calls = "pread"}, [&] { expect the call to end typed; },
//                                          [&] { check what is left once the reads answer again; });
//   orva_test::in_child_with_short_reads(folder, [&] { expect what the reads give whole; });
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/child_check.hpp"

namespace orva_test {

// The reads that block: of which call ("read", "pread" or "stat", which ignores the bytes), from which byte of the
// file and before which one.
struct Blocked {
  const char* calls = "read";
  std::size_t from = 0;
  std::optional<std::size_t> to;
};

// Runs `body` in a child whose reads of files under `folder` that `blocked` names block while a hold file exists,
// then lets the reads answer and runs `after_release`; the child ends when it has not returned in two minutes. Once
// a read is held, the file held_marker(folder) exists (look with ::access: a stat() of the folder may be held).
inline std::filesystem::path held_marker(const std::filesystem::path& folder) {
  return folder / "hold.reached";
}

template <class Body, class AfterRelease>
void in_child_with_blocked_reads(const std::filesystem::path& folder, const Blocked& blocked, const Body& body,
                                 const AfterRelease& after_release) {
  const char* inherited = std::getenv("LD_PRELOAD");
  const std::string saved = inherited == nullptr ? std::string() : inherited;
  ::setenv("LD_PRELOAD", ORVA_BLOCKED_READ_SHIM, 1);
  expect_clean_exit_in_child(
      [&] {
        // The shim's settings are read at each read: they name the child's own folder.
        const std::filesystem::path hold = folder / "hold";
        std::ofstream(hold) << "held";
        ::setenv("ORVA_BLOCKED_READ_DIR", folder.c_str(), 1);
        ::setenv("ORVA_BLOCKED_READ_CALLS", blocked.calls, 1);
        ::setenv("ORVA_BLOCKED_READ_FROM", std::to_string(blocked.from).c_str(), 1);
        ::setenv("ORVA_BLOCKED_READ_TO", blocked.to ? std::to_string(*blocked.to).c_str() : "", 1);
        ::setenv("ORVA_BLOCKED_READ_HOLD", hold.c_str(), 1);
        ::alarm(120);  // a job that never returns ends the child with SIGALRM
        body();
        std::filesystem::remove(hold);
        std::filesystem::remove(held_marker(folder));
        after_release();
      },
      120);
  if (inherited == nullptr) {
    ::unsetenv("LD_PRELOAD");
  } else {
    ::setenv("LD_PRELOAD", saved.c_str(), 1);
  }
}

// Runs `body` in a child whose pread() calls of files under `folder` come short and interrupted, as a network file
// system's may: every other one fails with EINTR, the others read at most 1000 bytes (the shim's "pread-short").
template <class Body>
void in_child_with_short_reads(const std::filesystem::path& folder, const Body& body) {
  const char* inherited = std::getenv("LD_PRELOAD");
  const std::string saved = inherited == nullptr ? std::string() : inherited;
  ::setenv("LD_PRELOAD", ORVA_BLOCKED_READ_SHIM, 1);
  expect_clean_exit_in_child(
      [&] {
        ::setenv("ORVA_BLOCKED_READ_DIR", folder.c_str(), 1);
        ::setenv("ORVA_BLOCKED_READ_CALLS", "pread-short", 1);
        ::unsetenv("ORVA_BLOCKED_READ_HOLD");
        body();
      },
      120);
  if (inherited == nullptr) {
    ::unsetenv("LD_PRELOAD");
  } else {
    ::setenv("LD_PRELOAD", saved.c_str(), 1);
  }
}

}  // namespace orva_test
