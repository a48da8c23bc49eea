// orva_core/file_read.hpp: a regular file read whole, and a kernel copy of it while it stays unchanged.
//   orva_core::FileRead read = orva_core::read_open_file(fd, "/media/clip.mp4");
//   read.bytes;                                       // every byte, in one sized read
//   if (read.identity) orva_core::copy_unchanged_file(*read.identity, target_fd);   // no pass through user space
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva_core {

// What a file was when it was read: enough to tell later whether it still holds the same bytes. Only a
// file that did not change while it was read, and was last changed a while before, gets one.
struct FileIdentity {
  std::string path;  // absolute
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;  // st_mtim
  std::int64_t changed_ns = 0;   // st_ctim: moves with every write, truncation, rename or attribute change
  bool operator==(const FileIdentity&) const = default;
};

struct FileRead {
  std::vector<std::uint8_t> bytes;
  std::optional<FileIdentity> identity;
};

// Reads the regular file open as `fd` whole: a buffer of the file's size (huge pages where they pay) filled
// by reads, and whatever the file grew by meanwhile; `headroom` more bytes stay free as capacity, for a
// caller that appends to what it read. `path` names it for its identity (made absolute here).
// Throws std::system_error when a read fails. The identity is left out when the file changed during the
// read or in the moment before it, when a later change might not move its timestamps.
FileRead read_open_file(int fd, const std::string& path, std::size_t headroom = 0);

// Copies the file `identity` describes into `target_fd` (at its start, which must be empty) inside the
// kernel, when it is still that file with the same size and timestamps, before and after the copy. False
// when it is not, or the kernel cannot copy between the two files (another file system on an older kernel,
// a file system without the call); the target may then hold part of the file, and the caller writes its
// bytes itself. Never throws.
bool copy_unchanged_file(const FileIdentity& identity, int target_fd) noexcept;

}  // namespace orva_core
