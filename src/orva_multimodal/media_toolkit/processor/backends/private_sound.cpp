// The plan is read once a tsdemux pulls its first bytes, through the pad it pulls from (the same bytes, before
// tsdemux sees any); each later pull has its program maps rewritten on the way, so tsdemux meets one program
// map throughout and never takes a changed one for a new program.
#include "private_sound.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"
#include "transport_opus.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace detail = orva_multimodal::utils::detail;
using gst_callbacks::context_of;
using gst_callbacks::share;

namespace {

constexpr std::size_t kTsPacket = 188;
constexpr std::uint8_t kTsSync = 0x47;
constexpr std::uint8_t kPrivateStreamType = 0x06;
// The payload of a private stream read for its first two frames.
constexpr std::size_t kSniffedPayload = 8192;
// The file is read for its plan in pieces of this size.
constexpr std::size_t kPlanReadBytes = std::size_t{64} << 10U;

unsigned pid_of(const std::uint8_t* p) {
  return ((p[1] & 0x1fU) << 8U) | p[2];
}

// CRC-32 of MPEG-2 systems (polynomial 0x04C11DB7, not reflected), over a section up to its checksum.
std::uint32_t section_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const std::uint8_t byte : bytes) {
    crc ^= static_cast<std::uint32_t>(byte) << 24U;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000U) != 0 ? (crc << 1U) ^ 0x04C11DB7U : crc << 1U;
  }
  return crc;
}

// Where the payload of the packet at `p` starts; none when it carries none.
std::optional<std::size_t> payload_start(const std::uint8_t* p) {
  const unsigned control = (p[3] >> 4U) & 0x3U;
  if ((control & 0x1U) == 0) return std::nullopt;
  std::size_t offset = 4;
  if ((control & 0x2U) != 0) offset += 1U + p[4];
  if (offset >= kTsPacket) return std::nullopt;
  return offset;
}

// The whole section of table `table_id` that starts in the packet at `p`, its checksum checked; empty when none
// starts there, it runs past the packet, or its checksum fails.
std::span<std::uint8_t> whole_section(std::uint8_t* p, std::uint8_t table_id) {
  if (p[0] != kTsSync || (p[1] & 0x40U) == 0) return {};
  const std::optional<std::size_t> payload = payload_start(p);
  if (!payload) return {};
  const std::size_t at = *payload + 1U + p[*payload];  // past the pointer field
  if (at + 3 > kTsPacket || p[at] != table_id) return {};
  const std::size_t length = 3U + ((static_cast<std::size_t>(p[at + 1] & 0x0fU) << 8U) | p[at + 2]);
  if (length < 16 || at + length > kTsPacket) return {};
  const std::span<std::uint8_t> section(p + at, length);
  const std::uint32_t stated = static_cast<std::uint32_t>(detail::read_be(section, length - 4, 4));
  if (section_crc(section.first(length - 4)) != stated) return {};
  return section;
}

// Calls `each(entry)` for the offset in `pmt` (a whole program map section) of each stream's entry.
template <class Each>
void each_stream_entry(std::span<const std::uint8_t> pmt, const Each& each) {
  std::size_t at = 12 + (((pmt[10] & 0x0fU) << 8U) | pmt[11]);
  while (at + 5 <= pmt.size() - 4) {
    const std::size_t info = ((pmt[at + 3] & 0x0fU) << 8U) | pmt[at + 4];
    if (at + 5 + info > pmt.size() - 4) return;
    each(at, info);
    at += 5 + info;
  }
}

// Whether the descriptors of a stream entry say nothing of its codec: none, or only a language (ISO 639) or a
// stream identifier. Any other (a registration, AC-3's, a subtitle's) is tsdemux's to read.
bool says_nothing_of_codec(std::span<const std::uint8_t> descriptors) {
  std::size_t at = 0;
  while (at + 2 <= descriptors.size()) {
    if (descriptors[at] != 0x0a && descriptors[at] != 0x52) return false;
    at += 2U + descriptors[at + 1];
  }
  return at == descriptors.size();
}

// The kind of sound frame whose header starts `bytes`: ADTS AAC, or MPEG audio of version 1 or 2 (and 2.5).
enum class FrameKind { none, adts, mpeg1, mpeg2 };
FrameKind frame_kind(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xFF) return FrameKind::none;
  if ((bytes[1] & 0xF6U) == 0xF0U) return FrameKind::adts;
  if ((bytes[1] & 0xE0U) != 0xE0U || ((bytes[1] >> 1U) & 0x3U) == 0) return FrameKind::none;
  return ((bytes[1] >> 3U) & 0x3U) == 3 ? FrameKind::mpeg1 : FrameKind::mpeg2;
}

// The stream type of a private stream whose payload starts `payload`: where two frames of one kind and rate
// follow each other from its start, or from a point in its first frame's span (a muxer's PES that opens mid
// frame), the type tsdemux reads them by; none when no such two are there.
std::optional<std::uint8_t> type_of_frames(std::span<const std::uint8_t> payload) {
  for (std::size_t start = 0; start + 7 <= payload.size() && start < kSniffedPayload / 2; ++start) {
    const FrameKind kind = frame_kind(payload.subspan(start));
    if (kind == FrameKind::none) continue;
    const auto first = detail::sound_frame_header(payload.subspan(start));
    if (!first || start + first->bytes + 7 > payload.size()) continue;
    const auto next_bytes = payload.subspan(start + first->bytes);
    const auto next = detail::sound_frame_header(next_bytes);
    if (!next || frame_kind(next_bytes) != kind || next->rate != first->rate) continue;
    return kind == FrameKind::adts ? 0x0F : kind == FrameKind::mpeg1 ? 0x03 : 0x04;
  }
  return std::nullopt;
}

// The plan as the file's first packets give it.
class PlanReader {
 public:
  explicit PlanReader(detail::TransportStreamLayout layout) : layout_(layout) {}

  // Reads one packet; false once nothing more is to be learnt.
  bool read(std::uint8_t* p) {
    if (p[0] != kTsSync) return true;
    const unsigned pid = pid_of(p);
    if (pid == 0 && !associations_) {
      const std::span<std::uint8_t> pat = whole_section(p, 0x00);
      if (pat.empty()) return true;
      associations_ = true;
      for (std::size_t at = 8; at + 4 <= pat.size() - 4; at += 4) {
        if (((pat[at] << 8U) | pat[at + 1]) != 0) plan_.program_maps.set(pid_of(pat.data() + at + 1));
      }
      return true;
    }
    if (plan_.program_maps.test(pid) && !maps_read_.test(pid)) {
      const std::span<std::uint8_t> pmt = whole_section(p, 0x02);
      if (pmt.empty()) return true;
      maps_read_.set(pid);
      each_stream_entry(pmt, [&](std::size_t at, std::size_t info) {
        if (pmt[at] != kPrivateStreamType || !says_nothing_of_codec(pmt.subspan(at + 5, info))) return;
        sniffed_.emplace(pid_of(pmt.data() + at), Sniffed{});
      });
      return !finished();
    }
    const auto found = sniffed_.find(pid);
    if (found == sniffed_.end() || found->second.done) return true;
    Sniffed& sniffed = found->second;
    const bool starts = (p[1] & 0x40U) != 0;
    if (!starts && !sniffed.started) return true;
    std::optional<std::size_t> at = payload_start(p);
    if (!at) return true;
    if (starts) {
      // The PES header: its start code, stream id, length and flags, then its own header's length.
      const std::uint8_t* pes = p + *at;
      if (*at + 9 > kTsPacket || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return true;
      *at += 9U + pes[8];
      if (*at > kTsPacket) return true;
      sniffed.started = true;
    }
    const std::size_t room = kSniffedPayload - sniffed.payload.size();
    const std::size_t taken = std::min(room, kTsPacket - *at);
    sniffed.payload.insert(sniffed.payload.end(), p + *at, p + *at + taken);
    if (const auto type = type_of_frames(sniffed.payload)) {
      plan_.stream_types[pid] = *type;
      sniffed.done = true;
    } else if (sniffed.payload.size() >= kSniffedPayload) {
      sniffed.done = true;
    }
    return !finished();
  }

  [[nodiscard]] std::optional<PrivateSoundPlan> plan() const {
    if (plan_.stream_types.empty()) return std::nullopt;
    PrivateSoundPlan out = plan_;
    out.layout = layout_;
    return out;
  }

 private:
  struct Sniffed {
    std::vector<std::uint8_t> payload;
    bool started = false;
    bool done = false;
  };
  // Every program map named has been read and each private stream in them decided.
  [[nodiscard]] bool finished() const {
    if (!associations_ || (plan_.program_maps & ~maps_read_).any()) return false;
    return std::all_of(sniffed_.begin(), sniffed_.end(), [](const auto& entry) { return entry.second.done; });
  }

  detail::TransportStreamLayout layout_;
  PrivateSoundPlan plan_;
  bool associations_ = false;
  std::bitset<8192> maps_read_;
  std::map<unsigned, Sniffed> sniffed_;
};

// ---- the probe ----

struct ExposeState {
  std::mutex lock;
  bool planned = false;
  std::optional<PrivateSoundPlan> plan;
};

// The bytes upstream of `pad` (a pad that pulls), read by offset without passing its probes.
detail::ReadAt read_through(GstPad* peer) {
  return [peer](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    GstBuffer* buffer = nullptr;
    if (gst_pad_get_range(peer, offset, static_cast<guint>(into.size()), &buffer) != GST_FLOW_OK || buffer == nullptr) {
      return 0;
    }
    const std::size_t read = gst_buffer_extract(buffer, 0, into.data(), into.size());
    gst_buffer_unref(buffer);
    return read;
  };
}

GstPadProbeReturn on_transport_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_OFFSET_IS_VALID(buffer) || gst_buffer_get_size(buffer) == 0) {
    return GST_PAD_PROBE_OK;
  }
  const orva_core::GstPadRef peer = orva_core::GstPadRef::adopt(gst_pad_get_peer(pad));
  if (!peer) return GST_PAD_PROBE_OK;
  const detail::ReadAt read_at = read_through(peer.get());
  auto& state = context_of<ExposeState>(data);
  const std::lock_guard held(state.lock);
  if (!state.planned) {
    state.planned = true;
    state.plan = plan_private_sound(read_at);
  }
  if (!state.plan) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE) == FALSE) return GST_PAD_PROBE_OK;
  rewrite_program_maps(std::span<std::uint8_t>(map.data, map.size), GST_BUFFER_OFFSET(buffer), *state.plan, read_at);
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

// "deep-element-added": the element has joined a bin inside `bin` and has not started.
void on_private_sound_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer /*data*/) {
  if (gst_callbacks::factory_name(element) != "tsdemux") return;
  time_opus_packets(element);
  const orva_core::GstPadRef sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "sink"));
  if (!sink) return;
  // Pulled bytes only: a stream pushed to tsdemux cannot be read ahead for its plan.
  gst_pad_add_probe(sink.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_PULL),
                    on_transport_input, share(std::make_shared<ExposeState>()),
                    gst_callbacks::release_data<ExposeState>);
}

}  // namespace

std::optional<PrivateSoundPlan> plan_private_sound(const detail::ReadAt& read_at) noexcept {
  try {
    std::vector<std::uint8_t> head(detail::kTransportStreamHeadBytes);
    head.resize(read_at(0, head));
    const auto layout = detail::transport_stream_layout(head);
    if (!layout) return std::nullopt;
    PlanReader reader(*layout);
    // Whole packets at a time, each read from its sync byte.
    const std::size_t per_read = kPlanReadBytes / layout->stride * layout->stride;
    std::vector<std::uint8_t> piece(per_read);
    for (std::uint64_t at = layout->first; at < kPrivateSoundHeadBytes; at += per_read) {
      const std::size_t got = read_at(at, piece);
      for (std::size_t p = 0; p + kTsPacket <= got; p += layout->stride) {
        if (!reader.read(piece.data() + p)) return reader.plan();
      }
      if (got < per_read) break;
    }
    return reader.plan();
  } catch (...) {  // no memory for the head
    return std::nullopt;
  }
}

bool rewrite_program_map(std::span<std::uint8_t> packet, const PrivateSoundPlan& plan) noexcept {
  if (packet.size() < kTsPacket || packet[0] != kTsSync || !plan.program_maps.test(pid_of(packet.data()))) {
    return false;
  }
  const std::span<std::uint8_t> pmt = whole_section(packet.data(), 0x02);
  if (pmt.empty()) return false;
  bool changed = false;
  each_stream_entry(pmt, [&](std::size_t at, std::size_t /*info*/) {
    const auto type = plan.stream_types.find(pid_of(pmt.data() + at));
    if (type == plan.stream_types.end() || pmt[at] != kPrivateStreamType) return;
    pmt[at] = type->second;
    changed = true;
  });
  if (changed) detail::write_be(pmt, pmt.size() - 4, 4, section_crc(pmt.first(pmt.size() - 4)));
  return changed;
}

void rewrite_program_maps(std::span<std::uint8_t> chunk, std::uint64_t at, const PrivateSoundPlan& plan,
                          const detail::ReadAt& read_at) noexcept {
  const std::uint64_t first = plan.layout.first;
  const std::uint64_t stride = plan.layout.stride;
  const std::uint64_t end = at + chunk.size();
  // The packet whose sync byte lies at `start`, where it lies in the chunk whole, or read whole where part of it lies
  // before or after the chunk (a program map's PID where the chunk shows it) and that part written over.
  const auto rewrite = [&](std::uint64_t start) {
    if (start >= at && start + kTsPacket <= end) {
      (void)rewrite_program_map(chunk.subspan(start - at, kTsPacket), plan);
      return;
    }
    if (start >= at && start + 3 <= end) {
      const std::uint8_t* p = chunk.data() + (start - at);
      if (p[0] != kTsSync || !plan.program_maps.test(pid_of(p))) return;
    }
    std::array<std::uint8_t, kTsPacket> whole{};
    try {
      if (read_at(start, whole) != whole.size() || !rewrite_program_map(whole, plan)) return;
    } catch (...) {  // the read failed: tsdemux reads the packet as it is
      return;
    }
    const std::uint64_t from = std::max(start, at);
    const std::uint64_t to = std::min(start + kTsPacket, end);
    std::copy(whole.begin() + static_cast<std::ptrdiff_t>(from - start),
              whole.begin() + static_cast<std::ptrdiff_t>(to - start),
              chunk.begin() + static_cast<std::ptrdiff_t>(from - at));
  };
  // Where the packets go on at or after `from` (a place in the chunk): the first sync byte that the next packets'
  // confirm (a recording cut inside a packet, then joined by `cat`, leaves the next one's off the file's steps), in
  // the chunk where it holds them, or else in the file's bytes from there.
  const detail::TransportStreamLayout syncs{.first = 0, .stride = static_cast<std::size_t>(stride)};
  const auto placed_at = [&](std::uint64_t from) -> std::optional<std::uint64_t> {
    if (const auto found = detail::resync_transport_stream(chunk, from - at, syncs, /*ends_file=*/false)) {
      return at + *found;
    }
    std::array<std::uint8_t, (detail::kResyncPackets + 4) * 192> ahead{};
    std::size_t got = 0;
    try {
      got = read_at(from, ahead);
    } catch (...) {  // the read failed: tsdemux reads the packets as they are
      return std::nullopt;
    }
    const auto found = detail::resync_transport_stream(std::span<const std::uint8_t>(ahead.data(), got), 0, syncs,
                                                       /*ends_file=*/got < ahead.size());
    if (!found) return std::nullopt;
    return from + *found;
  };
  // The first packet that ends inside the chunk, then each that starts before its end: from the first place in the
  // chunk found to hold a packet, the one before it where part of it lies in the chunk (on the file's steps where none
  // is found).
  std::uint64_t start = at < first + kTsPacket ? first : first + ((at - first - kTsPacket) / stride + 1) * stride;
  if (const std::optional<std::uint64_t> placed = placed_at(at)) {
    start = *placed >= stride && *placed - stride + kTsPacket > at ? *placed - stride : *placed;
  }
  while (start < end) {
    if (start >= at && chunk[start - at] != kTsSync) {
      const std::optional<std::uint64_t> placed = placed_at(start);
      if (!placed) return;
      start = *placed;
    }
    rewrite(start);
    start += stride;
  }
}

void expose_private_sound(GstElement* bin) {
  if (bin == nullptr || !GST_IS_BIN(bin)) return;
  g_signal_connect(bin, "deep-element-added", G_CALLBACK(on_private_sound_element_added), nullptr);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
