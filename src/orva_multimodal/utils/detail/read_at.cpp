/*
 * Loops over pread, which leaves the descriptor's own file position alone, so reads at different
 * offsets can share one descriptor.
 */
#include "read_at.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace orva_multimodal::utils::detail {

std::size_t read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into) noexcept {
  constexpr auto kLastOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  int interrupted = 0;
  while (done < into.size()) {
    // Subtracting avoids the wrap that offset + done could have near 2^64; past this test the sum
    // fits off_t.
    if (offset > kLastOffset - done) break;
    const ssize_t got = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    // The 64th interruption in a row fails this test and, with got at -1, ends the loop below.
    if (got < 0 && errno == EINTR && ++interrupted < kMaxInterruptedReads) continue;
    if (got <= 0) break;  // the file's end, or a read that failed
    done += static_cast<std::size_t>(got);
    interrupted = 0;
  }
  return done;
}

ReadAt reader_of(int fd) {
  // Captures just the descriptor number, so destroying the callable closes nothing.
  return [fd](std::uint64_t offset, std::span<std::uint8_t> into) { return read_at(fd, offset, into); };
}

}  // namespace orva_multimodal::utils::detail
