#include "matroska_tail.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "matroska_elements.hpp"
#include "opus_packet.hpp"

namespace orva_multimodal::utils::detail {

namespace {

using namespace matroska_elements;

// A sound or picture track, as the Tracks state it.
struct StreamTrack {
  std::uint64_t number = 0;
  std::uint64_t type = 0;
  std::optional<std::uint64_t> frame_ns;  // its DefaultDuration
  std::string codec;
  double rate = 8000;  // the Matroska default
  std::uint64_t channels = 1;
  std::uint64_t bits = 0;
  std::uint64_t delay_ns = 0;  // its CodecDelay: how far its blocks' times run ahead of its sound
  // Its ContentEncodings change its blocks' bytes (compressed, its headers stripped, or encrypted): no length is read
  // from them.
  bool encoded = false;
};

double ebml_float(std::span<const std::uint8_t> value) {
  if (value.size() == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(ebml_uint(value))));
  if (value.size() == 8) return std::bit_cast<double>(ebml_uint(value));
  return 0;
}

// The sound and picture tracks of a Tracks element read (its whole entries).
std::vector<StreamTrack> stream_tracks(std::span<const std::uint8_t> tracks) {
  std::vector<StreamTrack> out;
  ebml_children(tracks, [&](std::uint32_t id, std::span<const std::uint8_t> entry) {
    if (id != kTrackEntry || out.size() >= 64) return;
    StreamTrack track;
    ebml_children(entry, [&](std::uint32_t field, std::span<const std::uint8_t> value) {
      if (field == kTrackNumber) track.number = ebml_uint(value);
      if (field == kTrackType) track.type = ebml_uint(value);
      if (field == kDefaultDuration && ebml_uint(value) > 0 && ebml_uint(value) <= kMaxFrameNs) {
        track.frame_ns = ebml_uint(value);
      }
      if (field == kCodecDelay && ebml_uint(value) <= kMaxFrameNs) track.delay_ns = ebml_uint(value);
      if (field == kCodecId) {
        // A string may be padded with zeros (GStreamer writes "A_OPUS" and its terminating zero).
        const auto text = value.first(std::min<std::size_t>(value.size(), 32));
        track.codec.assign(text.begin(), std::find(text.begin(), text.end(), std::uint8_t{0}));
      }
      if (field == kContentEncodings) {
        ebml_children(value, [&](std::uint32_t id, std::span<const std::uint8_t> encoding) {
          if (id != kContentEncoding) return;
          std::uint64_t scope = 1;  // the blocks, by default
          ebml_children(encoding, [&](std::uint32_t part, std::span<const std::uint8_t> setting) {
            if (part == kContentEncodingScope) scope = ebml_uint(setting);
          });
          if ((scope & 1U) != 0) track.encoded = true;
        });
      }
      if (field != kAudio) return;
      ebml_children(value, [&](std::uint32_t part, std::span<const std::uint8_t> setting) {
        if (part == kSamplingFrequency) track.rate = ebml_float(setting);
        if (part == kChannels) track.channels = ebml_uint(setting);
        if (part == kBitDepth) track.bits = ebml_uint(setting);
      });
    });
    if ((track.type == kVideoTrack || track.type == kAudioTrack) && track.number != 0) out.push_back(std::move(track));
  });
  return out;
}

// A block read at the file's end: its track, its time in ticks, the first bytes of its frames' data (after the
// lacing header, which frame they start only without lacing) and that data's size, and what its group states.
struct TailBlock {
  std::uint64_t track = 0;
  std::int64_t ticks = 0;
  std::size_t frames = 1;
  bool laced = false;
  std::array<std::uint8_t, 2> lead{};  // the data's first bytes (an Opus packet's or MPEG audio frame's header)
  std::size_t lead_size = 0;
  std::uint64_t data_size = 0;
  std::optional<std::uint64_t> duration_ticks;  // its BlockDuration
  std::int64_t discard_ns = 0;                  // its DiscardPadding

  [[nodiscard]] std::span<const std::uint8_t> data_lead() const noexcept { return {lead.data(), lead_size}; }
};

// The bytes of a block read at most: a track number (8 bytes at most), its time (2), its flags, a lacing count and
// the first two bytes of its data.
constexpr std::size_t kBlockHeadBytes = 14;
// The bytes of an element read to know it: its header (4 bytes of ID, 8 of size) and a block's head.
constexpr std::size_t kElementReadBytes = 12 + kBlockHeadBytes;

// The block whose first bytes are `head`, its whole size `size`, in a cluster of time `cluster_ticks`.
std::optional<TailBlock> tail_block(std::span<const std::uint8_t> head, std::uint64_t size,
                                    std::int64_t cluster_ticks) {
  const auto track = ebml_number(head);
  if (!track || head.size() < track->second + 3 || size < track->second + 3) return std::nullopt;
  TailBlock out;
  out.track = track->first;
  out.ticks = cluster_ticks + static_cast<std::int16_t>((head[track->second] << 8U) | head[track->second + 1]);
  const std::uint8_t flags = head[track->second + 2];
  std::size_t data = track->second + 3;
  if ((flags & 0x06U) != 0) {
    if (size <= data || head.size() <= data) return std::nullopt;
    out.laced = true;
    out.frames = std::size_t{head[data]} + 1;
    ++data;
  }
  out.data_size = size - data;
  out.lead_size = std::min(
      {out.lead.size(), head.size() - data, static_cast<std::size_t>(std::min<std::uint64_t>(out.data_size, 2))});
  std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(data), out.lead_size, out.lead.begin());
  return out;
}

bool is_top_level(std::uint32_t id, bool void_counts) {
  switch (id) {
    case kVoid:
      return void_counts;
    case kCluster:
    case kCues:
    case kTags:
    case kChapters:
    case kAttachments:
    case kSeekHead:
    case kInfo:
    case kTracks:
    case kEbml:
    case kSegment:
      return true;
    default:
      return false;
  }
}

// An element of the file read through a ReadAt: its header and the first bytes of its body, where it lies.
struct ReadElement {
  EbmlHeader header;
  std::uint64_t at = 0;
  std::array<std::uint8_t, kElementReadBytes> bytes{};
  std::size_t got = 0;
  [[nodiscard]] std::uint64_t body() const noexcept { return at + header.length; }
  // The first bytes of its body read (all of it, when it is shorter).
  [[nodiscard]] std::span<const std::uint8_t> body_head() const noexcept {
    const std::size_t in_hand = got - header.length;
    return {bytes.data() + header.length,
            header.size ? static_cast<std::size_t>(std::min<std::uint64_t>(*header.size, in_hand)) : in_hand};
  }
};

// The element at `at`, before `end`; none where no header reads there (`got` tells whether any byte did).
std::optional<ReadElement> element_at(const ReadAt& read_at, std::uint64_t at, std::uint64_t end) {
  if (at >= end) return std::nullopt;
  ReadElement out;
  out.at = at;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, out.bytes.size()));
  out.got = std::min(read_at(at, std::span(out.bytes).first(want)), want);
  const auto header = ebml_header(std::span<const std::uint8_t>(out.bytes.data(), out.got));
  if (!header) return std::nullopt;
  out.header = *header;
  return out;
}

// Whether the element at `at` (before the file's end `size`) is one a Segment holds (where a cluster of unknown size
// ends); a Void, which a cluster may hold too, counts where `void_counts`.
bool top_level_at(const ReadAt& read_at, std::uint64_t at, std::uint64_t size, bool void_counts) {
  const auto element = element_at(read_at, at, size);
  return element && is_top_level(element->header.id, void_counts);
}

// The blocks of the cluster at `at` of the file of `size` bytes, or none where what is there does not parse as a
// cluster: see matroska_tail. Reads each child's header and a block's first bytes, never a block's data.
std::optional<std::vector<TailBlock>> cluster_blocks(const ReadAt& read_at, std::uint64_t at, std::uint64_t size) {
  const auto cluster = element_at(read_at, at, size);
  if (!cluster || cluster->header.id != kCluster) return std::nullopt;
  const std::optional<std::uint64_t> stated = cluster->header.size;
  const std::uint64_t begin = cluster->body();
  if (begin > size) return std::nullopt;
  std::uint64_t end = size;
  // A size past the file's end: a file cut within its last cluster (a download that stopped), whose elements run to
  // the cut, no top-level element among them.
  const bool cut = stated && *stated > size - begin;
  if (stated && !cut) {
    end = begin + *stated;
    if (end < size && !top_level_at(read_at, end, size, true)) return std::nullopt;
  }
  std::optional<std::int64_t> time;
  std::vector<TailBlock> blocks;
  std::size_t walked = 0;
  for (std::uint64_t next = begin; next < end;) {
    const auto child = element_at(read_at, next, end);
    if (!child) {
      // A file cut within an element's header: what came before it stands.
      if ((!stated || cut) && time && end == size && end - next < 12) break;
      return std::nullopt;
    }
    if (!stated && is_top_level(child->header.id, false)) break;  // the next cluster, or the index after the last
    if (cut && is_top_level(child->header.id, false)) return std::nullopt;
    if (++walked > kMaxElementsPerWalk) return std::nullopt;
    if (!child->header.size) return std::nullopt;
    const std::uint64_t value_size = *child->header.size;
    if (child->body() > end || value_size > end - child->body()) {
      // A file cut within its last element: what came before it stands.
      if ((!stated || cut) && time) break;
      return std::nullopt;
    }
    const std::span<const std::uint8_t> value = child->body_head();
    next = child->body() + value_size;
    // Its time comes first, after an optional CRC-32 (ffmpeg's) and Void.
    if (!time) {
      if (child->header.id == kCrc32 && value_size == 4) continue;
      if (child->header.id == kVoid) continue;
      if (child->header.id != kClusterTime || value_size == 0 || value_size > 8) return std::nullopt;
      const std::uint64_t ticks = ebml_uint(value);
      if (ticks > (std::uint64_t{1} << 62U)) return std::nullopt;
      time = static_cast<std::int64_t>(ticks);
      continue;
    }
    switch (child->header.id) {
      case kSimpleBlock: {
        const auto block = tail_block(value, value_size, *time);
        if (!block) return std::nullopt;
        blocks.push_back(*block);
        break;
      }
      case kBlockGroup: {
        std::optional<TailBlock> block;
        std::optional<std::uint64_t> duration;
        std::int64_t discard = 0;
        // Its children, whole within it.
        const std::uint64_t group_end = next;
        for (std::uint64_t part_at = child->body(); part_at < group_end;) {
          const auto part = element_at(read_at, part_at, group_end);
          if (!part || !part->header.size || *part->header.size > group_end - part->body()) return std::nullopt;
          if (++walked > kMaxElementsPerWalk) return std::nullopt;
          const std::uint64_t part_size = *part->header.size;
          const std::span<const std::uint8_t> field = part->body_head();
          if (part->header.id == kBlock) block = tail_block(field, part_size, *time);
          if (part->header.id == kBlockDuration && part_size <= 8) duration = ebml_uint(field);
          if (part->header.id == kDiscardPadding && part_size > 0 && part_size <= 8) {
            // A signed integer of nanoseconds.
            const std::uint64_t raw = ebml_uint(field);
            const unsigned unused = 64U - 8U * static_cast<unsigned>(part_size);
            discard = static_cast<std::int64_t>(raw << unused) >> unused;
          }
          part_at = part->body() + part_size;
        }
        if (!block) return std::nullopt;
        if (duration && *duration <= (std::uint64_t{1} << 62U)) block->duration_ticks = duration;
        block->discard_ns = discard;
        blocks.push_back(*block);
        break;
      }
      case kCrc32:
      case kVoid:
      case kClusterTime:
      case 0xA7:
      case 0xAB:
      case 0x5854:
      case 0xAF:
        break;  // its CRC, padding, position, the previous cluster's size, silent tracks, an encrypted block
      default:
        return std::nullopt;  // no cluster's child
    }
  }
  if (!time || blocks.empty()) return std::nullopt;
  return blocks;
}

// Samples an MPEG audio frame holds, by its header: none where `data` starts with no frame header.
std::optional<std::uint64_t> mpeg_audio_samples(std::span<const std::uint8_t> data) {
  if (data.size() < 2 || data[0] != 0xFF || (data[1] & 0xE0U) != 0xE0U) return std::nullopt;
  const unsigned version = (data[1] >> 3U) & 3U;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const unsigned layer = (data[1] >> 1U) & 3U;    // 1: layer III, 2: II, 3: I
  if (version == 1 || layer == 0) return std::nullopt;
  if (layer == 3) return 384;
  if (layer == 2 || version == 3) return 1152;
  return 576;
}

// How long a block of `track` lasts, in nanoseconds, where it can be told: see MatroskaTail::streams_end_ns. A
// picture track without a stated duration is given `picture_step_ns`.
std::optional<std::uint64_t> block_ns(const StreamTrack& track, const TailBlock& block, std::uint64_t scale,
                                      std::optional<std::uint64_t> picture_step_ns) {
  std::optional<std::uint64_t> ns;
  const bool rated = track.rate >= kMinSampleRate && track.rate <= kMaxSampleRate;
  const auto samples_ns = [&](double samples) {
    return static_cast<std::uint64_t>(std::llround(samples * 1e9 / track.rate));
  };
  // A BlockDuration states what is left of the block's sound: its DiscardPadding lies within it.
  bool stated = false;
  // An Opus packet's own length, which its decoder gives less the DiscardPadding, whatever a BlockDuration states
  // (ffmpeg writes none, GStreamer what is left).
  if (track.codec == "A_OPUS" && !block.laced && !track.encoded) {
    // The packet's table of contents: its samples at 48 kHz, a whole number of 2.5 ms frames.
    if (const std::uint64_t samples = opus_packet_samples(block.data_lead()); samples > 0) {
      ns = samples * 1'000'000'000 / 48'000;
    }
  } else if (block.duration_ticks) {
    if (*block.duration_ticks > kMaxFrameNs / scale) return std::nullopt;
    ns = *block.duration_ticks * scale;
    stated = true;
  } else if (track.frame_ns) {
    ns = *track.frame_ns * block.frames;
  } else if (track.type == kVideoTrack) {
    ns = picture_step_ns;
  } else if (!rated) {
    return std::nullopt;
  } else if (track.codec.starts_with("A_AAC")) {
    ns = samples_ns(1024.0 * static_cast<double>(block.frames));
  } else if (track.codec == "A_AC3") {
    ns = samples_ns(1536.0 * static_cast<double>(block.frames));
  } else if (block.laced || track.encoded) {
    return std::nullopt;  // the first frame's bytes lie behind the lacing's sizes, or are not the codec's own
  } else if (track.codec.starts_with("A_MPEG/L")) {
    if (const auto samples = mpeg_audio_samples(block.data_lead())) ns = samples_ns(static_cast<double>(*samples));
  } else if (track.codec.starts_with("A_PCM/")) {
    const std::uint64_t frame_bytes = track.channels * (track.bits / 8);
    if (track.channels == 0 || track.channels > kMaxChannels || frame_bytes == 0) return std::nullopt;
    ns = samples_ns(static_cast<double>(block.data_size / frame_bytes));
  }
  if (!ns || *ns > kMaxFrameNs) return std::nullopt;
  // The end of a block's sound its decoder is told to drop (Opus's last packet).
  if (block.discard_ns > 0 && !stated) {
    const auto discard = static_cast<std::uint64_t>(block.discard_ns);
    ns = *ns > discard ? *ns - discard : 0;
  }
  return ns;
}

// Where `track` ends among the blocks read: its latest block's start and length, or the end of an earlier one where
// that is later (a picture before a shorter one of a later time). None where it shows no block there, or the latest
// one's length cannot be told.
std::optional<std::uint64_t> track_end_ns(const StreamTrack& track, const std::vector<TailBlock>& blocks,
                                          std::uint64_t scale) {
  std::vector<std::int64_t> times;
  for (const TailBlock& block : blocks) {
    if (block.track == track.number) times.push_back(block.ticks);
  }
  if (times.empty()) return std::nullopt;
  // A picture track that states no duration: its last picture lasts as long as the step to it.
  std::optional<std::uint64_t> step;
  if (track.type == kVideoTrack && !track.frame_ns) {
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    if (times.size() >= 2) {
      const auto ticks = static_cast<std::uint64_t>(times.back() - times[times.size() - 2]);
      if (ticks <= kMaxFrameNs / scale) step = ticks * scale;
    }
  }
  const std::int64_t latest = *std::max_element(times.begin(), times.end());
  std::optional<std::uint64_t> end;
  for (const TailBlock& block : blocks) {
    if (block.track != track.number) continue;
    const std::optional<std::uint64_t> length = block_ns(track, block, scale, step);
    if (!length) {
      if (block.ticks == latest) return std::nullopt;
      continue;
    }
    const std::uint64_t start = block.ticks < 0 ? 0 : static_cast<std::uint64_t>(block.ticks);
    if (start > (std::numeric_limits<std::uint64_t>::max() - kMaxFrameNs) / scale) return std::nullopt;
    // Its sound starts its CodecDelay before its time (the encoder's priming, which its decoder drops).
    const std::uint64_t start_ns = start * scale;
    end = std::max(end.value_or(0), (start_ns > track.delay_ns ? start_ns - track.delay_ns : 0) + *length);
  }
  return end;
}

// Where the last clusters of the Segment whose body starts at `body` start (kTailClustersTried at most, the last
// first), found by stepping over its elements by their sizes from there: a cluster of a stated size is stepped over
// whole, one of unknown size (a recorder's) is entered and its children stepped over. Reads each element's header
// alone, kClusterWalkElements of them at most. None where the walk does not reach the file's end (an element that does
// not read as one before it, or too many of them): the clusters found before are then not known to be the last.
std::vector<std::uint64_t> last_cluster_starts(const ReadAt& read_at, std::uint64_t body, std::uint64_t size) {
  std::vector<std::uint64_t> starts;  // the last kTailClustersTried, oldest first
  std::uint64_t at = body;
  for (std::size_t walked = 0; at < size; ++walked) {
    if (walked >= kClusterWalkElements) return {};
    const auto element = element_at(read_at, at, size);
    if (!element) {
      if (size - at < 12) break;  // the file cut within an element's header
      return {};
    }
    if (element->header.id == kCluster) {
      if (starts.size() == kTailClustersTried) starts.erase(starts.begin());
      starts.push_back(at);
      if (!element->header.size) {
        at = element->body();
        continue;
      }
    }
    if (!element->header.size) return {};
    if (*element->header.size >= size - std::min(size, element->body())) break;  // the file cut within it
    at = element->body() + *element->header.size;
  }
  std::reverse(starts.begin(), starts.end());
  return starts;
}

}  // namespace

std::optional<MatroskaTail> matroska_tail(std::span<const std::uint8_t> head, const ReadAt& read_at,
                                          std::uint64_t size) noexcept {
  try {
    std::uint64_t scale = 1000000;
    std::vector<StreamTrack> tracks;
    const std::optional<std::size_t> body =
        segment_head(head, [&](std::uint32_t element, std::span<const std::uint8_t> content) {
          if (element == kTracks) tracks = stream_tracks(content);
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
    // The clusters read, the last first, until every sound and picture track has shown a block.
    std::vector<TailBlock> blocks;
    std::size_t tried = 0;
    const auto every_track_seen = [&] {
      return !tracks.empty() && std::all_of(tracks.begin(), tracks.end(), [&](const StreamTrack& track) {
        return std::any_of(blocks.begin(), blocks.end(), [&](const TailBlock& b) { return b.track == track.number; });
      });
    };
    const auto take = [&](std::uint64_t cluster_at) {
      ++tried;
      if (auto held = cluster_blocks(read_at, cluster_at, size))
        blocks.insert(blocks.end(), held->begin(), held->end());
      return every_track_seen();
    };
    for (std::size_t at = bytes.size() >= 4 ? bytes.size() - 4 : 0; bytes.size() >= 4 && tried < kTailClustersTried;
         --at) {
      if (bytes[at] == 0x1F && bytes[at + 1] == 0x43 && bytes[at + 2] == 0xB6 && bytes[at + 3] == 0x75 &&
          take(from + at)) {
        break;
      }
      if (at == 0) break;
    }
    // No cluster starts there, or those that do hold no block of some track (a camera's clusters of a group of
    // pictures each, at its bit rate, the last one cut within its key picture): the clusters before are found by
    // walking the Segment's elements from its start by their sizes.
    if (!every_track_seen() && from > *body) {
      tried = 0;
      for (const std::uint64_t cluster_at : last_cluster_starts(read_at, *body, size)) {
        if (cluster_at < from && take(cluster_at)) break;
      }
    }
    if (blocks.empty()) return std::nullopt;
    const auto to_ns = [scale](std::int64_t ticks) -> std::optional<std::uint64_t> {
      if (ticks < 0) return std::uint64_t{0};  // a sound block before the clock's start (its codec's delay)
      if (static_cast<std::uint64_t>(ticks) > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
      return static_cast<std::uint64_t>(ticks) * scale;
    };
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    for (const TailBlock& block : blocks) latest = std::max(latest, block.ticks);
    const auto last = to_ns(latest);
    if (!last) return std::nullopt;
    MatroskaTail out;
    out.last_block_ns = *last;
    std::optional<std::uint64_t> end = tracks.empty() ? std::nullopt : std::optional<std::uint64_t>(0);
    for (const StreamTrack& track : tracks) {
      const std::optional<std::uint64_t> ends = track_end_ns(track, blocks, scale);
      end = end && ends ? std::optional<std::uint64_t>(std::max(*end, *ends)) : std::nullopt;
      out.codec_delay_ns = std::max(out.codec_delay_ns, track.delay_ns);
    }
    if (end) out.streams_end_ns = std::max(*end, out.last_block_ns);
    const auto pictures =
        std::find_if(tracks.begin(), tracks.end(), [](const StreamTrack& track) { return track.type == kVideoTrack; });
    if (pictures != tracks.end()) out.pictures_end_ns = track_end_ns(*pictures, blocks, scale);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orva_multimodal::utils::detail
