// Private: where the streams of a Matroska or WebM file end, read from its last clusters over the file's bytes alone
// (matroska.hpp reads its head): for the profile's length of a file whose Duration is a claim its streams decide
// (stated too long or too short, cut short by a download that stopped, or not stated by a live recorder).
//   const auto tail = matroska_tail(head, read_at, size);
//   if (tail && tail->streams_end_ns) seconds = *tail->streams_end_ns / 1e9;
// The bytes are a caller's file: every size and offset they hold is checked against what was read, each walk reads a
// bounded number of elements and bytes (never the file whole), it ends, and nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "matroska.hpp"  // ReadAt

namespace orva_multimodal::utils::detail {

// The bytes at the end of a file read for its last cluster, and the clusters tried there at most.
inline constexpr std::size_t kTailReadBytes = std::size_t{1} << 20U;
inline constexpr std::size_t kTailClustersTried = 16;
// Elements whose headers the walk from the Segment's start to its last clusters reads at most (a day of clusters of a
// second each, or hours of a recorder's blocks in clusters of unknown size).
inline constexpr std::size_t kClusterWalkElements = std::size_t{1} << 20U;

// What the blocks at the end of a file hold, in nanoseconds on its clock (matroska_tail).
struct MatroskaTail {
  // Where the last block starts: the latest block time (a cluster's time and its block's offset) read. A stated
  // Duration before it states less than the streams hold.
  std::uint64_t last_block_ns = 0;
  // Where the streams end, as a player plays them: of each sound and picture track, its last block's start (less the
  // track's CodecDelay) and that block's length (an Opus packet's own, less its DiscardPadding; else its
  // BlockDuration, else the track's DefaultDuration, else the length its codec gives a frame: AAC, MPEG audio, AC-3,
  // PCM; a picture track's last step between pictures). None when a track's last block is not among those read, or
  // its length cannot be told (Vorbis, FLAC, a length read from bytes its ContentEncodings change): a Duration past
  // the last block may then be right.
  std::optional<std::uint64_t> streams_end_ns;
  // Where the first picture track ends, told as streams_end_ns is: none without one, or where it cannot be told.
  std::optional<std::uint64_t> pictures_end_ns;
  // The largest CodecDelay of those tracks: a muxer that counts the encoder's priming in the Duration states that
  // much past where the decoded sound ends, and the Duration is then right as its writer meant it.
  std::uint64_t codec_delay_ns = 0;
};

// What the last clusters of the file hold (at most kTailClustersTried of them, the last first): those that start in
// its last kTailReadBytes, or where none does (clusters larger than that: a camera's at its bit rate), those a walk of
// the Segment's element headers from its start finds last (kClusterWalkElements at most). A cluster is taken only
// where it parses as one: an optional CRC-32 and Void, then its time; a size that ends at the file's end or where a
// top-level element starts, an unknown size, or one past the file's end (a file cut short: its elements to the cut,
// no top-level one among them); and children that are a cluster's, read as elements to its end (so the bytes
// 1F 43 B6 75 within a block's data are not taken for a cluster). Each child's header and a block's first bytes are
// read, never a block's data. None where no such cluster holding a block is found (bytes that do not read as
// Matroska). `head` holds the file's first bytes (the clock's tick, the Tracks); the rest is read through `read_at`,
// the file being `size` bytes. Reads kTailReadBytes at once at most, and walks kMaxElementsPerWalk elements of each
// cluster at most.
[[nodiscard]] std::optional<MatroskaTail> matroska_tail(std::span<const std::uint8_t> head, const ReadAt& read_at,
                                                        std::uint64_t size) noexcept;

}  // namespace orva_multimodal::utils::detail
