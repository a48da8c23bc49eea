#include "orva_core/file_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orva_core/large_buffer.hpp"

namespace orva_core {

namespace {

std::size_t read_some(int fd, std::uint8_t* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd, into, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read the file");
  }
}

}  // namespace

std::vector<std::uint8_t> read_open_file(int fd, std::size_t headroom) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) throw std::system_error(errno, std::generic_category(), "cannot examine the file");
  const auto size = static_cast<std::size_t>(before.st_size);
  std::vector<std::uint8_t> bytes = large_vector<std::uint8_t>(size + headroom);
  bytes.resize(size);  // the headroom stays as capacity
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t n = read_some(fd, bytes.data() + filled, bytes.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  // A file that grew since fstat: probe with a small buffer so the common case never reallocates.
  std::uint8_t probe[64 * 1024];
  for (std::size_t n; filled == bytes.size() && (n = read_some(fd, probe, sizeof probe)) > 0;) {
    bytes.insert(bytes.end(), probe, probe + n);
    filled = bytes.size();
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace orva_core
