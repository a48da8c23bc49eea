// orva_core/handles/mmap.hpp: the owner of a read-only mapping of a file.
//   auto mapped = orva_core::MappedFile::map(fd.get(), size);   // std::system_error when mmap fails
//   std::span<const std::uint8_t> bytes = mapped.bytes();
// The pages are the file's: they take resident memory only while they are read, and the kernel may drop
// them again (they are read back from the file). Unmapped once, on every path; an empty file maps nothing.
// Move-only.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

namespace orva_core {

class MappedFile {
 public:
  MappedFile() noexcept = default;
  // Maps the first `size` bytes of the file open as `fd` read-only; the descriptor may be closed afterwards.
  static MappedFile map(int fd, std::size_t size) {
    MappedFile out;
    if (size == 0) return out;
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    out.data_ = static_cast<const std::uint8_t*>(at);
    out.size_ = size;
    return out;
  }
  ~MappedFile() { reset(); }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  void reset() noexcept {
    if (data_ != nullptr) static_cast<void>(::munmap(const_cast<std::uint8_t*>(data_), size_));
    data_ = nullptr;
    size_ = 0;
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orva_core
