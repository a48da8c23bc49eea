// Private: the one reader of a file's first bytes, for the readers that tell a container by its head (a transport
// stream's packets, an EBML header, an FLV header) and read what it states there (a Matroska Duration, an FLV
// file's first tags). Only a regular file is read, and it is opened without waiting (a FIFO without a writer
// never holds the open); nothing throws.
//   const std::vector<std::uint8_t> head = read_file_head(path, 64U << 10U);
//   const FileHead opened = open_file_head(path, 64U << 10U);  // the file kept open for reads further in
//   read_at(opened.file.get(), offset, into);  // read_at.hpp: the one reader of a file by offset
// A caller on a job's thread reads within a bound (bounded_read.hpp): a read of a stalled mount never returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orva_core/handles/fd.hpp"

namespace orva_multimodal::utils::detail {

// A file's first bytes and the file itself, open for reading.
struct FileHead {
  orva_core::FileDescriptor file;   // none when the path names no regular file or it cannot be opened
  std::vector<std::uint8_t> bytes;  // up to `most` bytes from its start; fewer for a shorter file, none on an error
};

// The file at `path`, opened read-only, and up to `most` bytes from its start.
[[nodiscard]] FileHead open_file_head(const std::string& path, std::size_t most) noexcept;

// Up to `most` bytes from the start of the file at `path`, as open_file_head reads them; the file is closed again.
[[nodiscard]] std::vector<std::uint8_t> read_file_head(const std::string& path, std::size_t most) noexcept;

}  // namespace orva_multimodal::utils::detail
