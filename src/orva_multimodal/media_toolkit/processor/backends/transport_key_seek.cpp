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
    return TransportKeySeek(
        key->offset, static_cast<gint64>(gst_util_uint64_scale(static_cast<guint64>(ticks), GST_SECOND, kPtsTicks)));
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
    if (*offset <= offset_) return KeySeekSent{.accepted = true, .landing = offset};
  }
  return accurate();
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
