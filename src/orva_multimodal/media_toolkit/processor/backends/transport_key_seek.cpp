#include "transport_key_seek.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "../../../utils/detail/read_at.hpp"
#include "../../../utils/detail/transport_stream.hpp"
#include "gst_callbacks.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using gst_callbacks::context_of;
using gst_callbacks::share;

constexpr std::int64_t kPtsTicks = 90000;                 // a presentation time's ticks a second
constexpr std::int64_t kPtsWrap = std::int64_t{1} << 33;  // its range
// How much further back than the key picture each seek asks, after the first: a demuxer that lands by a guess of
// the clock from the bitrate lands past a picture of a stream whose bitrate varies.
constexpr std::array<GstClockTime, 4> kSeekBacks{0, 5 * GST_SECOND, 10 * GST_SECOND, 20 * GST_SECOND};

// How often the wait for the demuxer's read looks at the caller's cancel.
constexpr std::chrono::milliseconds kLookEvery{100};

// Where the demuxer reads first after a seek. Its streams' FLUSH_STOP passes while it handles the seek, its
// reading stopped; its next read is the seek's landing.
struct Landing {
  std::mutex lock;
  std::condition_variable read;
  bool armed = false;
  std::optional<std::uint64_t> offset;
};

GstPadProbeReturn on_demuxer_read(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& landing = context_of<Landing>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  {
    const std::lock_guard held(landing.lock);
    if (!landing.armed || landing.offset) return GST_PAD_PROBE_OK;
    landing.offset = GST_BUFFER_OFFSET_IS_VALID(buffer) ? GST_BUFFER_OFFSET(buffer) : GST_PAD_PROBE_INFO_OFFSET(info);
  }
  landing.read.notify_all();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_demuxer_flush(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_FLUSH_STOP) return GST_PAD_PROBE_OK;
  auto& landing = context_of<Landing>(data);
  const std::lock_guard held(landing.lock);
  landing.armed = true;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn hold_demuxed(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer /*data*/) {
  return GST_PAD_PROBE_OK;  // stays blocked until the probe is removed or the pad flushes
}

// One packet's 188 bytes from its sync byte: its stream, and whether a PES packet starts in it.
struct PacketHead {
  unsigned pid = 0;
  bool starts = false;
};
std::optional<PacketHead> packet_head(std::span<const std::uint8_t> packet) {
  if (packet.size() < 188 || packet[0] != 0x47) return std::nullopt;
  return PacketHead{.pid = (static_cast<unsigned>(packet[1] & 0x1FU) << 8U) | packet[2],
                    .starts = (packet[1] & 0x40U) != 0};
}

// The stream id of the PES header that starts in `packet`, or none.
std::optional<std::uint8_t> pes_stream_id(std::span<const std::uint8_t> packet) {
  const unsigned control = (packet[3] >> 4U) & 0x3U;
  if ((control & 0x1U) == 0) return std::nullopt;
  std::size_t at = 4;
  if ((control & 0x2U) != 0) at += 1 + static_cast<std::size_t>(packet[4]);
  if (at + 4 > packet.size() || packet[at] != 0 || packet[at + 1] != 0 || packet[at + 2] != 1) return std::nullopt;
  return packet[at + 3];
}

// The sound a clip keeps of a transport stream: the stream of the first PES packet among `head`'s packets, of a
// stream other than the pictures' `video`, whose stream id is MPEG audio's or AAC's, else private stream 1's (AC-3,
// but also DVB subtitles and teletext) or the extended one's (AC-3 in M2TS). None when no such packet is there.
std::optional<unsigned> sound_pid(std::span<const std::uint8_t> head,
                                  const utils::detail::TransportStreamLayout& layout, unsigned video) {
  std::optional<unsigned> private_stream;
  for (std::size_t at = layout.first; at + 188 <= head.size(); at += layout.stride) {
    const auto packet = head.subspan(at, 188);
    const auto found = packet_head(packet);
    if (!found || !found->starts || found->pid == video) continue;
    const auto id = pes_stream_id(packet);
    if (id && (*id & 0xE0U) == 0xC0U) return found->pid;
    if (id && (*id == 0xBDU || *id == 0xFDU) && !private_stream) private_stream = found->pid;
  }
  return private_stream;
}

// `pts` counted from `first` on the 33-bit clock, a time a little before `first` negative.
std::int64_t ticks_from(std::int64_t pts, std::int64_t first) {
  std::int64_t ticks = ((pts - first) % kPtsWrap + kPtsWrap) % kPtsWrap;
  return ticks > kPtsWrap / 2 ? ticks - kPtsWrap : ticks;
}

// Where the sound of the window starting `at` (90 kHz ticks from `first`) begins in the file, before the key picture
// at `key_offset`: a muxer packs sound ahead of the pictures it plays with (ffmpeg up to seconds ahead), so the sound
// of the window's start may lie before its key picture, where a seek to that picture lands after it. The last PES
// packet of stream `pid` before `key_offset` that starts by `at`, or, where the file's start comes first, the
// earliest of that stream there (the sound starts after the window does). Read back from `key_offset` a chunk of
// kKeySearchChunk at a time, kKeySearchBytes at most: std::nullopt where that does not reach it.
std::optional<std::uint64_t> sound_start_before(const utils::detail::ReadAt& read_at,
                                                const utils::detail::TransportStreamLayout& layout, unsigned pid,
                                                std::int64_t first, std::int64_t at, std::uint64_t key_offset) {
  const std::uint64_t stride = layout.stride;
  const std::uint64_t chunk = utils::detail::kKeySearchChunk / stride * stride;
  // Packets start at layout.first + k * stride: the one at the key picture is the first not read.
  std::uint64_t end = key_offset < layout.first ? layout.first : key_offset - (key_offset - layout.first) % stride;
  std::optional<std::uint64_t> earliest;
  std::vector<std::uint8_t> bytes(chunk);
  for (std::uint64_t read = 0; read < utils::detail::kKeySearchBytes && end > layout.first; read += chunk) {
    const std::uint64_t from = end - layout.first > chunk ? end - chunk : layout.first;
    const std::size_t got = read_at(from, std::span(bytes.data(), static_cast<std::size_t>(end - from)));
    if (got < end - from) return std::nullopt;
    std::optional<std::uint64_t> last;
    for (std::uint64_t offset = 0; offset + 188 <= got; offset += stride) {
      const auto packet = std::span<const std::uint8_t>(bytes).subspan(static_cast<std::size_t>(offset), 188);
      const auto found = packet_head(packet);
      if (!found || !found->starts || found->pid != pid) continue;
      const auto times = utils::detail::pes_header_times(packet);
      if (!times) continue;
      if (!earliest) earliest = from + offset;
      earliest = std::min(*earliest, from + offset);
      if (ticks_from(times->pts, first) <= at) last = from + offset;
    }
    if (last) return last;
    end = from;
  }
  if (end > layout.first) return std::nullopt;
  return earliest.value_or(key_offset);
}

// tsdemux inside `decodebin`, or none.
orva_core::GstElementRef find_tsdemux(GstElement* decodebin) {
  orva_core::GstElementRef found;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(decodebin));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (gst_callbacks::factory_name(element) == "tsdemux") {
      found = orva_core::GstElementRef::adopt(GST_ELEMENT(gst_object_ref(element)));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

// The demuxer's source pads, each held at its next buffer and watched for the seek's flush, and its sink pad
// watched for its reads, for as long as this lives.
class HeldDemuxer {
 public:
  HeldDemuxer(GstElement* demuxer, const std::shared_ptr<Landing>& landing) {
    sink_ = orva_core::GstPadRef::adopt(gst_element_get_static_pad(demuxer, "sink"));
    if (sink_) {
      sink_probe_ = gst_pad_add_probe(sink_.get(), GST_PAD_PROBE_TYPE_BUFFER, on_demuxer_read, share(landing),
                                      gst_callbacks::release_data<Landing>);
    }
    GstIterator* pads = gst_element_iterate_src_pads(demuxer);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
      auto pad = orva_core::GstPadRef::adopt(GST_PAD(gst_object_ref(g_value_get_object(&item))));
      const gulong flush = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_FLUSH, on_demuxer_flush,
                                             share(landing), gst_callbacks::release_data<Landing>);
      const gulong hold =
          gst_pad_add_probe(pad.get(),
                            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                                         GST_PAD_PROBE_TYPE_BUFFER_LIST),
                            hold_demuxed, nullptr, nullptr);
      sources_.push_back(Source{.pad = std::move(pad), .flush = flush, .hold = hold});
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
  }
  HeldDemuxer(const HeldDemuxer&) = delete;
  HeldDemuxer& operator=(const HeldDemuxer&) = delete;
  ~HeldDemuxer() {
    if (sink_ && sink_probe_ != 0) gst_pad_remove_probe(sink_.get(), sink_probe_);
    for (const Source& source : sources_) {
      gst_pad_remove_probe(source.pad.get(), source.flush);
      gst_pad_remove_probe(source.pad.get(), source.hold);
    }
  }

 private:
  struct Source {
    orva_core::GstPadRef pad;
    gulong flush = 0;
    gulong hold = 0;
  };
  orva_core::GstPadRef sink_;
  gulong sink_probe_ = 0;
  std::vector<Source> sources_;
};

}  // namespace

double transport_sound_lead(std::span<const std::uint8_t> head) noexcept {
  try {
    const auto layout = utils::detail::transport_stream_layout(head);
    if (!layout) return 0;
    // The pictures: the stream of the first PES packet with a video stream id (0xE0-0xEF).
    std::optional<unsigned> video;
    for (std::size_t at = layout->first; at + 188 <= head.size() && !video; at += layout->stride) {
      const auto packet = head.subspan(at, 188);
      const auto found = packet_head(packet);
      const auto id = found && found->starts ? pes_stream_id(packet) : std::nullopt;
      if (id && (*id & 0xF0U) == 0xE0U) video = found->pid;
    }
    if (!video) return 0;
    const auto sound = sound_pid(head, *layout, *video);
    if (!sound) return 0;
    std::optional<std::int64_t> pictures;  // the latest decoding time of the pictures so far, 90 kHz
    std::int64_t widest = 0;
    for (std::size_t at = layout->first; at + 188 <= head.size(); at += layout->stride) {
      const auto packet = head.subspan(at, 188);
      const auto found = packet_head(packet);
      if (!found || !found->starts || (found->pid != *video && found->pid != *sound)) continue;
      const auto times = utils::detail::pes_header_times(packet);
      if (!times) continue;
      if (found->pid == *video) {
        const std::int64_t decoded = times->dts.value_or(times->pts);
        if (!pictures || ticks_from(decoded, *pictures) > 0) pictures = decoded;
      } else if (pictures) {
        widest = std::max(widest, ticks_from(times->pts, *pictures));
      }
    }
    return static_cast<double>(widest) / static_cast<double>(kPtsTicks);
  } catch (...) {
    return 0;
  }
}

std::optional<TransportKeySeek> TransportKeySeek::find(const std::string& path, gint64 start_ns) noexcept {
  return find(utils::detail::open_file_head(path, utils::detail::kKeyPicturesHeadBytes), start_ns);
}

std::optional<TransportKeySeek> TransportKeySeek::find(const utils::detail::FileHead& head, gint64 start_ns) noexcept {
  try {
    const std::span<const std::uint8_t> bytes(head.bytes);
    const auto layout = utils::detail::transport_stream_layout(bytes);
    if (!layout) return std::nullopt;
    const auto keys = utils::detail::read_transport_stream_key_pictures(bytes);
    const auto first = utils::detail::earliest_presentation_time(bytes);
    struct stat status {};
    if (!keys || keys->stream_type != utils::detail::kH264StreamType || !first ||
        ::fstat(head.file.get(), &status) != 0 || status.st_size <= 0) {
      return std::nullopt;
    }
    const utils::detail::ReadAt read_at = utils::detail::reader_of(head.file.get());
    const auto at = static_cast<std::int64_t>(
        gst_util_uint64_scale(static_cast<guint64>(std::max<gint64>(start_ns, 0)), kPtsTicks, GST_SECOND));
    const auto key = utils::detail::find_transport_stream_idr(read_at, static_cast<std::uint64_t>(status.st_size),
                                                              *layout, keys->pid, *first, at);
    if (!key) return std::nullopt;
    // On the 33-bit clock, a key picture a little before the first time is at the file's start, not a wrap later.
    std::int64_t ticks = ((key->pts - *first) % kPtsWrap + kPtsWrap) % kPtsWrap;
    if (ticks > kPtsWrap / 2) ticks = 0;
    // The seek lands before the window's sound as well as its key picture; a stream whose sound lies further ahead
    // than is read back is read from its start.
    std::uint64_t reads_from = key->offset;
    if (const auto sound = sound_pid(bytes, *layout, keys->pid)) {
      const auto found = sound_start_before(read_at, *layout, *sound, *first, at, key->offset);
      if (!found) return TransportKeySeek(key->offset, 0, 0, /*from_start=*/true);
      reads_from = std::min(reads_from, *found);
    }
    return TransportKeySeek(
        key->offset, static_cast<gint64>(gst_util_uint64_scale(static_cast<guint64>(ticks), GST_SECOND, kPtsTicks)),
        reads_from, /*from_start=*/false);
  } catch (...) {
    return std::nullopt;
  }
}

KeySeekSent TransportKeySeek::seek(PausedSeek& window, GstElement* decodebin, gint64 shift, gint64 start_ns,
                                   gint64 end_ns, GstClockTime wait) const {
  const auto accurate = [&] { return KeySeekSent{.accepted = window.seek(shift + start_ns, shift + end_ns)}; };
  const orva_core::GstElementRef demuxer = find_tsdemux(decodebin);
  if (!demuxer) return accurate();
  auto landing = std::make_shared<Landing>();
  // Nothing the demuxer reads after a seek goes downstream until the seek is kept: a muxer that has written its
  // header would lose what a later flushing seek drops (paused_seek.hpp).
  const HeldDemuxer held(demuxer.get(), landing);
  // A demuxer that reads nothing within the stall limit is left to the pipeline's own wait, which finds it
  // stalled; the seeks sent again share that one wait, and the caller's cancel is looked at between its slices.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(std::min<GstClockTime>(wait, orva_core::stall_limit()));
  for (const GstClockTime back : kSeekBacks) {
    {
      const std::lock_guard reset(landing->lock);
      landing->armed = false;
      landing->offset.reset();
    }
    const gint64 from = std::max<gint64>(shift + key_ns_ - static_cast<gint64>(back), 0);
    if (!window.seek(from, shift + end_ns, /*accurate=*/false)) break;
    std::optional<std::uint64_t> offset;
    while (!offset && std::chrono::steady_clock::now() < until) {
      orva_core::throw_if_stop_requested();
      std::unique_lock read(landing->lock);
      landing->read.wait_for(read, kLookEvery, [&] { return landing->offset.has_value(); });
      offset = landing->offset;
    }
    if (!offset) return KeySeekSent{.accepted = true};
    if (*offset <= reads_from_) return KeySeekSent{.accepted = true, .landing = offset};
  }
  return accurate();
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
