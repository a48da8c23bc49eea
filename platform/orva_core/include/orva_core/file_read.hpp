// orva_core/file_read.hpp: a regular file read whole, the bounded read of a key or credential file, and
// bytes written whole.
//   std::vector<std::uint8_t> bytes = orva_core::read_open_file(fd, /*headroom=*/0);   // one sized read
//   auto key = orva_core::read_key_file(path);        // a regular file of at most 64 KiB, or why not
//   if (key.problem) key.problem->raise("service-account key file");
//   if (const int error = orva_core::write_whole(fd, bytes)) { /* errno of the failed write */ }
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orva_core {

// Reads the file open as `fd` whole: a buffer of the file's size (huge pages where they pay) filled by
// reads, and whatever the file grew by meanwhile, up to `limit` + 1 bytes (a caller with a bound tells a
// file past it by the size it got); `headroom` more bytes stay free as capacity, for a caller that appends
// to what it read. Throws std::system_error when a read fails.
std::vector<std::uint8_t> read_open_file(int fd, std::size_t headroom = 0,
                                         std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

// What a file of mode `mode` (st_mode) is when it is no regular file: "a directory", "a FIFO", "a socket",
// "a character device", "a block device" or "something other"; none for a regular file.
std::optional<std::string_view> non_regular_kind(mode_t mode) noexcept;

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

// Writes `bytes` to `fd` whole, going on after short and interrupted writes: 0, or the errno of the write
// that failed (EIO for one that wrote nothing). Never throws; closing the file is the caller's.
int write_whole(int fd, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace orva_core
