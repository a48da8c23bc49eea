// Private to the GStreamer processors: where a Matroska or WebM file's index (its Cues) starts, read from the
// file's bytes alone, for the clipper's choice of seeking or reading from the start (see window_cut.hpp).
//   const auto first = first_cue_ns(head, [fd](std::uint64_t at, std::span<std::uint8_t> into) { ... });
// The bytes are a caller's file: every size and offset they hold is checked against what was read, the walk
// ends, and nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace orva_multimodal::media_toolkit::processor::backends {

// Reads the file's bytes from `offset` into `into`; returns how many it read (0 at its end or on an error).
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The bytes of the Cues read at most: their first whole CuePoint lies at their start.
inline constexpr std::size_t kCuesReadBytes = 4096;

// The time of the first entry of a Matroska file's index, in nanoseconds: the first CuePoint of the Cues the
// SeekHead at the head of the file places. None for a file without one (a recorder's stream), or one whose
// head or Cues do not read as such. `head` holds the file's first bytes (the EBML header, the Segment's
// header, its SeekHead and Info); the Cues are read through `read_at`, kCuesReadBytes at most.
[[nodiscard]] std::optional<std::uint64_t> first_cue_ns(std::span<const std::uint8_t> head,
                                                        const ReadAt& read_at) noexcept;

}  // namespace orva_multimodal::media_toolkit::processor::backends
