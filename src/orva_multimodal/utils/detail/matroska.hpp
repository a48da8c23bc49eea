// Private: the one reader of a Matroska or WebM file's elements (EBML), over the file's bytes alone: where its
// index (its Cues) starts, for the clipper's choice of seeking or reading from the start (see the GStreamer
// processors' window_cut.hpp) and how long the file states it lasts, for the clipper's end of a window after the last
// picture, and the picture duration its first video track states, for the profile; and whether a file is one at
// all. Where its streams end is read from its last clusters (matroska_tail.hpp).
//   const auto first = first_cue_ns(head, reader_of(fd));  // read_at.hpp: the one reader of a file by offset
//   const auto frame = matroska_video_frame_ns(read_at);
// The bytes are a caller's file: every size and offset they hold is checked against what was read, each walk
// reads a bounded number of elements and bytes (never the file whole), it ends, and nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "read_at.hpp"  // ReadAt

namespace orva_multimodal::utils::detail {

// A ReadAt over bytes in memory, taken as the whole file.
[[nodiscard]] ReadAt read_from(std::span<const std::uint8_t> bytes);

// The bytes of the EBML header's ID, with which every Matroska and WebM file starts.
inline constexpr std::size_t kEbmlIdBytes = 4;

// Whether `head`, a file's first bytes, starts with the EBML header's ID: the file is Matroska or WebM (the one
// check of that signature; what follows it is read by the walks below).
[[nodiscard]] bool starts_with_ebml(std::span<const std::uint8_t> head) noexcept;

// The bytes of the Cues read at most: their first whole CuePoint lies at their start.
inline constexpr std::size_t kCuesReadBytes = 4096;
// The bytes of the Tracks read at most (a track's header is tens of bytes; its codec's setup a few hundred).
inline constexpr std::size_t kTracksReadBytes = std::size_t{64} << 10U;
// Elements one walk of the Segment reads at most, and the first pictures whose times it compares.
inline constexpr std::size_t kMaxElementsPerWalk = 4096;
inline constexpr std::size_t kFramesCompared = 64;

// The time of the first entry of a Matroska file's index, in nanoseconds: the first CuePoint of the Cues the
// SeekHead at the head of the file places, or the time of the cluster it names where that is later (a seek to
// the cue lands there). None for a file without one (a recorder's stream), or one whose head or Cues do not
// read as such. `head` holds the file's first bytes (the EBML header, the Segment's header, its SeekHead and
// Info); the Cues are read through `read_at`, kCuesReadBytes at most, and the cluster's first 64 bytes.
[[nodiscard]] std::optional<std::uint64_t> first_cue_ns(std::span<const std::uint8_t> head,
                                                        const ReadAt& read_at) noexcept;

// How long the file lasts, in nanoseconds, as the Info at its head states it (its Duration, counted in the Segment's
// ticks). None for a file whose head states none (a recorder's stream, written without coming back to its head),
// a Duration beyond a year, or bytes that do not read as Matroska. `head` holds the file's first bytes.
[[nodiscard]] std::optional<std::uint64_t> matroska_duration_ns(std::span<const std::uint8_t> head) noexcept;

// How long each picture of the file's first video track lasts, in nanoseconds, as the track states it (its
// DefaultDuration), when the times of its first pictures step by it: put in presentation order, each follows
// the one before by the stated duration, within one tick of the file's clock. None when the track states no
// duration, or its pictures' times do not keep to it (a variable rate, a duration the writer got wrong), or the
// file does not read as Matroska. Reads the Segment's elements up to its first pictures (kMaxElementsPerWalk at
// most), the Tracks (kTracksReadBytes at most) and each picture's block header, through `read_at`.
[[nodiscard]] std::optional<std::uint64_t> matroska_video_frame_ns(const ReadAt& read_at) noexcept;

}  // namespace orva_multimodal::utils::detail
