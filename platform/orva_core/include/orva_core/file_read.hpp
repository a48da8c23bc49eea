// orva_core/file_read.hpp: a regular file read whole, a kernel copy of it while it stays unchanged, and
// the bounded read of a key or credential file.
//   orva_core::FileRead read = orva_core::read_open_file(fd, "/media/clip.mp4");
//   read.bytes;                                       // every byte, in one sized read
//   if (read.identity) orva_core::copy_unchanged_file(*read.identity, target_fd);   // no pass through user space
//   auto key = orva_core::read_key_file(path);        // a regular file of at most 64 KiB, or why not
//   if (key.problem) key.problem->raise("service-account key file");
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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
// by reads, and whatever the file grew by meanwhile, up to `limit` + 1 bytes (a caller with a bound tells a
// file past it by the size it got); `headroom` more bytes stay free as capacity, for a caller that
// appends to what it read. `path` names it for its identity (made absolute here).
// Throws std::system_error when a read fails. The identity is left out when the file changed during the
// read or in the moment before it, when a later change might not move its timestamps.
FileRead read_open_file(int fd, const std::string& path, std::size_t headroom = 0,
                        std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

// The bound of a key, credential or token file: a service-account key is about 2.4 KB, a web identity
// token a few.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = std::size_t{64} << 10;

// Why a key or credential file cannot be taken: an error code (no_such_file_or_directory,
// permission_denied, is_a_directory, invalid_argument for a FIFO, socket or device, file_too_large,
// io_error) and the rest of a sentence about the file that names no path ("does not exist", "is a FIFO,
// not a regular file", "is larger than 64 KiB").
struct KeyFileProblem {
  std::error_code code;
  std::string text;

  // "The <what> <text>.": sentence("service-account key file") is "The service-account key file does not exist."
  [[nodiscard]] std::string sentence(std::string_view what) const;
  // Throws sentence(what) as the kind of the code: FileNotFoundError, PermissionError, else OSError.
  [[noreturn]] void raise(std::string_view what) const;
};

struct KeyFileRead {
  std::string text;
  std::optional<KeyFileProblem> problem;  // set when the file could not be taken; `text` is then empty
};

// The one reader of key, credential and token files that a caller or the environment names: a regular
// file only (a FIFO would hold the read for ever, a device never end; it is opened without waiting for a
// writer), of at most `max_bytes` (refused from its size before anything is read), read through
// read_open_file. Never blocks on the path and never throws but for memory.
KeyFileRead read_key_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_KEY_FILE_BYTES);

// Copies the file `identity` describes into `target_fd` (at its start, which must be empty) inside the
// kernel, when it is still that file with the same size and timestamps, before and after the copy. False
// when it is not, or the kernel cannot copy between the two files (another file system on an older kernel,
// a file system without the call); the target may then hold part of the file, and the caller writes its
// bytes itself. Never throws.
bool copy_unchanged_file(const FileIdentity& identity, int target_fd) noexcept;

}  // namespace orva_core
