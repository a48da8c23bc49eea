/*
 * Finds when a Matroska index begins by walking nested EBML elements in two short stretches of the
 * file. The head is walked first, for the Cues' position in the SeekHead and the time scale in the
 * Info; then one read through the caller's reader fetches the start of the Cues, whose first time
 * is scaled to nanoseconds. The header parser sits under each step, and its bounds checks are what
 * let the callers subtract and take subspans freely.
 */
#include "matroska_cues.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

// An EBML element's header: its ID (marker bits kept) and the size of its body (none when unknown).
struct EbmlHeader {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> size;
  std::size_t length = 0;  // of the header itself
};

// The leading zero bits of the first byte give a field's length: 0x1A has three, so its ID takes
// four bytes. A header that is cut short gives none, so a returned length never exceeds `d`.
std::optional<EbmlHeader> ebml_header(std::span<const std::uint8_t> d) {
  if (d.empty() || d[0] == 0) return std::nullopt;
  const auto id_length = static_cast<std::size_t>(std::countl_zero(d[0])) + 1;
  if (id_length > 4 || d.size() < id_length + 1) return std::nullopt;
  EbmlHeader header;
  for (std::size_t i = 0; i < id_length; ++i) header.id = (header.id << 8U) | d[i];
  const std::uint8_t first = d[id_length];
  if (first == 0) return std::nullopt;
  const auto size_length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
  if (d.size() < id_length + size_length) return std::nullopt;
  // The mask drops the length marker: 0x40 0x02 is a two-byte size of 2. With eight bytes the mask
  // is 0 and the value lies wholly in the bytes that follow.
  std::uint64_t size = first & (0xFFU >> size_length);
  // A size whose value bits are all ones means unknown, as in the single byte 0xFF; each further
  // byte must be 0xFF too.
  bool unknown = size == (0xFFU >> size_length);
  for (std::size_t i = 1; i < size_length; ++i) {
    size = (size << 8U) | d[id_length + i];
    unknown = unknown && d[id_length + i] == 0xFF;
  }
  if (!unknown) header.size = size;
  header.length = id_length + size_length;
  return header;
}

// Big-endian; an empty body reads as 0, and bytes past the eighth are ignored.
std::uint64_t ebml_uint(std::span<const std::uint8_t> body) {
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
    // Compared with what remains rather than added to `at`, so a huge size cannot wrap around.
    if (!header || !header->size || *header->size > d.size() - at - header->length) return;
    each(header->id, d.subspan(at + header->length, static_cast<std::size_t>(*header->size)));
    at += header->length + static_cast<std::size_t>(*header->size);
  }
}

constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kCuePoint = 0xBB;
constexpr std::uint32_t kCueTime = 0xB3;
// A SeekPosition beyond this (256 TiB) is no file's.
constexpr std::uint64_t kMaxCuesOffset = std::uint64_t{1} << 48U;

}  // namespace

std::optional<std::uint64_t> first_cue_ns(std::span<const std::uint8_t> head, const ReadAt& read_at) noexcept {
  try {
    const auto ebml = ebml_header(head);
    if (!ebml || !ebml->size || *ebml->size > head.size() - ebml->length) return std::nullopt;
    const std::size_t segment_at = ebml->length + static_cast<std::size_t>(*ebml->size);
    const auto segment = ebml_header(head.subspan(segment_at));
    // The Segment's size is left unchecked: it may be unknown, or run far past `head`.
    if (!segment || segment->id != kSegment) return std::nullopt;
    // SeekPosition values count from here, not from the file's start.
    const std::size_t body = segment_at + segment->length;
    std::optional<std::uint64_t> cues_at;
    // One millisecond per tick, kept when the Info gives no scale or a zero one.
    std::uint64_t scale = 1000000;
    // The head's first elements: the SeekHead and the Info (clusters, of unknown size in a stream, end the walk).
    std::size_t at = body;
    while (at < head.size()) {
      const auto child = ebml_header(head.subspan(at));
      if (!child || !child->size || *child->size > head.size() - at - child->length) break;
      const auto content = head.subspan(at + child->length, static_cast<std::size_t>(*child->size));
      if (child->id == kSeekHead) {
        ebml_children(content, [&](std::uint32_t id, std::span<const std::uint8_t> seek) {
          if (id != kSeek) return;
          // Both are collected before they are judged, so the two fields may come in either order.
          std::uint64_t target = 0;
          std::optional<std::uint64_t> position;
          ebml_children(seek, [&](std::uint32_t field, std::span<const std::uint8_t> value) {
            if (field == kSeekId) target = ebml_uint(value);
            if (field == kSeekPosition) position = ebml_uint(value);
          });
          if (target == kCues && position) cues_at = *position;
        });
      } else if (child->id == kInfo) {
        ebml_children(content, [&](std::uint32_t id, std::span<const std::uint8_t> value) {
          if (id == kTimecodeScale && ebml_uint(value) > 0) scale = ebml_uint(value);
        });
      }
      at += child->length + static_cast<std::size_t>(*child->size);
    }
    // The limit also keeps `body + *cues_at` from overflowing.
    if (!cues_at || *cues_at > kMaxCuesOffset) return std::nullopt;
    std::array<std::uint8_t, kCuesReadBytes> cues{};
    // Capped, so a reader that reports too much cannot stretch the span past the array.
    const std::size_t got = std::min(read_at(body + *cues_at, cues), cues.size());
    if (got == 0) return std::nullopt;
    const std::span<const std::uint8_t> read(cues.data(), got);
    const auto index = ebml_header(read);
    if (!index || index->id != kCues) return std::nullopt;
    std::optional<std::uint64_t> first;
    // The first CuePoint (the Cues may run past what was read: only whole points count).
    ebml_children(read.subspan(index->length), [&](std::uint32_t id, std::span<const std::uint8_t> point) {
      // A point without a time leaves `first` empty, and the next one is tried.
      if (id != kCuePoint || first) return;
      ebml_children(point, [&](std::uint32_t field, std::span<const std::uint8_t> value) {
        if (field == kCueTime) first = ebml_uint(value);
      });
    });
    // Checked by division before multiplying; `scale` is never 0. A time of 5000 at the default
    // scale gives 5,000,000,000 ns, or 5 s.
    if (!first || *first > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
    return *first * scale;
  } catch (...) {
    return std::nullopt;  // a reader that throws (it allocates) reads as a file without an index
  }
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
