// orva_core/file_read.hpp: a regular file read whole.
//   std::vector<std::uint8_t> bytes = orva_core::read_open_file(fd, /*headroom=*/0);   // one sized read
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orva_core {

// Reads the file open as `fd` whole: a buffer of the file's size (huge pages where they pay) filled by
// reads, and whatever the file grew by meanwhile; `headroom` more bytes stay free as capacity, for a
// caller that appends to what it read. Throws std::system_error when a read fails.
std::vector<std::uint8_t> read_open_file(int fd, std::size_t headroom = 0);

}  // namespace orva_core
