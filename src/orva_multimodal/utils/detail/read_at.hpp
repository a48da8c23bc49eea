// Private: the one reader of a file by offset, for every reader of a caller's file that reads it at offsets of its
// own (the box walk of MP4 and MOV, a file's first bytes, a transport stream's packets and clock walk, a Matroska
// file's Cues) and for the container readers that take a ReadAt. A read the kernel cuts short or a signal
// interrupts goes on where it stopped; only the file's end or a failed read gives fewer bytes.
//   std::array<std::uint8_t, 192> packet{};
//   const std::size_t got = read_at(fd, offset, packet);  // fewer than 192 only at the file's end or on an error
//   const auto first = first_cue_ns(head, reader_of(fd));  // a ReadAt over the open file
// The caller keeps the file open while it reads; a caller on a job's thread reads within a bound
// (bounded_read.hpp): a read of a stalled mount never returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace orva_multimodal::utils::detail {

// Reads the file's bytes from `offset` into `into`; returns how many it read (fewer at its end or on an error).
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)>;

// Reads of one call interrupted in a row before it gives up: a signal that keeps coming cannot hold it for ever.
inline constexpr int kMaxInterruptedReads = 64;

// Fills `into` with the bytes of the file open as `fd` from `offset`, reading again after a short read and after
// one a signal interrupted (EINTR, kMaxInterruptedReads in a row at most): the bytes read, fewer than `into` holds
// only where the file ends or a read fails. An offset past what the file system can address reads nothing. Never
// throws.
[[nodiscard]] std::size_t read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into) noexcept;

// A ReadAt that reads the file open as `fd` through read_at; the file must stay open while it is used.
[[nodiscard]] ReadAt reader_of(int fd);

}  // namespace orva_multimodal::utils::detail
