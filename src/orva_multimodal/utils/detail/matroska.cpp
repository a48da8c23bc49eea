#include "matroska.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

namespace orva_multimodal::utils::detail {

namespace {

// An EBML element's header: its ID (marker bits kept) and the size of its body (none when unknown).
struct EbmlHeader {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> size;
  std::size_t length = 0;  // of the header itself
};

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
    if (!header || !header->size || *header->size > d.size() - at - header->length) return;
    each(header->id, d.subspan(at + header->length, static_cast<std::size_t>(*header->size)));
    at += header->length + static_cast<std::size_t>(*header->size);
  }
}

constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kCuePoint = 0xBB;
constexpr std::uint32_t kCueTime = 0xB3;
constexpr std::uint32_t kCueTrackPositions = 0xB7;
constexpr std::uint32_t kCueClusterPosition = 0xF1;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kDefaultDuration = 0x23E383;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kClusterTime = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint64_t kVideoTrack = 1;
// An offset or size beyond this (256 TiB) is no file's.
constexpr std::uint64_t kMaxFileOffset = std::uint64_t{1} << 48U;
// The bytes of the Info read at most (its title and writers' names beside the clock's tick).
constexpr std::size_t kInfoReadBytes = 4096;
// The clock's tick and a picture's stated duration are no file's beyond a second and an hour.
constexpr std::uint64_t kMaxTimecodeScale = 1000000000;
constexpr std::uint64_t kMaxFrameNs = std::uint64_t{3600} * 1000000000;
// Pictures a decoder may hold back for reordering (H.264's and HEVC's largest picture buffer): of the first
// pictures read, the last this many in presentation order may still miss one that comes later in the file.
constexpr std::size_t kReorderedFrames = 16;

// A track number: an EBML variable-size integer without its marker; none when `d` does not hold it whole.
std::optional<std::pair<std::uint64_t, std::size_t>> ebml_number(std::span<const std::uint8_t> d) {
  if (d.empty() || d[0] == 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(std::countl_zero(d[0])) + 1;
  if (d.size() < length) return std::nullopt;
  std::uint64_t value = d[0] & (0xFFU >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 8U) | d[i];
  return std::pair{value, length};
}

// The first `limit` bytes at most of an element's body of `size` bytes at `at`; none when fewer could be read.
std::optional<std::vector<std::uint8_t>> read_element_body(const ReadAt& read_at, std::uint64_t at, std::uint64_t size,
                                                           std::size_t limit) {
  std::vector<std::uint8_t> body(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)));
  if (body.empty()) return body;
  if (read_at(at, body) < body.size()) return std::nullopt;
  return body;
}

// The first video track of a Tracks element read (its whole entries): its number and stated picture duration.
struct VideoTrack {
  std::uint64_t number = 0;
  std::optional<std::uint64_t> frame_ns;
};
std::optional<VideoTrack> first_video_track(std::span<const std::uint8_t> tracks) {
  std::optional<VideoTrack> found;
  ebml_children(tracks, [&](std::uint32_t id, std::span<const std::uint8_t> entry) {
    if (id != kTrackEntry || found) return;
    VideoTrack track;
    std::uint64_t type = 0;
    ebml_children(entry, [&](std::uint32_t field, std::span<const std::uint8_t> value) {
      if (field == kTrackNumber) track.number = ebml_uint(value);
      if (field == kTrackType) type = ebml_uint(value);
      if (field == kDefaultDuration) track.frame_ns = ebml_uint(value);
    });
    if (type == kVideoTrack && track.number != 0) found = track;
  });
  return found;
}

// Whether pictures at `ticks` (each a time on the file's clock, `scale` nanoseconds a tick) step by `frame_ns`:
// in presentation order, each follows the one before by it, within one tick (the clock rounds each time).
bool times_step_by(std::vector<std::int64_t> ticks, bool all_read, std::uint64_t scale, std::uint64_t frame_ns) {
  std::sort(ticks.begin(), ticks.end());
  const std::size_t compared =
      all_read ? ticks.size() : (ticks.size() > kReorderedFrames ? ticks.size() - kReorderedFrames : 0);
  if (compared < 2) return false;
  for (std::size_t i = 1; i < compared; ++i) {
    // Both times lie within 2^62 ticks, so the step fits; a step of more than the duration and a tick, fails.
    const auto step = static_cast<std::uint64_t>(ticks[i] - ticks[i - 1]);
    if (step > frame_ns / scale + 1) return false;
    const std::uint64_t step_ns = step * scale;
    const std::uint64_t apart = step_ns > frame_ns ? step_ns - frame_ns : frame_ns - step_ns;
    if (apart > scale) return false;
  }
  return true;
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

}  // namespace

bool starts_with_ebml(std::span<const std::uint8_t> head) noexcept {
  if (head.size() < kEbmlIdBytes) return false;
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < kEbmlIdBytes; ++i) id = (id << 8U) | head[i];
  return id == kEbml;
}

std::optional<std::uint64_t> first_cue_ns(std::span<const std::uint8_t> head, const ReadAt& read_at) noexcept {
  try {
    std::optional<std::uint64_t> cues_at;
    std::uint64_t scale = 1000000;
    const std::optional<std::size_t> body =
        segment_head(head, [&](std::uint32_t element, std::span<const std::uint8_t> content) {
          if (element == kSeekHead) {
            ebml_children(content, [&](std::uint32_t id, std::span<const std::uint8_t> seek) {
              if (id != kSeek) return;
              std::uint64_t target = 0;
              std::optional<std::uint64_t> position;
              ebml_children(seek, [&](std::uint32_t field, std::span<const std::uint8_t> value) {
                if (field == kSeekId) target = ebml_uint(value);
                if (field == kSeekPosition) position = ebml_uint(value);
              });
              if (target == kCues && position) cues_at = *position;
            });
          } else if (element == kInfo) {
            ebml_children(content, [&](std::uint32_t id, std::span<const std::uint8_t> value) {
              if (id == kTimecodeScale && ebml_uint(value) > 0) scale = ebml_uint(value);
            });
          }
        });
    if (!body) return std::nullopt;
    if (!cues_at || *cues_at > kMaxFileOffset) return std::nullopt;
    std::array<std::uint8_t, kCuesReadBytes> cues{};
    const std::size_t got = std::min(read_at(*body + *cues_at, cues), cues.size());
    if (got == 0) return std::nullopt;
    const std::span<const std::uint8_t> read(cues.data(), got);
    const auto index = ebml_header(read);
    if (!index || index->id != kCues) return std::nullopt;
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> cluster_at;
    // The first CuePoint (the Cues may run past what was read: only whole points count).
    ebml_children(read.subspan(index->length), [&](std::uint32_t id, std::span<const std::uint8_t> point) {
      if (id != kCuePoint || first) return;
      ebml_children(point, [&](std::uint32_t field, std::span<const std::uint8_t> value) {
        if (field == kCueTime) first = ebml_uint(value);
        if (field != kCueTrackPositions || cluster_at) return;
        ebml_children(value, [&](std::uint32_t part, std::span<const std::uint8_t> position) {
          if (part == kCueClusterPosition) cluster_at = ebml_uint(position);
        });
      });
    });
    if (!first) return std::nullopt;
    // A seek to the cue lands on the cluster it names, and no stream is given anything from before that cluster's
    // time: ffmpeg puts a key picture its encoder hands over late (a screen recording's, a picture a second) in a
    // cluster that starts with sound seconds after the picture's time.
    if (cluster_at && *cluster_at <= kMaxFileOffset) {
      std::array<std::uint8_t, 64> start{};
      const std::size_t in_hand = std::min(read_at(*body + *cluster_at, start), start.size());
      const std::span<const std::uint8_t> cluster_head(start.data(), in_hand);
      if (const auto cluster = ebml_header(cluster_head); cluster && cluster->id == kCluster) {
        ebml_children(cluster_head.subspan(cluster->length),
                      [&](std::uint32_t id, std::span<const std::uint8_t> value) {
                        if (id == kClusterTime) first = std::max(*first, ebml_uint(value));
                      });
      }
    }
    if (*first > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
    return *first * scale;
  } catch (...) {
    return std::nullopt;  // a reader that throws (it allocates) reads as a file without an index
  }
}

std::optional<std::uint64_t> matroska_last_block_ns(std::span<const std::uint8_t> head, const ReadAt& read_at,
                                                    std::uint64_t size) noexcept {
  try {
    std::uint64_t scale = 1000000;
    const std::optional<std::size_t> body =
        segment_head(head, [&](std::uint32_t element, std::span<const std::uint8_t> content) {
          if (element != kInfo) return;
          ebml_children(content, [&](std::uint32_t id, std::span<const std::uint8_t> value) {
            if (id == kTimecodeScale && ebml_uint(value) > 0 && ebml_uint(value) <= kMaxTimecodeScale) {
              scale = ebml_uint(value);
            }
          });
        });
    if (!body || size <= *body || size > kMaxFileOffset) return std::nullopt;
    const std::uint64_t from = std::max<std::uint64_t>(size - std::min<std::uint64_t>(size, kTailReadBytes), *body);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(size - from));
    tail.resize(std::min(read_at(from, tail), tail.size()));
    const std::span<const std::uint8_t> bytes(tail);
    std::size_t tried = 0;
    for (std::size_t at = bytes.size() >= 4 ? bytes.size() - 4 : 0; bytes.size() >= 4 && tried < kTailClustersTried;
         --at) {
      const auto cluster = at + 4 <= bytes.size() && bytes[at] == 0x1F && bytes[at + 1] == 0x43 &&
                                   bytes[at + 2] == 0xB6 && bytes[at + 3] == 0x75
                               ? ebml_header(bytes.subspan(at))
                               : std::nullopt;
      if (cluster && cluster->id == kCluster) {
        ++tried;
        // A cluster cut short, or of unknown size: what of it lies before the file's end.
        std::span<const std::uint8_t> content = bytes.subspan(at + cluster->length);
        if (cluster->size && *cluster->size < content.size()) content = content.first(*cluster->size);
        std::optional<std::uint64_t> time;
        std::optional<std::int64_t> latest;
        const auto note_block = [&](std::span<const std::uint8_t> block) {
          const auto track = ebml_number(block);
          if (!track || block.size() < track->second + 2) return;
          const auto offset = static_cast<std::int16_t>((block[track->second] << 8U) | block[track->second + 1]);
          latest = std::max<std::int64_t>(latest.value_or(offset), offset);
        };
        std::size_t walked = 0;
        ebml_children(content, [&](std::uint32_t id, std::span<const std::uint8_t> value) {
          if (++walked > kMaxElementsPerWalk) return;
          if (id == kClusterTime && value.size() <= 8) time = ebml_uint(value);
          if (id == kSimpleBlock) note_block(value);
          if (id == kBlockGroup) {
            ebml_children(value, [&](std::uint32_t part, std::span<const std::uint8_t> block) {
              if (part == kBlock) note_block(block);
            });
          }
        });
        if (time && latest && *time <= (std::uint64_t{1} << 62U) && static_cast<std::int64_t>(*time) + *latest >= 0) {
          const auto ticks = static_cast<std::uint64_t>(static_cast<std::int64_t>(*time) + *latest);
          if (ticks > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
          return ticks * scale;
        }
      }
      if (at == 0) break;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

ReadAt read_from(std::span<const std::uint8_t> bytes) {
  return [bytes](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t count = std::min<std::size_t>(into.size(), bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(into.data(), bytes.data() + offset, count);
    return count;
  };
}

std::optional<std::uint64_t> matroska_video_frame_ns(const ReadAt& read_at) noexcept {
  try {
    // Each element is read as its header and the first bytes of its body: a block's track and time, a cluster's
    // time. 4 bytes of ID, 8 of size, 8 of track number and 2 of time at most.
    std::array<std::uint8_t, 22> bytes{};
    std::size_t got = 0;
    const auto element = [&](std::uint64_t at) -> std::optional<EbmlHeader> {
      got = std::min(read_at(at, bytes), bytes.size());
      return ebml_header(std::span<const std::uint8_t>(bytes.data(), got));
    };
    const auto ebml = element(0);
    if (!ebml || ebml->id != kEbml || !ebml->size || *ebml->size > kMaxFileOffset) return std::nullopt;
    std::uint64_t at = ebml->length + *ebml->size;
    const auto segment = element(at);
    if (!segment || segment->id != kSegment) return std::nullopt;
    at += segment->length;
    // A live stream's Segment states no size: it runs to the file's end.
    const std::uint64_t end = at + (segment->size ? std::min(*segment->size, kMaxFileOffset) : kMaxFileOffset);

    std::uint64_t scale = 1000000;
    std::optional<VideoTrack> track;
    std::int64_t cluster_ticks = 0;
    std::vector<std::int64_t> ticks;
    bool all_read = false;
    for (std::size_t count = 0; count < kMaxElementsPerWalk && ticks.size() < kFramesCompared; ++count) {
      const auto header = at < end ? element(at) : std::nullopt;
      if (!header) {
        all_read = at >= end || got == 0;  // the Segment's or the file's end, not bytes that do not read
        break;
      }
      const std::uint64_t body = at + header->length;
      if (body > end) break;
      // A cluster and a block group are entered (a live stream's cluster states no size); what the walk does not
      // enter it steps over, so an element of unknown size ends it.
      if (header->id == kCluster || header->id == kBlockGroup) {
        if (header->id == kCluster) {
          if (!track) return std::nullopt;  // no video track ahead of the pictures
          cluster_ticks = 0;
        }
        at = body;
        continue;
      }
      if (!header->size || *header->size > end - body) break;
      const std::uint64_t size = *header->size;
      const std::span<const std::uint8_t> in_hand(bytes.data() + header->length, got - header->length);
      if (header->id == kInfo) {
        const auto info = read_element_body(read_at, body, size, kInfoReadBytes);
        if (!info) return std::nullopt;
        ebml_children(*info, [&](std::uint32_t id, std::span<const std::uint8_t> value) {
          if (id == kTimecodeScale) scale = ebml_uint(value);
        });
      } else if (header->id == kTracks && !track) {
        const auto tracks = read_element_body(read_at, body, size, kTracksReadBytes);
        if (!tracks) return std::nullopt;
        track = first_video_track(*tracks);
        if (!track || !track->frame_ns) return std::nullopt;
      } else if (header->id == kClusterTime && size <= 8 && size <= in_hand.size()) {
        const std::uint64_t time = ebml_uint(in_hand.first(static_cast<std::size_t>(size)));
        if (time > (std::uint64_t{1} << 62U)) return std::nullopt;
        cluster_ticks = static_cast<std::int64_t>(time);
      } else if ((header->id == kSimpleBlock || header->id == kBlock) && track) {
        const auto number =
            ebml_number(in_hand.first(static_cast<std::size_t>(std::min<std::uint64_t>(size, in_hand.size()))));
        if (number && number->first == track->number) {
          if (size < number->second + 2 || in_hand.size() < number->second + 2) return std::nullopt;
          const auto relative =
              static_cast<std::int16_t>((in_hand[number->second] << 8U) | in_hand[number->second + 1]);
          ticks.push_back(cluster_ticks + relative);
        }
      }
      at = body + size;
    }
    if (!track || !track->frame_ns || *track->frame_ns == 0 || *track->frame_ns > kMaxFrameNs || scale == 0 ||
        scale > kMaxTimecodeScale) {
      return std::nullopt;
    }
    if (!times_step_by(std::move(ticks), all_read, scale, *track->frame_ns)) return std::nullopt;
    return track->frame_ns;
  } catch (...) {
    return std::nullopt;  // a reader that throws (it allocates) reads as a file that states no duration
  }
}

}  // namespace orva_multimodal::utils::detail

namespace orva_multimodal::utils::detail {

std::optional<std::uint64_t> matroska_duration_ns(std::span<const std::uint8_t> head) noexcept {
  try {
    std::uint64_t scale = 1000000;
    std::optional<double> ticks;
    const std::optional<std::size_t> body =
        segment_head(head, [&](std::uint32_t element, std::span<const std::uint8_t> content) {
          if (element != kInfo) return;
          ebml_children(content, [&](std::uint32_t id, std::span<const std::uint8_t> value) {
            if (id == kTimecodeScale) scale = ebml_uint(value);
            // A float of 4 or 8 bytes, big-endian.
            if (id == kDuration && value.size() == 4) {
              ticks = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(ebml_uint(value))));
            } else if (id == kDuration && value.size() == 8) {
              ticks = std::bit_cast<double>(ebml_uint(value));
            }
          });
        });
    if (!body || !ticks || scale == 0 || scale > kMaxTimecodeScale) return std::nullopt;
    const double ns = *ticks * static_cast<double>(scale);
    // Not a number, nothing, or beyond any file's length (a year).
    if (!(ns > 0) || ns > 365.0 * 86400 * 1e9) return std::nullopt;
    return static_cast<std::uint64_t>(ns);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orva_multimodal::utils::detail
