#include "matroska.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "matroska_elements.hpp"

namespace orva_multimodal::utils::detail {

namespace {

using namespace matroska_elements;

// The bytes of the Info read at most (its title and writers' names beside the clock's tick).
constexpr std::size_t kInfoReadBytes = 4096;
// Pictures a decoder may hold back for reordering (H.264's and HEVC's largest picture buffer): of the first
// pictures read, the last this many in presentation order may still miss one that comes later in the file.
constexpr std::size_t kReorderedFrames = 16;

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
