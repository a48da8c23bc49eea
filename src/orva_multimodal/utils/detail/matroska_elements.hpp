// Private: the elements of a Matroska or WebM file (EBML) as the readers of its head (matroska.cpp) and of its last
// clusters (matroska_tail.cpp) parse them: an element's header, an unsigned integer, the elements that fill a body,
// the Segment's first elements, and the IDs they look for. Each parse is of bytes in hand, checked against their
// length; nothing here reads a file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace orva_multimodal::utils::detail::matroska_elements {

// An EBML element's header: its ID (marker bits kept) and the size of its body (none when unknown).
struct EbmlHeader {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> size;
  std::size_t length = 0;  // of the header itself
};

inline std::optional<EbmlHeader> ebml_header(std::span<const std::uint8_t> d) {
  if (d.empty() || d[0] == 0) return std::nullopt;
  const auto id_length = static_cast<std::size_t>(std::countl_zero(d[0])) + 1;
  if (id_length > 4 || d.size() < id_length + 1) return std::nullopt;
  EbmlHeader header;
  for (std::size_t i = 0; i < id_length; ++i) header.id = (header.id << 8U) | d[i];
  const std::uint8_t first = d[id_length];
  if (first == 0) return std::nullopt;
  const auto size_length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
  if (d.size() < id_length + size_length) return std::nullopt;
  std::uint64_t size = first & (0xFFU >> size_length);
  bool unknown = size == (0xFFU >> size_length);
  for (std::size_t i = 1; i < size_length; ++i) {
    size = (size << 8U) | d[id_length + i];
    unknown = unknown && d[id_length + i] == 0xFF;
  }
  if (!unknown) header.size = size;
  header.length = id_length + size_length;
  return header;
}

inline std::uint64_t ebml_uint(std::span<const std::uint8_t> body) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : body.first(std::min<std::size_t>(body.size(), 8))) value = (value << 8U) | b;
  return value;
}

// Calls `each(id, body)` for the elements that fill `d` (those wholly inside it); stops at an unknown size.
template <class Each>
void ebml_children(std::span<const std::uint8_t> d, Each each) {
  std::size_t at = 0;
  while (at < d.size()) {
    const auto header = ebml_header(d.subspan(at));
    if (!header || !header->size || *header->size > d.size() - at - header->length) return;
    each(header->id, d.subspan(at + header->length, static_cast<std::size_t>(*header->size)));
    at += header->length + static_cast<std::size_t>(*header->size);
  }
}

inline constexpr std::uint32_t kEbml = 0x1A45DFA3;
inline constexpr std::uint32_t kSegment = 0x18538067;
inline constexpr std::uint32_t kSeekHead = 0x114D9B74;
inline constexpr std::uint32_t kSeek = 0x4DBB;
inline constexpr std::uint32_t kSeekId = 0x53AB;
inline constexpr std::uint32_t kSeekPosition = 0x53AC;
inline constexpr std::uint32_t kInfo = 0x1549A966;
inline constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
inline constexpr std::uint32_t kDuration = 0x4489;
inline constexpr std::uint32_t kCues = 0x1C53BB6B;
inline constexpr std::uint32_t kCuePoint = 0xBB;
inline constexpr std::uint32_t kCueTime = 0xB3;
inline constexpr std::uint32_t kCueTrackPositions = 0xB7;
inline constexpr std::uint32_t kCueClusterPosition = 0xF1;
inline constexpr std::uint32_t kTracks = 0x1654AE6B;
inline constexpr std::uint32_t kTrackEntry = 0xAE;
inline constexpr std::uint32_t kTrackNumber = 0xD7;
inline constexpr std::uint32_t kTrackType = 0x83;
inline constexpr std::uint32_t kDefaultDuration = 0x23E383;
inline constexpr std::uint32_t kCluster = 0x1F43B675;
inline constexpr std::uint32_t kClusterTime = 0xE7;
inline constexpr std::uint32_t kSimpleBlock = 0xA3;
inline constexpr std::uint32_t kBlockGroup = 0xA0;
inline constexpr std::uint32_t kBlock = 0xA1;
inline constexpr std::uint64_t kVideoTrack = 1;
// An offset or size beyond this (256 TiB) is no file's.
inline constexpr std::uint64_t kMaxFileOffset = std::uint64_t{1} << 48U;
// The clock's tick and a picture's stated duration are no file's beyond a second and an hour.
inline constexpr std::uint64_t kMaxTimecodeScale = 1000000000;
inline constexpr std::uint64_t kMaxFrameNs = std::uint64_t{3600} * 1000000000;

// A track number: an EBML variable-size integer without its marker; none when `d` does not hold it whole.
inline std::optional<std::pair<std::uint64_t, std::size_t>> ebml_number(std::span<const std::uint8_t> d) {
  if (d.empty() || d[0] == 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(std::countl_zero(d[0])) + 1;
  if (d.size() < length) return std::nullopt;
  std::uint64_t value = d[0] & (0xFFU >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 8U) | d[i];
  return std::pair{value, length};
}

// Calls `each(id, body)` for the Segment's first elements that `head` (the file's first bytes) holds whole: the
// SeekHead, the Info, the Tracks (clusters, of unknown size in a stream, end the walk). Returns where the
// Segment's body starts, or none for bytes that do not start as Matroska.
template <class Each>
std::optional<std::size_t> segment_head(std::span<const std::uint8_t> head, Each each) {
  const auto ebml = ebml_header(head);
  if (!ebml || ebml->id != kEbml || !ebml->size || *ebml->size > head.size() - ebml->length) return std::nullopt;
  const std::size_t segment_at = ebml->length + static_cast<std::size_t>(*ebml->size);
  const auto segment = ebml_header(head.subspan(segment_at));
  if (!segment || segment->id != kSegment) return std::nullopt;
  const std::size_t body = segment_at + segment->length;
  std::size_t at = body;
  while (at < head.size()) {
    const auto child = ebml_header(head.subspan(at));
    if (!child || !child->size || *child->size > head.size() - at - child->length) break;
    each(child->id, head.subspan(at + child->length, static_cast<std::size_t>(*child->size)));
    at += child->length + static_cast<std::size_t>(*child->size);
  }
  return body;
}

inline constexpr std::uint32_t kCrc32 = 0xBF;
inline constexpr std::uint32_t kVoid = 0xEC;
inline constexpr std::uint32_t kTags = 0x1254C367;
inline constexpr std::uint32_t kChapters = 0x1043A770;
inline constexpr std::uint32_t kAttachments = 0x1941A469;
inline constexpr std::uint32_t kBlockDuration = 0x9B;
inline constexpr std::uint32_t kDiscardPadding = 0x75A2;
inline constexpr std::uint32_t kCodecId = 0x86;
inline constexpr std::uint32_t kAudio = 0xE1;
inline constexpr std::uint32_t kSamplingFrequency = 0xB5;
inline constexpr std::uint32_t kChannels = 0x9F;
inline constexpr std::uint32_t kBitDepth = 0x6264;
inline constexpr std::uint32_t kCodecDelay = 0x56AA;
inline constexpr std::uint32_t kContentEncodings = 0x6D80;
inline constexpr std::uint32_t kContentEncoding = 0x6240;
inline constexpr std::uint32_t kContentEncodingScope = 0x5032;
inline constexpr std::uint64_t kAudioTrack = 2;
// A sound track's rate (Hz) and channels outside these are no file's.
inline constexpr double kMinSampleRate = 1000;
inline constexpr double kMaxSampleRate = 768000;
inline constexpr std::uint64_t kMaxChannels = 64;

}  // namespace orva_multimodal::utils::detail::matroska_elements
