#include "orva_core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "orva_core/exceptions.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/large_buffer.hpp"
#include "orva_core/text_format.hpp"

namespace orva_core {

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileIdentity identity_of(const struct stat& st, std::string path) {
  return {std::move(path),
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim)};
}

// A file whose last change is this close to the read may change again within the same timestamp tick
// (file systems stamp with a coarse clock); its identity could then miss that change.
constexpr std::int64_t kSettledNs = 100'000'000;

std::size_t read_some(int fd, std::uint8_t* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd, into, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read the file");
  }
}

}  // namespace

FileRead read_open_file(int fd, const std::string& path, std::size_t headroom, std::size_t limit) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) throw std::system_error(errno, std::generic_category(), "cannot examine the file");
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  FileRead read;
  const auto size = std::min(static_cast<std::size_t>(before.st_size), limit + 1);
  read.bytes = large_vector<std::uint8_t>(size + headroom);
  read.bytes.resize(size);  // the headroom stays as capacity
  std::size_t filled = 0;
  while (filled < read.bytes.size()) {
    const std::size_t n = read_some(fd, read.bytes.data() + filled, read.bytes.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  // A file that grew since fstat: probe with a small buffer so the common case never reallocates.
  std::uint8_t probe[64 * 1024];
  for (std::size_t n; filled == read.bytes.size() && filled <= limit &&
                      (n = read_some(fd, probe, std::min(sizeof probe, limit + 1 - filled))) > 0;) {
    read.bytes.insert(read.bytes.end(), probe, probe + n);
    filled = read.bytes.size();
  }
  read.bytes.resize(filled);

  struct stat after {};
  if (!S_ISREG(before.st_mode) || ::fstat(fd, &after) != 0) return read;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec || absolute.empty()) return read;
  FileIdentity identity = identity_of(before, absolute.string());
  if (identity != identity_of(after, identity.path) || identity.size != static_cast<std::int64_t>(filled)) return read;
  if (identity.changed_ns > nanoseconds(started) - kSettledNs) return read;
  read.identity = std::move(identity);
  return read;
}

bool copy_unchanged_file(const FileIdentity& identity, int target_fd) noexcept {
  try {
    const FileDescriptor source(::open(identity.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source) return false;
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) || identity_of(st, identity.path) != identity) {
      return false;
    }
    loff_t from = 0;
    while (from < identity.size) {
      const ssize_t n =
          ::copy_file_range(source.get(), &from, target_fd, nullptr, static_cast<std::size_t>(identity.size - from), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file ended early
    }
    // Changed while it was copied: the copy may mix old and new bytes.
    return ::fstat(source.get(), &st) == 0 && identity_of(st, identity.path) == identity;
  } catch (...) {
    return false;
  }
}

namespace {

KeyFileProblem problem(std::errc code, std::string text) {
  return {std::make_error_code(code), std::move(text)};
}

// What a path that is no regular file is instead.
std::optional<KeyFileProblem> not_regular(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return problem(std::errc::is_a_directory, "is a directory, not a regular file");
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "something other";
  return problem(std::errc::invalid_argument, std::string("is ") + kind + ", not a regular file");
}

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

std::string KeyFileProblem::sentence(std::string_view what) const {
  std::string out = "The ";
  out.append(what).append(" ").append(text).append(".");
  return out;
}

void KeyFileProblem::raise(std::string_view what) const {
  if (code == std::errc::no_such_file_or_directory) throw FileNotFoundError(sentence(what));
  if (code == std::errc::permission_denied) throw PermissionError(sentence(what));
  throw OSError(code, sentence(what));
}

KeyFileRead read_key_file(const std::filesystem::path& path, std::size_t max_bytes) {
  KeyFileRead read;
  const std::string& name = path.native();
  if (name.empty()) {
    read.problem = problem(std::errc::no_such_file_or_directory, "does not exist");
    return read;
  }
  const FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    read.problem = open_failure(errno, path);
    return read;
  }
  struct stat st {};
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
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    read.problem = too_large();
    return read;
  }
  FileRead bytes;
  try {
    bytes = read_open_file(file.get(), name, 0, max_bytes);
  } catch (const std::system_error&) {
    read.problem = problem(std::errc::io_error, "cannot be read");
    return read;
  }
  if (bytes.bytes.size() > max_bytes) {
    read.problem = too_large();  // it grew while it was read
    return read;
  }
  read.text.assign(reinterpret_cast<const char*>(bytes.bytes.data()), bytes.bytes.size());
  return read;
}

}  // namespace orva_core
