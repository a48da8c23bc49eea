/*
 * Reads whole files through open descriptors under a byte limit, and describes why a key file
 * cannot be used. read_key_file opens the path, examines the descriptor and reads it with
 * read_open_file; failures of these steps come back as a KeyFileProblem. The caller can word that
 * problem with sentence() or throw it with raise(). write_whole is the writing side and reports an
 * errno value instead of throwing.
 */
#include "orva_core/file_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "orva_core/exceptions.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/large_buffer.hpp"
#include "orva_core/text_format.hpp"

namespace orva_core {

namespace {

// Returns 0 at the end of the file, so callers must pass a `room` above zero to tell that from a
// full buffer. A read interrupted by a signal is repeated.
std::size_t read_some(int fd, std::uint8_t* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd, into, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read the file");
  }
}

}  // namespace

// Reads from the descriptor's current position. With a limit of 10, a file of 25 bytes gives 11
// bytes: more than the limit means the file is too large, and the rest stays unread.
std::vector<std::uint8_t> read_open_file(int fd, std::size_t headroom, std::size_t limit) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) throw std::system_error(errno, std::generic_category(), "cannot examine the file");
  // What is read at most: one byte past the limit, so a caller tells a file past it (a limit of SIZE_MAX
  // already takes any file whole).
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  // The size is only a first guess: a file that shrinks ends the first loop early, and one that
  // grows, or reports size 0 as many /proc files do, is picked up by the probe loop.
  const auto size = std::min(static_cast<std::size_t>(before.st_size), most);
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
  // Entered only when the buffer was filled; a shorter result means the end was already seen.
  // Asking for no more than `most - filled` keeps the total within `most`.
  for (std::size_t n; filled == bytes.size() && filled < most &&
                      (n = read_some(fd, probe, std::min(sizeof probe, most - filled))) > 0;) {
    bytes.insert(bytes.end(), probe, probe + n);
    filled = bytes.size();
  }
  // Drops the zeroed tail left when the file turned out shorter than fstat said.
  bytes.resize(filled);
  return bytes;
}

std::optional<std::string_view> non_regular_kind(mode_t mode) noexcept {
  if (S_ISREG(mode)) return std::nullopt;
  return S_ISDIR(mode)    ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISSOCK(mode) ? "a socket"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
                          : "something other";
}

namespace {

KeyFileProblem problem(std::errc code, std::string text) {
  return {std::make_error_code(code), std::move(text)};
}

// What a path that is no regular file is instead.
std::optional<KeyFileProblem> not_regular(mode_t mode) {
  const auto kind = non_regular_kind(mode);
  if (!kind) return std::nullopt;
  return problem(S_ISDIR(mode) ? std::errc::is_a_directory : std::errc::invalid_argument,
                 "is " + std::string(*kind) + ", not a regular file");
}

// `error` is the errno of the failed open, taken by value because the stat below may overwrite
// errno.
KeyFileProblem open_failure(int error, const std::filesystem::path& path) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return problem(std::errc::no_such_file_or_directory, "does not exist");
    case EACCES:
    case EPERM:
      return problem(std::errc::permission_denied, "may not be read");
    default:
      break;
  }
  // A socket cannot be opened at all (ENXIO): say what it is.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (auto other = not_regular(st.st_mode)) return *other;
  }
  return problem(std::errc::io_error, "cannot be opened");
}

}  // namespace

// For "key file" and the text "does not exist" this gives "The key file does not exist."
std::string KeyFileProblem::sentence(std::string_view what) const {
  std::string out = "The ";
  out.append(what).append(" ").append(text).append(".");
  return out;
}

// Two codes have exception classes of their own; the others travel inside a plain OSError.
void KeyFileProblem::raise(std::string_view what) const {
  if (code == std::errc::no_such_file_or_directory) throw FileNotFoundError(sentence(what));
  if (code == std::errc::permission_denied) throw PermissionError(sentence(what));
  throw OSError(code, sentence(what));
}

// `text` is filled only at the very end, once no problem was found. An empty file is no problem
// and gives empty text.
KeyFileRead read_key_file(const std::filesystem::path& path, std::size_t max_bytes) {
  KeyFileRead read;
  const std::string& name = path.native();
  if (name.empty()) {
    read.problem = problem(std::errc::no_such_file_or_directory, "does not exist");
    return read;
  }
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its kind could be
  // checked. O_NOCTTY keeps a terminal from becoming the controlling one.
  const FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    read.problem = open_failure(errno, path);
    return read;
  }
  struct stat st {};
  // Examines the open descriptor and not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) {
    read.problem = problem(std::errc::io_error, "cannot be read");
    return read;
  }
  if (auto other = not_regular(st.st_mode)) {
    read.problem = std::move(other);
    return read;
  }
  const auto too_large = [&] {
    return problem(std::errc::file_too_large, "is larger than " + describe_bound(max_bytes));
  };
  // Refuses a large file before reading it; a size of exactly max_bytes is accepted.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    read.problem = too_large();
    return read;
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = read_open_file(file.get(), 0, max_bytes);
  } catch (const std::system_error&) {
    read.problem = problem(std::errc::io_error, "cannot be read");
    return read;
  }
  if (bytes.size() > max_bytes) {
    read.problem = too_large();  // it grew while it was read
    return read;
  }
  read.text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return read;
}

// Returns 0 once the whole span is written, otherwise an errno value; bytes written before a
// failure stay in the file.
int write_whole(int fd, std::span<const std::uint8_t> bytes) noexcept {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would repeat this loop forever, so it ends as EIO.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace orva_core
