// orva_core/handles/fd.hpp: the owner of a POSIX file descriptor.
//   orva_core::FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open the file");
//   ::read(fd.get(), buffer, size);
// Closes the descriptor once, on every path; a negative descriptor is none. Move-only.
#pragma once

#include <unistd.h>

#include <utility>

namespace orva_core {

class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (a failure of close cannot be acted on here) and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) static_cast<void>(::close(fd_));
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace orva_core
