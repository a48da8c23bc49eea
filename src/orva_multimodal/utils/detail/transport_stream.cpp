#include "transport_stream.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "h264_key_picture.hpp"
#include "opus_packet.hpp"
#include "orva_inference/schema/attachment.hpp"

namespace orva_multimodal::utils::detail {

namespace {

constexpr std::size_t kPacket = 188;
constexpr std::uint8_t kSync = 0x47;
// The detector's name for a transport stream, either layout.
constexpr std::string_view kTransportStreamMime = "video/MP2T";
// The packets read at each end of the file.
constexpr std::size_t kScanBytes = std::size_t{4} << 20U;
// The presentation times of one stream kept for its picture rate.
constexpr std::size_t kRateTimes = 256;
constexpr std::int64_t kClock = 90000;                 // ticks a second
constexpr std::int64_t kWrap = std::int64_t{1} << 33;  // the clock's range

struct StreamTimes {
  bool video = false;
  std::optional<std::int64_t> first;  // the least time at the file's start, from the reference
  std::optional<std::int64_t> last;   // the greatest at its end
  std::vector<std::int64_t> early;    // times at the start, for the picture rate
};

// The least positive spacing of `times` (in any order), 0 when there is none.
std::int64_t least_spacing(std::vector<std::int64_t> times) {
  std::sort(times.begin(), times.end());
  std::int64_t least = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const std::int64_t step = times[i] - times[i - 1];
    if (step > 0 && (least == 0 || step < least)) least = step;
  }
  return least;
}

// A 33-bit time of a PES header, from its five bytes at `t`.
std::int64_t pes_time(const std::uint8_t* t) {
  return (static_cast<std::int64_t>((t[0] >> 1U) & 0x7U) << 30U) | (static_cast<std::int64_t>(t[1]) << 22U) |
         (static_cast<std::int64_t>(t[2] >> 1U) << 15U) | (static_cast<std::int64_t>(t[3]) << 7U) | (t[4] >> 1U);
}

// The ticks from `first` to the 33-bit time `time`, modulo the clock's range around `first`.
std::int64_t ticks_from(std::int64_t first, std::int64_t time) {
  std::int64_t ticks = ((time - first) % kWrap + kWrap) % kWrap;
  if (ticks >= kWrap / 2) ticks -= kWrap;
  return ticks;
}

// Whether the packet at `p` is flagged in error (its transport_error_indicator): a receiver's mark of bytes it could
// not correct, whose times are no evidence of anything.
bool in_error(const std::uint8_t* p) {
  return (p[1] & 0x80U) != 0;
}

// The PSI section that starts in the packet at `p` (after its pointer field) when its table is `table_id`, up to the
// packet's end: a program's tables fit one packet.
std::span<const std::uint8_t> section_in(const std::uint8_t* p, std::uint8_t table_id) {
  if (p[0] != kSync || (p[1] & 0x40U) == 0 || (((p[3] >> 4U) & 0x1U) == 0)) return {};
  std::size_t offset = 4;
  if ((((p[3] >> 4U) & 0x2U) != 0)) offset += 1U + p[4];
  if (offset >= kPacket) return {};
  offset += 1U + p[offset];  // the pointer field
  if (offset + 3 > kPacket || p[offset] != table_id) return {};
  const std::size_t length = 3U + ((static_cast<std::size_t>(p[offset + 1] & 0x0fU) << 8U) | p[offset + 2]);
  return {p + offset, std::min(length, kPacket - offset)};
}

class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, TransportStreamLayout layout, const TransportStreamClock* clock)
      : bytes_(bytes), layout_(layout), clock_(clock) {}

  // Reads the packets that start in the bytes [from, to), `from` a packet's start or the place to find one again
  // from; `at_end` says which end of the file they are. Returns where the packet after the last one read starts.
  std::size_t scan(std::size_t from, std::size_t to, bool at_end) {
    std::size_t at = from;
    while (at < to && at + layout_.first + kPacket <= bytes_.size()) {
      const std::uint8_t* p = bytes_.data() + at + layout_.first;
      if (p[0] != kSync) {  // bytes that are no packet: on from where the packets go on
        const std::optional<std::size_t> found = resync_transport_stream(bytes_, at, layout_, /*ends_file=*/true);
        if (!found) return bytes_.size();
        at = *found;
        continue;
      }
      const std::size_t offset_in_file = at;
      at += layout_.stride;
      // no start of a PES packet, or one in error
      if ((p[1] & 0x40U) == 0 || in_error(p)) continue;
      const unsigned pid = ((p[1] & 0x1fU) << 8U) | p[2];
      if (!at_end) read_tables(p, pid);
      std::size_t offset = 4;
      const unsigned control = (p[3] >> 4U) & 0x3U;
      if ((control & 0x1U) == 0) continue;  // no payload
      if ((control & 0x2U) != 0) offset += 1U + p[4];
      if (offset + 14 > kPacket) continue;
      const std::uint8_t* pes = p + offset;
      if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) continue;
      const std::uint8_t id = pes[3];
      const bool video = id >= 0xe0 && id <= 0xef;
      // The private stream and the extended one (0xfd), which Blu-ray's M2TS gives AC-3, E-AC-3, DTS and TrueHD.
      const bool sound = (id >= 0xc0 && id <= 0xdf) || id == 0xbd || id == 0xfd;
      if ((!video && !sound) || (pes[7] & 0x80U) == 0) continue;  // another stream, or no presentation time
      // On the clock followed through the file: after a join, moved on from where the clock before it was.
      const std::int64_t shift = clock_ != nullptr ? clock_->shift_at(offset_in_file, pid, pes_time(pes + 9)) / 300 : 0;
      const std::int64_t pts = pes_time(pes + 9) + shift;
      if (!reference_) reference_ = pts;
      // Modulo the clock's range, around the file's first time: a time up to half the range before it is early.
      std::int64_t from_reference = ((pts - *reference_) % kWrap + kWrap) % kWrap;
      if (from_reference >= kWrap / 2) from_reference -= kWrap;
      auto& stream = streams_[pid];
      stream.video = video;
      if (at_end) {
        stream.last = std::max(stream.last.value_or(from_reference), from_reference);
      } else {
        stream.first = std::min(stream.first.value_or(from_reference), from_reference);
        if (stream.early.size() < kRateTimes) stream.early.push_back(from_reference);
        stream.last = std::max(stream.last.value_or(from_reference), from_reference);
      }
    }
    return at;
  }

  // The length is that of the longest program, each from its own earliest time to its own end, as ffprobe counts
  // a stream of several programs (a broadcast multiplex): their clocks need not agree. The streams no program map
  // read names count as one program.
  [[nodiscard]] TransportStreamTiming timing() const {
    TransportStreamTiming out;
    std::optional<std::int64_t> first;
    std::map<unsigned, std::int64_t> program_first;
    for (const auto& [pid, stream] : streams_) {
      if (!stream.first) continue;
      first = std::min(first.value_or(*stream.first), *stream.first);
      const auto [at, added] = program_first.emplace(program(pid), *stream.first);
      if (!added) at->second = std::min(at->second, *stream.first);
    }
    if (!first) return out;
    std::optional<std::int64_t> longest;
    bool video_seen = false;
    for (const auto& [pid, stream] : streams_) {
      if (!stream.first || !stream.last) continue;
      // A picture is shown for one picture's time; a sound packet holds several frames of unknown length, so
      // sound counts to its last packet's start, as ffmpeg counts a transport stream's length.
      const std::int64_t frame = stream.video ? least_spacing(stream.early) : 0;
      const std::int64_t ends = *stream.last + frame;
      const std::int64_t length = ends - program_first.at(program(pid));
      longest = std::max(longest.value_or(length), length);
      if (stream.video && !video_seen) {
        video_seen = true;
        if (frame > 0) out.frame_rate = static_cast<double>(kClock) / static_cast<double>(frame);
        if (ends > *first) out.pictures_end = static_cast<double>(ends - *first) / kClock;
      }
    }
    if (longest && *longest > 0) out.seconds = static_cast<double>(*longest) / kClock;
    return out;
  }

 private:
  // The program association table (PID 0) names each program's map; a map names its program's streams.
  void read_tables(const std::uint8_t* p, unsigned pid) {
    if (pid == 0) {
      const auto pat = section_in(p, 0x00);
      for (std::size_t at = 8; pat.size() >= 12 && at + 4 <= pat.size() - 4; at += 4) {
        const unsigned number = (pat[at] << 8U) | pat[at + 1];
        if (number != 0) maps_[((pat[at + 2] & 0x1fU) << 8U) | pat[at + 3]] = number;  // not the network table
      }
      return;
    }
    const auto map = maps_.find(pid);
    if (map == maps_.end()) return;
    const auto pmt = section_in(p, 0x02);
    if (pmt.size() < 16) return;
    for (std::size_t at = 12 + (((pmt[10] & 0x0fU) << 8U) | pmt[11]); at + 5 <= pmt.size() - 4;
         at += 5 + (((pmt[at + 3] & 0x0fU) << 8U) | pmt[at + 4])) {
      programs_[((pmt[at + 1] & 0x1fU) << 8U) | pmt[at + 2]] = map->second;
    }
  }
  // The program of stream `pid`; 0 where no map read names it.
  [[nodiscard]] unsigned program(unsigned pid) const {
    const auto found = programs_.find(pid);
    return found == programs_.end() ? 0 : found->second;
  }

  std::span<const std::uint8_t> bytes_;
  TransportStreamLayout layout_;
  const TransportStreamClock* clock_;
  std::map<unsigned, unsigned> maps_;      // a map's PID: its program's number
  std::map<unsigned, unsigned> programs_;  // a stream's PID: its program's number
  std::optional<std::int64_t> reference_;
  std::map<unsigned, StreamTimes> streams_;
};

// The presentation time of the packet at `p` when it starts a PES packet that has one, with what its stream id says
// it is, its PID and its decoding time when it has one; none for a packet in error.
struct PacketStart {
  unsigned pid = 0;
  bool sound = false;  // MPEG audio or AAC
  // The private stream AC-3, E-AC-3 and DTS ride in, and DVB subtitles and teletext, or the extended stream id
  // (0xfd) Blu-ray's M2TS gives AC-3, E-AC-3, DTS and TrueHD, and VC-1: sound where the program map says so.
  bool private_stream = false;
  bool video = false;
  std::int64_t pts = 0;
  std::optional<std::int64_t> dts;
};
std::optional<PacketStart> packet_start(const std::uint8_t* p) {
  if (p[0] != kSync || (p[1] & 0x40U) == 0 || in_error(p)) return std::nullopt;
  const unsigned control = (p[3] >> 4U) & 0x3U;
  if ((control & 0x1U) == 0) return std::nullopt;
  std::size_t offset = 4;
  if ((control & 0x2U) != 0) offset += 1U + p[4];
  if (offset + 14 > kPacket) return std::nullopt;
  const std::uint8_t* pes = p + offset;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80U) == 0) return std::nullopt;
  const std::uint8_t id = pes[3];
  PacketStart start{.pid = ((p[1] & 0x1fU) << 8U) | p[2],
                    .sound = id >= 0xc0 && id <= 0xdf,
                    .private_stream = id == 0xbd || id == 0xfd,
                    .video = id >= 0xe0 && id <= 0xef,
                    .pts = pes_time(pes + 9)};
  if ((pes[7] & 0x40U) != 0 && offset + 19 <= kPacket) start.dts = pes_time(pes + 14);
  return start;
}

// Where the payload of the packet at `p` starts, past its PES header when `start` (it starts a PES packet); none
// when it carries no payload.
std::optional<std::size_t> payload_offset(const std::uint8_t* p, bool start) {
  const unsigned control = (p[3] >> 4U) & 0x3U;
  if ((control & 0x1U) == 0) return std::nullopt;
  std::size_t offset = 4;
  if ((control & 0x2U) != 0) offset += 1U + p[4];
  if (start) offset += offset + 9 <= kPacket ? 9U + p[offset + 8] : kPacket;
  if (offset >= kPacket) return std::nullopt;
  return offset;
}

// A sound frame as its header (its first 7 bytes) gives it: its bytes, its samples and their rate. AAC in ADTS
// (1024 samples a block), MPEG audio (384 samples in layer I, 1152 in layer II, 1152 or 576 in layer III), AC-3
// (1536) and E-AC-3 (256 a block; a dependent substream's frame adds no samples). None for any other bytes.
struct SoundFrame {
  std::size_t bytes = 0;
  unsigned samples = 0;
  unsigned rate = 0;
};
std::optional<SoundFrame> sound_frame(const std::array<std::uint8_t, 7>& h) {
  if (h[0] == 0xFF && (h[1] & 0xF6U) == 0xF0U) {  // ADTS: layer 0
    constexpr std::array<unsigned, 13> kRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};
    const unsigned index = (h[2] >> 2U) & 0xFU;
    const std::size_t bytes = ((h[3] & 0x3U) << 11U) | (h[4] << 3U) | (h[5] >> 5U);
    if (index >= kRates.size() || bytes < 7) return std::nullopt;
    return SoundFrame{.bytes = bytes, .samples = 1024U * ((h[6] & 0x3U) + 1U), .rate = kRates[index]};
  }
  if (h[0] == 0xFF && (h[1] & 0xE0U) == 0xE0U) {   // MPEG audio
    const unsigned version = (h[1] >> 3U) & 0x3U;  // 0: 2.5, 2: 2, 3: 1
    const unsigned layer = 4U - ((h[1] >> 1U) & 0x3U);
    const unsigned bitrate_index = h[2] >> 4U;
    const unsigned rate_index = (h[2] >> 2U) & 0x3U;
    if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
      return std::nullopt;
    }
    constexpr unsigned kKbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layers II and III
    };
    constexpr unsigned kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const unsigned rate = kRates[rate_index] >> (mpeg1 ? 0U : version == 2 ? 1U : 2U);
    const unsigned bitrate = 1000U * kKbps[mpeg1 ? layer - 1 : layer == 1 ? 3 : 4][bitrate_index];
    const unsigned padding = (h[2] >> 1U) & 0x1U;
    if (layer == 1) return SoundFrame{.bytes = (12U * bitrate / rate + padding) * 4U, .samples = 384, .rate = rate};
    const unsigned samples = layer == 3 && !mpeg1 ? 576 : 1152;
    return SoundFrame{.bytes = samples / 8U * bitrate / rate + padding, .samples = samples, .rate = rate};
  }
  if (h[0] == 0x0B && h[1] == 0x77) {  // AC-3 and E-AC-3
    const unsigned bsid = h[5] >> 3U;
    const unsigned fscod = h[4] >> 6U;
    if (bsid <= 10) {
      constexpr unsigned kKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                      192, 224, 256, 320, 384, 448, 512, 576, 640};
      constexpr unsigned kRates[3] = {48000, 44100, 32000};
      const unsigned code = h[4] & 0x3FU;
      if (fscod == 3 || code >= 38) return std::nullopt;
      // 16-bit words of 1536 samples at the rate, those of 44.1 kHz padded by one every other size code
      const unsigned words = kKbps[code / 2] * 96000U / kRates[fscod] + (fscod == 1 ? code & 0x1U : 0U);
      return SoundFrame{.bytes = words * 2U, .samples = 1536, .rate = kRates[fscod]};
    }
    if (bsid > 16) return std::nullopt;
    const std::size_t bytes = ((((h[2] & 0x7U) << 8U) | h[3]) + 1U) * 2U;
    const bool dependent = (h[2] >> 6U) == 1;
    constexpr unsigned kBlocks[4] = {1, 2, 3, 6};
    const unsigned rate = fscod == 3 ? std::array<unsigned, 4>{24000, 22050, 16000, 0}[(h[4] >> 4U) & 0x3U]
                                     : std::array<unsigned, 3>{48000, 44100, 32000}[fscod];
    if (rate == 0) return std::nullopt;
    const unsigned blocks = fscod == 3 ? 6 : kBlocks[(h[4] >> 4U) & 0x3U];
    return SoundFrame{.bytes = bytes, .samples = dependent ? 0 : 256U * blocks, .rate = rate};
  }
  return std::nullopt;
}

// An Opus access unit as its control header gives it (ffmpeg's and GStreamer's muxers write one before each packet:
// the prefix 0x7FE0 with its trim and extension flags, the packet's size in bytes of 255 and a last one, the trims
// and the extension), read from the first bytes of `unit`: the header's and the packet's bytes and the packet's
// samples at 48 kHz, by its table of contents. None where `unit` is no such header, or ends before the packet's
// table of contents.
std::optional<SoundFrame> opus_unit(std::span<const std::uint8_t> unit) {
  if (unit.size() < 3 || unit[0] != 0x7F || (unit[1] & 0xE0U) != 0xE0U) return std::nullopt;
  std::size_t at = 2;
  std::size_t size = 0;
  for (;;) {
    if (at >= unit.size()) return std::nullopt;
    const unsigned byte = unit[at++];
    size += byte;
    if (byte != 0xFF) break;
  }
  if ((unit[1] & 0x10U) != 0) at += 2;  // the start trim
  if ((unit[1] & 0x08U) != 0) at += 2;  // the end trim
  if ((unit[1] & 0x04U) != 0) at = at < unit.size() ? at + 1U + unit[at] : unit.size();
  if (size == 0 || at >= unit.size()) return std::nullopt;
  const std::uint64_t samples = opus_packet_samples(unit.subspan(at, std::min(size, unit.size() - at)));
  if (samples == 0) return std::nullopt;
  return SoundFrame{.bytes = at + size, .samples = static_cast<unsigned>(samples), .rate = 48000};
}

// Whether the packet at `p` carries a program clock reference.
bool has_clock_reference(const std::uint8_t* p) {
  const unsigned control = (p[3] >> 4U) & 0x3U;
  return p[0] == kSync && !in_error(p) && (control & 0x2U) != 0 && p[4] > 0 && (p[5] & 0x10U) != 0;
}

}  // namespace

std::optional<double> read_transport_stream_sound_lead(std::span<const std::uint8_t> head) noexcept {
  const auto layout = transport_stream_layout(head);
  if (!layout) return std::nullopt;
  try {
    const std::size_t packets = (head.size() - layout->first) / layout->stride;
    std::optional<std::int64_t> reference;  // the first time read: the others are counted from it, modulo the range
    std::optional<std::int64_t> first;      // the earliest time of any stream
    std::optional<std::int64_t> last;       // the latest time read
    std::map<unsigned, bool> early;         // the sound streams with a packet before the first clock reference
    std::optional<std::int64_t> reached;    // where the sound a seek reaches starts, the latest of those streams
    bool referenced = false;
    TransportStreamPrivateSound private_sound;
    for (std::size_t packet = 0; packet < packets; ++packet) {
      const std::uint8_t* p = head.data() + layout->first + packet * layout->stride;
      if (!referenced && has_clock_reference(p)) {
        referenced = true;
        if (early.empty()) return 0.0;
      }
      private_sound.read(p);
      const auto start = packet_start(p);
      if (!start) continue;
      if (!reference) reference = start->pts;
      std::int64_t at = ((start->pts - *reference) % kWrap + kWrap) % kWrap;
      if (at >= kWrap / 2) at -= kWrap;
      first = std::min(first.value_or(at), at);
      last = std::max(last.value_or(at), at);
      if (!start->sound && !(start->private_stream && private_sound.sound(start->pid))) continue;
      if (!referenced) {
        early.emplace(start->pid, false);
        continue;
      }
      const auto stream = early.find(start->pid);
      if (stream == early.end() || stream->second) continue;
      stream->second = true;
      reached = std::max(reached.value_or(at), at);
      if (std::all_of(early.begin(), early.end(), [](const auto& s) { return s.second; })) {
        return static_cast<double>(*reached - *first) / kClock;
      }
    }
    if (early.empty() || !first) return 0.0;
    return static_cast<double>(*last - *first) / kClock;
  } catch (...) {  // no memory for the streams
    return 0.0;
  }
}

double read_transport_stream_sound_reach(std::span<const std::uint8_t> head) noexcept {
  const auto layout = transport_stream_layout(head);
  if (!layout) return 0;
  try {
    const std::size_t packets = (head.size() - layout->first) / layout->stride;
    std::vector<std::int64_t> sound;  // the times of the sound packets before the first reference
    TransportStreamPrivateSound private_sound;
    for (std::size_t packet = 0; packet < packets; ++packet) {
      const std::uint8_t* p = head.data() + layout->first + packet * layout->stride;
      if (has_clock_reference(p) && p[4] >= 7) {
        const std::uint8_t* r = p + 6;
        const std::int64_t reference =
            (static_cast<std::int64_t>(r[0]) << 25U) | (static_cast<std::int64_t>(r[1]) << 17U) |
            (static_cast<std::int64_t>(r[2]) << 9U) | (static_cast<std::int64_t>(r[3]) << 1U) | (r[4] >> 7U);
        std::int64_t reach = 0;
        for (const std::int64_t time : sound) reach = std::max(reach, ticks_from(reference, time));
        return static_cast<double>(reach) / kClock;
      }
      private_sound.read(p);
      const auto start = packet_start(p);
      if (start && (start->sound || (start->private_stream && private_sound.sound(start->pid)))) {
        sound.push_back(start->pts);
      }
    }
    return 0;
  } catch (...) {  // no memory for the times
    return 0;
  }
}

std::optional<std::size_t> resync_transport_stream(std::span<const std::uint8_t> bytes, std::size_t from,
                                                   TransportStreamLayout layout, bool ends_file) noexcept {
  if (layout.stride < kPacket) return std::nullopt;
  for (std::size_t at = from; at + layout.first + kPacket <= bytes.size(); ++at) {
    if (bytes[at + layout.first] != kSync) continue;
    bool found = true;
    for (std::size_t k = 1; found && k <= kResyncPackets; ++k) {
      const std::size_t sync = at + layout.first + k * layout.stride;
      if (sync >= bytes.size()) {
        found = ends_file;
        break;
      }
      found = bytes[sync] == kSync;
    }
    if (found) return at;
  }
  return std::nullopt;
}

std::optional<TransportStreamLayout> transport_stream_layout(std::span<const std::uint8_t> head) noexcept {
  head = head.first(std::min(head.size(), kTransportStreamHeadBytes));
  // Most files open with neither sync byte: they are told apart without asking the detector.
  if (head.size() <= 4 || (head[0] != kSync && head[4] != kSync)) return std::nullopt;
  try {
    if (orva_inference::sniff_mime_type(head) != kTransportStreamMime) return std::nullopt;
  } catch (...) {  // no detector: nothing is taken for a stream
    return std::nullopt;
  }
  if (head[0] == kSync && head.size() > kPacket && head[kPacket] == kSync) return TransportStreamLayout{};
  return TransportStreamLayout{.first = 4, .stride = 192};
}

namespace {

// Calls `each` with each packet of `bytes` (the packet's 188 bytes from its sync byte), `bytes` from a packet's start
// of `layout`, in order until it returns true; after bytes that are no packet, on from where the packets are found
// again (resync_transport_stream).
template <typename Each>
void each_packet(std::span<const std::uint8_t> bytes, TransportStreamLayout layout, Each each) {
  std::size_t at = 0;
  while (at + layout.first + kPacket <= bytes.size()) {
    const std::uint8_t* p = bytes.data() + at + layout.first;
    if (p[0] != kSync) {
      const std::optional<std::size_t> found = resync_transport_stream(bytes, at, layout, /*ends_file=*/true);
      if (!found) return;
      at = *found;
      continue;
    }
    if (each(p)) return;
    at += layout.stride;
  }
}

}  // namespace

std::optional<std::int64_t> first_presentation_time(std::span<const std::uint8_t> bytes,
                                                    TransportStreamLayout layout) noexcept {
  if (bytes.size() <= layout.first || layout.stride < kPacket) return std::nullopt;
  std::optional<std::int64_t> first;
  each_packet(bytes, layout, [&](const std::uint8_t* p) {
    if (const auto start = packet_start(p)) first = start->pts;
    return first.has_value();
  });
  return first;
}

std::optional<std::int64_t> last_presentation_time(std::span<const std::uint8_t> bytes,
                                                   TransportStreamLayout layout) noexcept {
  if (bytes.size() <= layout.first || layout.stride < kPacket) return std::nullopt;
  std::optional<std::int64_t> last;
  each_packet(bytes, layout, [&](const std::uint8_t* p) {
    if (const auto start = packet_start(p)) last = start->pts;
    return false;
  });
  return last;
}

std::optional<PesTimes> pes_header_times(std::span<const std::uint8_t> packet) noexcept {
  if (packet.size() < kPacket) return std::nullopt;
  const std::optional<PacketStart> start = packet_start(packet.data());
  if (!start) return std::nullopt;
  return PesTimes{.pts = start->pts, .dts = start->dts};
}

bool clock_wrapped(std::int64_t first, std::int64_t last) noexcept {
  // A file shorter than half the clock's range whose last time lies that far below its first has wrapped; the
  // times of streams side by side (sound ahead of pictures, B-frames) differ by far less.
  return first - last > kWrap / 2;
}

std::optional<std::int64_t> first_clock_reference(std::span<const std::uint8_t> bytes,
                                                  TransportStreamLayout layout) noexcept {
  if (bytes.size() <= layout.first || layout.stride < kPacket) return std::nullopt;
  const std::size_t packets = (bytes.size() - layout.first) / layout.stride;
  for (std::size_t packet = 0; packet < packets; ++packet) {
    const std::uint8_t* p = bytes.data() + layout.first + packet * layout.stride;
    if (!has_clock_reference(p) || p[4] < 7) continue;
    const std::uint8_t* r = p + 6;
    return (static_cast<std::int64_t>(r[0]) << 25U) | (static_cast<std::int64_t>(r[1]) << 17U) |
           (static_cast<std::int64_t>(r[2]) << 9U) | (static_cast<std::int64_t>(r[3]) << 1U) | (r[4] >> 7U);
  }
  return std::nullopt;
}

bool transport_stream_clock_wraps(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) noexcept {
  const auto layout = transport_stream_layout(head);
  if (!layout) return false;
  const std::optional<std::int64_t> first = first_presentation_time(head, *layout);
  const std::optional<std::int64_t> last = last_presentation_time(tail, *layout);
  const std::optional<std::int64_t> reference = first_clock_reference(head, *layout);
  return first && last && (clock_wrapped(*first, *last) || (reference && clock_wrapped(*reference, *last)));
}

namespace {

// Whether a program map table's stream of type `type` with the descriptors `descriptors` carries sound.
bool sound_stream(unsigned type, std::span<const std::uint8_t> descriptors) {
  switch (type) {
    case 0x03:  // MPEG-1 audio
    case 0x04:  // MPEG-2 audio
    case 0x0F:  // AAC in ADTS
    case 0x11:  // AAC in LATM
    case 0x80:  // Blu-ray LPCM
    case 0x81:  // AC-3
    case 0x82:  // DTS
    case 0x83:  // Dolby TrueHD
    case 0x84:  // E-AC-3 (Blu-ray)
    case 0x85:  // DTS-HD
    case 0x86:  // DTS-HD master audio
    case 0x87:  // E-AC-3 (ATSC)
    case 0xA1:  // Blu-ray secondary E-AC-3
    case 0xA2:  // Blu-ray secondary DTS-HD
      return true;
    case 0x06:  // private data: sound where its descriptors say so (DVB's, or a registration)
      for (std::size_t at = 0; at + 2 <= descriptors.size(); at += 2U + descriptors[at + 1]) {
        const unsigned tag = descriptors[at];
        if (tag == 0x6A || tag == 0x7A || tag == 0x7B || tag == 0x7C) return true;  // AC-3, E-AC-3, DTS, AAC
        if (tag == 0x05 && at + 6 <= descriptors.size() && descriptors[at + 1] >= 4) {
          const std::string_view format(reinterpret_cast<const char*>(descriptors.data() + at + 2), 4);
          if (format == "AC-3" || format == "EAC3" || format == "DTS1" || format == "DTS2" || format == "DTS3" ||
              format == "Opus") {
            return true;
          }
        }
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

void TransportStreamPrivateSound::read(const std::uint8_t* p) noexcept {
  if (p[0] != kSync) return;
  const unsigned pid = ((p[1] & 0x1fU) << 8U) | p[2];
  if (pid == 0) {
    // Each entry of the association table is a program number and its map's PID (program 0: the network table).
    const auto pat = section_in(p, 0x00);
    for (std::size_t at = 8; pat.size() >= 12 && at + 4 <= pat.size() - 4; at += 4) {
      if (((pat[at] << 8U) | pat[at + 1]) != 0) maps_[((pat[at + 2] & 0x1fU) << 8U) | pat[at + 3]] = true;
    }
    return;
  }
  if (!maps_[pid]) return;
  const auto pmt = section_in(p, 0x02);
  if (pmt.size() < 16) return;
  const std::size_t end = pmt.size() - 4;  // before the CRC
  std::size_t at = 12 + (((pmt[10] & 0x0fU) << 8U) | pmt[11]);
  while (at + 5 <= end) {
    const unsigned stream = ((pmt[at + 1] & 0x1fU) << 8U) | pmt[at + 2];
    const std::size_t length = ((pmt[at + 3] & 0x0fU) << 8U) | pmt[at + 4];
    const std::size_t descriptors = std::min(length, end - (at + 5));
    named_[stream] = true;
    sound_[stream] = sound_stream(pmt[at], pmt.subspan(at + 5, descriptors));
    at += 5 + length;
  }
}

std::int64_t TransportStreamClock::shift_at(std::uint64_t offset, unsigned pid,
                                            std::optional<std::int64_t> pts) const noexcept {
  const bool pictures = pid < picture_pids.size() && picture_pids[pid];
  // Both places of the joins rise through the file: a join's pictures lie at or after the join before it.
  const auto after = std::upper_bound(
      joins.begin(), joins.end(), offset,
      [pictures](std::uint64_t at, const ClockJoin& join) { return at < (pictures ? join.pictures : join.offset); });
  // A picture between the last join and the next one's pictures that is shown at or after them moves with them.
  if (pictures && pts && after != joins.end() && after->shown &&
      (after == joins.begin() || std::prev(after)->offset <= offset) && ticks_from(*after->shown, *pts) >= 0) {
    return after->shift;
  }
  return after == joins.begin() ? 0 : std::prev(after)->shift;
}

std::uint64_t TransportStreamClock::file_offset(std::uint64_t counted) const noexcept {
  const auto after = std::upper_bound(resyncs.begin(), resyncs.end(), counted,
                                      [](std::uint64_t at, const Resync& resync) { return at < resync.counted; });
  return after == resyncs.begin() ? counted : counted + std::prev(after)->passed;
}

bool TransportStreamClock::shifts_kept(std::uint64_t from, std::uint64_t to) const noexcept {
  return !dropped_from || to <= *dropped_from || from >= joins[kMostClockJoins / 2].offset;
}

void TransportStreamClockWalk::SoundFrames::start_packet() noexcept {
  constexpr std::int64_t kTicks = kClock * 300;
  // The last Opus units of the packet that ended, shorter than a header's bytes.
  if (!lost_ && held_ > 0 && header_[0] == 0x7F) {
    while (held_ > 0 && header_[0] == 0x7F) {
      const std::optional<SoundFrame> unit = opus_unit(std::span<const std::uint8_t>(header_.data(), held_));
      if (!unit || unit->bytes > held_ || !count(unit->samples, unit->rate)) break;
      held_ -= unit->bytes;
      std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(unit->bytes), held_, header_.begin());
    }
    held_ = 0;  // a packet starts with a unit of its own
  }
  const bool known = !lost_ && rate_ > 0 && samples_ > 0;
  length_ = known ? samples_ * kTicks / rate_ : 0;
  last_frame_ = known ? before_last_ * kTicks / rate_ : 0;
  samples_ = 0;
  before_last_ = 0;
  rate_ = 0;
  if (lost_) {  // looked for again where this packet's payload starts
    lost_ = false;
    held_ = 0;
    skip_ = 0;
  }
}

void TransportStreamClockWalk::SoundFrames::read(std::span<const std::uint8_t> payload) noexcept {
  while (!payload.empty() && !lost_) {
    if (skip_ > 0) {
      const std::size_t passed = std::min(skip_, payload.size());
      skip_ -= passed;
      payload = payload.subspan(passed);
      continue;
    }
    // A frame's header, or an Opus unit's control header and the start of its packet.
    const bool opus = held_ > 0 && header_[0] == 0x7F;
    const std::size_t wanted = opus ? header_.size() : kFrameHeader;
    if (held_ > wanted) {  // cannot happen: what an Opus unit leaves starts the next unit
      lost_ = true;
      return;
    }
    const std::size_t taken = std::min(wanted - held_, payload.size());
    std::copy_n(payload.begin(), taken, header_.begin() + static_cast<std::ptrdiff_t>(held_));
    held_ += taken;
    payload = payload.subspan(taken);
    if (held_ < wanted) continue;               // the next payload holds the rest
    if (!opus && header_[0] == 0x7F) continue;  // an Opus unit: its header is read on
    if (opus) {
      // An Opus unit may be shorter than the bytes read for it (a packet of silence is 3): those after it are held.
      const std::optional<SoundFrame> unit = opus_unit(std::span<const std::uint8_t>(header_.data(), held_));
      if (!unit || !count(unit->samples, unit->rate)) {
        lost_ = true;
        return;
      }
      const std::size_t kept = unit->bytes < held_ ? held_ - unit->bytes : 0;
      skip_ = unit->bytes > held_ ? unit->bytes - held_ : 0;
      std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(held_ - kept), kept, header_.begin());
      held_ = kept;
      // What follows a unit in its packet is the next unit.
      if (kept > 0 && header_[0] != 0x7F) {
        lost_ = true;
        return;
      }
      continue;
    }
    held_ = 0;
    std::array<std::uint8_t, kFrameHeader> h{};
    std::copy_n(header_.begin(), h.size(), h.begin());
    const std::optional<SoundFrame> frame = sound_frame(h);
    if (!frame || frame->bytes < h.size() || !count(frame->samples, frame->rate)) {
      lost_ = true;
      return;
    }
    skip_ = frame->bytes - h.size();
  }
}

bool TransportStreamClockWalk::SoundFrames::count(unsigned samples, unsigned rate) noexcept {
  // A packet's samples are bounded (a day's at 48 kHz) so that its length in 27 MHz units stays in range.
  constexpr std::int64_t kMostSamples = std::int64_t{1} << 32U;
  if ((samples > 0 && rate_ != 0 && rate != rate_) || samples_ >= kMostSamples) return false;
  if (samples > 0) {
    rate_ = rate;
    before_last_ = samples_;
    samples_ += samples;
  }
  return true;
}

namespace {
constexpr std::int64_t kTicks = kClock * 300;  // 27 MHz ticks a second
constexpr auto kGap = static_cast<std::int64_t>(kSparseReferenceGap * kTicks);
// How far a time may step back before it is taken for a jump: ffmpeg's tenth of a second.
constexpr std::int64_t kJitter = kTicks / 10;
}  // namespace

std::size_t TransportStreamClockWalk::read(std::span<const std::uint8_t> window, std::uint64_t offset) noexcept {
  // The payload of the packet at `p` to the frames of its sound stream.
  const auto read_sound = [](const std::uint8_t* p, bool start, Stream& stream) {
    if (!stream.sound) return;
    if (const std::optional<std::size_t> at = payload_offset(p, start)) {
      stream.frames.read(std::span<const std::uint8_t>(p + *at, kPacket - *at));
    }
  };
  std::size_t read = 0;
  while (read + layout_.first + kPacket <= window.size()) {
    const std::uint8_t* p = window.data() + read + layout_.first;
    // Bytes that are no packet, or the window after one that ended looking for the packets: on from where the
    // packets go on (a sync byte there may be a payload's).
    if (p[0] != kSync || resyncing_) {
      const std::optional<std::size_t> found = resync_transport_stream(window, read, layout_, /*ends_file=*/false);
      if (found) {
        resyncing_ = false;
        passed_ += *found - read;
        if (clock_ && clock_->resyncs.size() < kMostClockJoins) {
          try {
            clock_->resyncs.push_back({.counted = offset + *found - passed_, .passed = passed_});
          } catch (...) {  // no memory for it: the places after it are not moved
          }
        }
        read = *found;
        continue;
      }
      // Read again with the next window from the first place the packets after it are not all in this one.
      const std::size_t unsure = layout_.first + kResyncPackets * layout_.stride;
      resyncing_ = true;
      if (window.size() <= read + unsure) return read;
      passed_ += window.size() - unsure - read;  // passed over here, though the place is found in the next window
      return window.size() - unsure;
    }
    const std::uint64_t at = offset + read;
    read += layout_.stride;
    if (in_error(p)) {  // a packet in error counts for nothing, nor does the hole it leaves in its stream
      if (const auto stream = streams_.find(((p[1] & 0x1fU) << 8U) | p[2]); stream != streams_.end()) {
        stream->second.unread = true;
      }
      continue;
    }
    try {
      if (has_clock_reference(p) && p[4] >= 7) {
        const unsigned pid = ((p[1] & 0x1fU) << 8U) | p[2];
        if (!carrier_) carrier_ = pid;
        const std::uint8_t* r = p + 6;
        const std::int64_t base = (static_cast<std::int64_t>(r[0]) << 25U) | (static_cast<std::int64_t>(r[1]) << 17U) |
                                  (static_cast<std::int64_t>(r[2]) << 9U) | (static_cast<std::int64_t>(r[3]) << 1U) |
                                  (r[4] >> 7U);
        const std::int64_t raw = base * 300 + (((r[4] & 0x1U) << 8U) | r[5]);
        if (pid == *carrier_) {
          if (!clock_) {
            clock_ = TransportStreamClock{.first_reference = raw};
            now_ = raw;
            now_offset_ = at;
          } else {
            follow_reference(raw, at);
          }
        }
      }
      private_sound_.read(p);
      const auto start = packet_start(p);
      const bool sound = start && (start->sound || (start->private_stream && private_sound_.sound(start->pid)));
      if (start && clock_ && (sound || start->video)) {
        Stream& stream = streams_[start->pid];
        stream.sound = sound;
        sound_pids_[start->pid] = sound;
        clock_->picture_pids[start->pid] = start->video;
        if (stream.sound) stream.frames.start_packet();
        follow_packet(start->dts.value_or(start->pts) * 300, start->pid, stream, at);
        if (start->video) {
          const Stream::Start here{.offset = at, .pts = start->pts};
          stream.starts = {stream.starts[1].has_value() ? stream.starts[1] : here, here};
          note_picture(at, start->pts);
          if (stream.last) {
            shown_[shown_next_] = unwrapped(start->pts * 300, *stream.last);
            shown_next_ = (shown_next_ + 1) % shown_.size();
          }
        }
        read_sound(p, true, stream);
      } else if (const unsigned pid = ((p[1] & 0x1fU) << 8U) | p[2];
                 !start && sound_pids_[pid] && p[0] == kSync && (p[1] & 0x40U) == 0) {
        read_sound(p, false, streams_[pid]);
      }
    } catch (...) {  // no memory for a stream or a join: the clock is followed without it
    }
  }
  return read;
}

std::int64_t TransportStreamClockWalk::unwrapped(std::int64_t raw, std::int64_t around) const noexcept {
  constexpr std::int64_t kRange = kWrap * 300;  // the 27 MHz clock's range
  std::int64_t step = ((raw + shift_ - around) % kRange + kRange) % kRange;
  if (step >= kRange / 2) step -= kRange;
  return around + step;
}

bool TransportStreamClockWalk::slide(std::int64_t at) const noexcept {
  return std::any_of(shown_.begin(), shown_.end(),
                     [at](const std::optional<std::int64_t>& shown) { return shown && *shown >= at - kJitter; });
}

std::int64_t TransportStreamClockWalk::next(const Stream* stream) const noexcept {
  if (stream != nullptr && stream->last) {
    if (stream->frames.length() > 0) return *stream->last + stream->frames.length();
    if (stream->step > 0) return *stream->last + stream->step;
  }
  return now_ + reference_step_;
}

void TransportStreamClockWalk::add_join(const ClockJoin& join) {
  if (clock_->joins.size() >= kMostClockJoins) {
    const auto from = clock_->joins.begin() + static_cast<std::ptrdiff_t>(kMostClockJoins / 2);
    if (!clock_->dropped_from) clock_->dropped_from = from->offset;
    clock_->joins.erase(from, from + static_cast<std::ptrdiff_t>(kMostClockJoins / 4));
  }
  clock_->joins.push_back(join);
}

// A reference that steps back or past the cap is a jump, unless the pictures stepped with it (a slide). A packet's
// time may lie far ahead of the reference (at a picture a second, the sound is written up to 10 s ahead of it), and
// a sparse stream (subtitles) may step far on: only the references tell a jump on. What follows the jump goes on
// from where the stream it is met in was, as ffmpeg plays it: the first packet with a time after it places it
// (pending_). A reference that steps back confirms a join a packet proposed before it.
void TransportStreamClockWalk::follow_reference(std::int64_t raw, std::uint64_t offset) {
  std::int64_t at = unwrapped(raw, now_);
  const auto jumps = [&] { return at - now_ < -kJitter || (at - now_ > kGap && !slide(at)); };
  if (proposed_ && at - now_ < -kJitter) {
    confirm();
    at = unwrapped(raw, now_);
  }
  if (jumps()) {
    proposed_.reset();
    shown_left_ = 0;
    const std::int64_t target = now_ + reference_step_;
    shift_ += target - at;
    add_join(ClockJoin{.offset = offset, .shift = shift_, .pictures = offset});
    pending_ = true;
    now_ = target;
  } else {
    if (at > now_) {
      // A slide's step is no spacing of the clock's references, but the clock ran on that far.
      if (at - now_ <= kGap) reference_step_ = at - now_;
      clock_->widest_spacing =
          std::max(clock_->widest_spacing, static_cast<double>(std::min(at - now_, kGap)) / kTicks);
    }
    now_ = std::max(now_, at);
  }
  now_offset_ = offset;
}

// A packet whose stream steps back on the clock proposes a join (the sound of the next recording met before its
// first reference, or the next recording's sound after the first's ran on past its pictures). A sound packet's
// step back is counted from its stream's last frame, which starts after the packet's time. One packet's word is no
// evidence: the join holds when the stream's next packet lies on the proposed clock too, or a reference steps back;
// where that packet is back on its stream's line, the one that proposed it counted for nothing. So does a packet
// that stepped off its stream's line when the next one is back on it (a step that comes back).
void TransportStreamClockWalk::follow_packet(std::int64_t raw, unsigned pid, Stream& stream, std::uint64_t offset) {
  std::int64_t at = unwrapped(raw, stream.last.value_or(now_));
  const bool after_hole = std::exchange(stream.hole, false);
  // Placed by a join, back on its stream's line, or after packets that counted for nothing (in error, or a
  // proposal that came to nothing): no hole is counted from it.
  bool placed = std::exchange(stream.unread, false);
  if (proposed_ && proposed_->pid == pid) {
    if (at < proposed_->behind) {
      confirm();
      at = unwrapped(raw, *stream.last);
    } else {
      proposed_.reset();
      placed = true;
      if (stream.sound) clock_->sound_time_damaged = true;
    }
  }
  if (pending_) {
    const std::int64_t moved = next(&stream) - at;
    shift_ += moved;
    at += moved;
    now_ += moved;
    clock_->joins.back().shift = shift_;
    pending_ = false;
    placed = true;
  } else if (stream.last && at - stream.frames.last_frame() < *stream.last - kJitter) {
    if (stream.before && at >= *stream.before) {
      stream.last = stream.before;  // the step came back
      placed = true;
      if (stream.sound) clock_->sound_time_damaged = true;
    } else if (proposed_) {
      confirm();  // another stream's packet steps back with it
      follow_packet(raw, pid, stream, offset);
      return;
    } else {
      propose(at, pid, stream, offset);
      return;
    }
  }
  if (stream.sound && !placed) note_sound_hole(at, stream, after_hole);
  if (stream.last && at > *stream.last) stream.step = at - *stream.last;
  stream.before = stream.last;
  stream.last = at;
  stream.last_offset = offset;
}

// A sound packet that starts more than the jitter after its stream's last one ends (its frames' length, or the
// stream's last step where its frames are not known) opens a hole; the hole holds once the stream's next packet
// goes on from it, neither back on the line before it nor placed by a join.
void TransportStreamClockWalk::note_sound_hole(std::int64_t at, Stream& stream, bool after_hole) noexcept {
  if (after_hole) clock_->sound_holes = true;
  const std::int64_t length = stream.frames.length() > 0 ? stream.frames.length() : stream.step;
  stream.hole = stream.last && length > 0 && at - (*stream.last + length) > kJitter;
}

// Where a sound packet's join starts for the pictures: the picture streams' last but one PES before it, where the
// sound steps back on the clock those pictures run on (it ran on past them). A sound packet that meets a new clock
// first leaves the pictures before it on the old one.
void TransportStreamClockWalk::propose(std::int64_t at, unsigned pid, Stream& stream, std::uint64_t offset) {
  Proposed proposed{.pid = pid,
                    .offset = offset,
                    .at = at,
                    .target = next(&stream),
                    .behind = *stream.last + stream.frames.last_frame() - kJitter,
                    .pictures = offset};
  shown_left_ = 0;
  if (stream.sound && at - *stream.last >= -kGap) {
    for (const auto& [other_pid, other] : streams_) {
      if (other.starts[0]) proposed.pictures = std::min(proposed.pictures, other.starts[0]->offset);
    }
    if (!clock_->joins.empty()) proposed.pictures = std::max(proposed.pictures, clock_->joins.back().offset);
    proposed.shown_left = kMostHeldPictures;
    // The pictures already read from `pictures` on count for `shown`.
    for (const auto& [other_pid, other] : streams_) {
      for (const auto& start : other.starts) {
        if (start && start->offset >= proposed.pictures && start->offset < offset &&
            (!proposed.shown || ticks_from(*proposed.shown, start->pts) < 0)) {
          proposed.shown = start->pts;
        }
      }
    }
  }
  proposed_ = proposed;
}

// The proposed join holds: from its place on, every time moves on from where its stream was, those read since
// included.
void TransportStreamClockWalk::confirm() {
  const Proposed proposed = *proposed_;
  proposed_.reset();
  const std::int64_t moved = proposed.target - proposed.at;
  shift_ += moved;
  for (auto& [pid, other] : streams_) {
    if (pid == proposed.pid || !other.last ||
        other.last_offset < (clock_->picture_pids[pid] ? proposed.pictures : proposed.offset)) {
      continue;
    }
    *other.last += moved;
    if (other.before) *other.before += moved;
  }
  if (now_offset_ >= proposed.offset) now_ += moved;
  Stream& stream = streams_[proposed.pid];
  stream.before = stream.last;
  stream.last = proposed.target;
  stream.last_offset = proposed.offset;
  add_join(
      ClockJoin{.offset = proposed.offset, .shift = shift_, .pictures = proposed.pictures, .shown = proposed.shown});
  shown_left_ = proposed.shown_left;
}

void TransportStreamClockWalk::note_picture(std::uint64_t offset, std::int64_t pts) {
  if (proposed_) {
    if (proposed_->shown_left > 0 && proposed_->pictures <= offset) {
      --proposed_->shown_left;
      if (!proposed_->shown || ticks_from(*proposed_->shown, pts) < 0) proposed_->shown = pts;
    }
    return;
  }
  if (shown_left_ > 0 && clock_->joins.back().pictures <= offset) {
    --shown_left_;
    auto& shown = clock_->joins.back().shown;
    if (!shown || ticks_from(*shown, pts) < 0) shown = pts;
  }
}

std::optional<TransportStreamClock> read_transport_stream_clock(std::span<const std::uint8_t> bytes) noexcept {
  const auto layout = transport_stream_layout(bytes);
  if (!layout) return std::nullopt;
  TransportStreamClockWalk walk(*layout);
  (void)walk.read(bytes, 0);
  try {
    return walk.clock();
  } catch (...) {  // no memory for a copy of the joins
    return std::nullopt;
  }
}

namespace {

// Whether `type`, a program map table's stream type, is a picture codec.
bool video_stream_type(unsigned type) {
  switch (type) {
    case 0x01:  // MPEG-1
    case 0x02:  // MPEG-2
    case 0x10:  // MPEG-4 Part 2
    case 0x1B:  // H.264
    case 0x24:  // HEVC
    case 0x42:  // AVS
    case 0xEA:  // VC-1
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<TransportStreamKeyPictures> read_transport_stream_key_pictures(
    std::span<const std::uint8_t> head) noexcept {
  const auto layout = transport_stream_layout(head);
  if (!layout) return std::nullopt;
  const std::size_t packets = (head.size() - layout->first) / layout->stride;
  const auto packet_at = [&](std::size_t i) { return head.data() + layout->first + i * layout->stride; };
  const auto pid_of = [](const std::uint8_t* p) { return ((p[1] & 0x1fU) << 8U) | p[2]; };
  std::optional<unsigned> program_map;
  std::optional<unsigned> video;
  TransportStreamKeyPictures found;
  std::optional<std::int64_t> last_key;
  std::optional<std::int64_t> latest;
  for (std::size_t i = 0; i < packets; ++i) {
    const std::uint8_t* p = packet_at(i);
    const unsigned pid = pid_of(p);
    if (!program_map && pid == 0) {
      // The first program's map: each entry of the association table is a program number and its map's PID.
      const auto pat = section_in(p, 0x00);
      for (std::size_t at = 8; pat.size() >= 12 && at + 4 <= pat.size() - 4; at += 4) {
        if (((pat[at] << 8U) | pat[at + 1]) == 0) continue;  // the network table
        program_map = ((pat[at + 2] & 0x1fU) << 8U) | pat[at + 3];
        break;
      }
      continue;
    }
    if (!video && program_map && pid == *program_map) {
      const auto pmt = section_in(p, 0x02);
      if (pmt.size() < 16) continue;
      std::size_t at = 12 + (((pmt[10] & 0x0fU) << 8U) | pmt[11]);
      for (; at + 5 <= pmt.size() - 4; at += 5 + (((pmt[at + 3] & 0x0fU) << 8U) | pmt[at + 4])) {
        if (!video_stream_type(pmt[at])) continue;
        found.stream_type = pmt[at];
        found.pid = ((pmt[at + 1] & 0x1fU) << 8U) | pmt[at + 2];
        video = ((pmt[at + 1] & 0x1fU) << 8U) | pmt[at + 2];
        break;
      }
      continue;
    }
    if (!video || pid != *video) continue;
    const std::optional<PacketStart> start = packet_start(p);
    if (!start) continue;
    // Modulo the clock's range from the first time: a clock that wraps runs on.
    const std::int64_t base = latest.value_or(start->pts);
    std::int64_t step = ((start->pts - base) % kWrap + kWrap) % kWrap;
    if (step >= kWrap / 2) step -= kWrap;
    const std::int64_t time = base + step;
    latest = std::max(latest.value_or(time), time);
    const bool key = (((p[3] >> 4U) & 0x2U) != 0) && p[4] > 0 && (p[5] & 0x40U) != 0;
    if (!key) continue;
    if (last_key) found.widest_spacing = std::max(found.widest_spacing, static_cast<double>(time - *last_key) / kClock);
    last_key = time;
  }
  if (!last_key) return std::nullopt;
  found.widest_spacing = std::max(found.widest_spacing, static_cast<double>(*latest - *last_key) / kClock);
  return found;
}

namespace {

// The packets read from a key picture's first packet for its first slice: the parameter sets and SEI messages
// x264 puts before it take up to four of them.
constexpr std::size_t kKeyPackets = 32;

// Whether the access unit that starts in the first of `bytes`' packets (of `layout`, from a packet's start) on
// stream `pid` is an IDR picture, read from its first kKeyPackets packets (its first slice among them).
bool starts_with_idr(std::span<const std::uint8_t> bytes, TransportStreamLayout layout, unsigned pid) {
  std::vector<std::uint8_t> payload;
  const std::size_t packets = bytes.size() >= layout.first ? (bytes.size() - layout.first) / layout.stride : 0;
  for (std::size_t i = 0; i < packets && payload.size() < kKeyPackets * kPacket; ++i) {
    const std::uint8_t* p = bytes.data() + layout.first + i * layout.stride;
    if (p[0] != kSync || (((p[1] & 0x1fU) << 8U) | p[2]) != pid) continue;
    const bool starts = (p[1] & 0x40U) != 0;
    if (starts != (i == 0)) break;  // the next access unit
    const unsigned control = (p[3] >> 4U) & 0x3U;
    if ((control & 0x1U) == 0) continue;
    std::size_t offset = 4;
    if ((control & 0x2U) != 0) offset += 1U + p[4];
    if (starts) offset += 9U + (offset + 8 < kPacket ? p[offset + 8] : kPacket);  // the PES header
    if (offset >= kPacket) continue;
    payload.insert(payload.end(), p + offset, p + kPacket);
  }
  return key_picture_of(payload, /*nal_length=*/0).idr;
}

}  // namespace

std::optional<std::int64_t> earliest_presentation_time(std::span<const std::uint8_t> head) noexcept {
  const auto layout = transport_stream_layout(head);
  if (!layout) return std::nullopt;
  std::optional<std::int64_t> first;
  std::int64_t least = 0;
  const std::size_t packets = (head.size() - layout->first) / layout->stride;
  for (std::size_t packet = 0; packet < packets; ++packet) {
    const auto start = packet_start(head.data() + layout->first + packet * layout->stride);
    if (!start) continue;
    if (!first) first = start->pts;
    least = std::min(least, ticks_from(*first, start->pts));
  }
  if (!first) return std::nullopt;
  return ((*first + least) % kWrap + kWrap) % kWrap;
}

std::optional<TransportStreamKeyPicture> find_transport_stream_idr(const ReadAt& read_at, std::uint64_t size,
                                                                   TransportStreamLayout layout, unsigned pid,
                                                                   std::int64_t first, std::int64_t at) noexcept {
  if (layout.stride < kPacket || size <= layout.first) return std::nullopt;
  try {
    const std::uint64_t packets = (size - layout.first) / layout.stride;
    const std::size_t chunk_packets = kKeySearchChunk / layout.stride;
    std::vector<std::uint8_t> chunk(chunk_packets * layout.stride + layout.first);
    // Reads the packets from `packet` on, one chunk; the bytes read, from that packet's start.
    const auto read_packets = [&](std::uint64_t packet) -> std::span<const std::uint8_t> {
      const std::size_t got = read_at(packet * layout.stride, chunk);
      return {chunk.data(), got};
    };
    // The decoding time (its presentation time where it has none) of the first picture that starts at or after
    // `packet`, in ticks from `first`; std::nullopt when none starts within one chunk.
    const auto decoded_after = [&](std::uint64_t packet) -> std::optional<std::int64_t> {
      const auto bytes = read_packets(packet);
      const std::size_t n = bytes.size() >= layout.first ? (bytes.size() - layout.first) / layout.stride : 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = bytes.data() + layout.first + i * layout.stride;
        if (p[0] != kSync || (((p[1] & 0x1fU) << 8U) | p[2]) != pid) continue;
        if (const auto start = packet_start(p)) return ticks_from(first, start->dts.value_or(start->pts));
      }
      return std::nullopt;
    };
    // The first picture decoded after `at` starts at or before packet `high`: every picture shown by `at` is
    // decoded by then, and starts before it.
    std::uint64_t low = 0;
    std::uint64_t high = packets;
    for (int step = 0; step < kKeySearchSteps && high - low > chunk_packets; ++step) {
      const std::uint64_t middle = low + (high - low) / 2;
      const std::optional<std::int64_t> time = decoded_after(middle);
      if (time && *time <= at) {
        low = middle;
      } else {
        high = middle;
      }
    }
    // Back from there, a chunk at a time, each from its last packet to its first.
    std::uint64_t end = std::min<std::uint64_t>(packets, high + chunk_packets);
    for (std::size_t read = 0; read < kKeySearchBytes && end > 0; read += chunk_packets * layout.stride) {
      const std::uint64_t from = end > chunk_packets ? end - chunk_packets : 0;
      const auto bytes = read_packets(from);
      const std::size_t n = std::min<std::uint64_t>(
          end - from, bytes.size() >= layout.first ? (bytes.size() - layout.first) / layout.stride : 0);
      for (std::size_t i = n; i > 0; --i) {
        const std::uint8_t* p = bytes.data() + layout.first + (i - 1) * layout.stride;
        if (p[0] != kSync || (((p[1] & 0x1fU) << 8U) | p[2]) != pid) continue;
        const bool random_access = (((p[3] >> 4U) & 0x2U) != 0) && p[4] > 0 && (p[5] & 0x40U) != 0;
        if (!random_access) continue;
        const auto start = packet_start(p);
        if (!start || ticks_from(first, start->pts) > at) continue;
        // Its first slice, from its own packet on (it may run into the next chunk).
        std::vector<std::uint8_t> unit(kKeyPackets * 4 * layout.stride + layout.first);
        const std::uint64_t offset = (from + i - 1) * layout.stride;
        const std::size_t got = read_at(offset, unit);
        // A recovery point (a stream refreshed a stripe at a time) is no place to start decoding from.
        if (!starts_with_idr(std::span<const std::uint8_t>(unit.data(), got), layout, pid)) return std::nullopt;
        return TransportStreamKeyPicture{.offset = offset, .pts = start->pts};
      }
      end = from;
    }
    return std::nullopt;
  } catch (...) {  // no memory for the chunk
    return std::nullopt;
  }
}

std::optional<TransportStreamTiming> read_transport_stream_timing(std::span<const std::uint8_t> bytes) noexcept {
  const auto layout = transport_stream_layout(bytes);
  if (!layout) return std::nullopt;
  try {
    const std::optional<TransportStreamClock> clock = read_transport_stream_clock(bytes);
    Reader reader(bytes, *layout, clock ? &*clock : nullptr);
    const std::size_t scanned = kScanBytes / layout->stride * layout->stride;
    const std::size_t head = reader.scan(0, scanned, false);
    // The tail's first packet is found where the packets lie there: after a recording cut inside a packet, those of
    // the one joined to it lie off the file's first steps.
    const std::size_t tail_from =
        std::max(head, (bytes.size() - std::min(bytes.size(), scanned)) / layout->stride * layout->stride);
    const std::size_t tail_start =
        resync_transport_stream(bytes, tail_from, *layout, /*ends_file=*/true).value_or(bytes.size());
    reader.scan(tail_start, bytes.size(), true);
    std::optional<TransportStreamTiming> timing = reader.timing();
    if (timing && clock && !(clock->shifts_kept(0, head) && clock->shifts_kept(tail_start, bytes.size()))) {
      timing->seconds = timing->pictures_end = std::nullopt;
    }
    return timing;
  } catch (...) {  // no memory for the times
    return std::nullopt;
  }
}

std::optional<SoundFrameHeader> sound_frame_header(std::span<const std::uint8_t> header) noexcept {
  if (header.size() < 7) return std::nullopt;
  std::array<std::uint8_t, 7> h{};
  std::copy_n(header.begin(), h.size(), h.begin());
  const std::optional<SoundFrame> frame = sound_frame(h);
  if (!frame) return std::nullopt;
  return SoundFrameHeader{.bytes = frame->bytes, .samples = frame->samples, .rate = frame->rate};
}

}  // namespace orva_multimodal::utils::detail
