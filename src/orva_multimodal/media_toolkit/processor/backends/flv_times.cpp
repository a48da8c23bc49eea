// flvdemux pulls each tag in two reads, its type and size (4 bytes), then the rest of it (its time, stream id and
// data, then the length of the tag before the next one), and hands on what it carries before it pulls the next: the
// probe on its sink pad reads and rewrites a picture tag's composition time in the second read, and the probe on its
// picture pad gives it back to the picture that tag carried.
#include "flv_times.hpp"

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

using gst_callbacks::context_of;
using gst_callbacks::share;

namespace {

constexpr gsize kFlvTagHead = 4;       // a tag's type and its data's length
constexpr gsize kFlvPictureHead = 12;  // time (4), stream id (3), codec (1), packet type (1), composition time (3)
constexpr std::uint8_t kFlvPictureTag = 9;
constexpr std::uint8_t kFlvH264Codec = 7;
constexpr std::uint8_t kFlvH264Picture = 1;  // the packet type of H.264 pictures (0: its setup, 2: its end)
constexpr guint64 kNoTag = std::numeric_limits<guint64>::max();

// One flvdemux's reading. Its sink pad's probe and its picture pad's run on its streaming thread, one after the other;
// atomics all the same, as a seek restarts that thread.
struct FlvPictureTimes {
  std::atomic<guint64> body_at{kNoTag};   // where the rest of the tag whose head was pulled last lies
  std::atomic<bool> picture{false};       // that tag is a picture's
  std::atomic<bool> rewriting{false};     // a composition time past kLongCompositionMs has been read
  std::atomic<gint32> composition_ms{0};  // taken out of the tag read last, for the picture it carries
};

GstPadProbeReturn on_flv_tag_pulled(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& times = context_of<FlvPictureTimes>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const guint64 offset = GST_PAD_PROBE_INFO_OFFSET(info);
  const gsize size = gst_buffer_get_size(buffer);
  if (size == kFlvTagHead) {
    std::array<std::uint8_t, kFlvTagHead> head{};
    if (gst_buffer_extract(buffer, 0, head.data(), head.size()) != head.size()) return GST_PAD_PROBE_OK;
    times.body_at.store(offset + kFlvTagHead);
    times.picture.store((head[0] & 0x1FU) == kFlvPictureTag);
    times.composition_ms.store(0);
    return GST_PAD_PROBE_OK;
  }
  if (offset != times.body_at.load() || !times.picture.load() || size < kFlvPictureHead) return GST_PAD_PROBE_OK;
  times.body_at.store(kNoTag);
  std::array<std::uint8_t, kFlvPictureHead> head{};
  if (gst_buffer_extract(buffer, 0, head.data(), head.size()) != head.size()) return GST_PAD_PROBE_OK;
  if ((head[7] & 0x0FU) != kFlvH264Codec || head[8] != kFlvH264Picture) return GST_PAD_PROBE_OK;
  // A signed 24-bit count of milliseconds.
  auto composition = static_cast<gint32>((std::uint32_t{head[9]} << 16U) | (std::uint32_t{head[10]} << 8U) | head[11]);
  if (composition >= (1 << 23)) composition -= 1 << 24;
  if (!times.rewriting.load()) {
    if (composition <= kLongCompositionMs) return GST_PAD_PROBE_OK;
    times.rewriting.store(true);
  }
  if (composition == 0) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  constexpr std::array<std::uint8_t, 3> kNone{};
  gst_buffer_fill(buffer, 9, kNone.data(), kNone.size());
  times.composition_ms.store(composition);
  return GST_PAD_PROBE_OK;
}

// The picture of the tag read last, its presentation time moved on by the composition time taken out of that tag.
GstPadProbeReturn on_flv_picture(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& times = context_of<FlvPictureTimes>(data);
  const gint32 composition = times.composition_ms.exchange(0);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (composition == 0 || buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  const gint64 shown = static_cast<gint64>(GST_BUFFER_PTS(buffer)) + gint64{composition} * GST_MSECOND;
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(std::max<gint64>(shown, 0));
  return GST_PAD_PROBE_OK;
}

void on_flv_demuxer_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const orva_core::GCharPtr name(gst_pad_get_name(pad));
  if (!name || std::string_view(name.get()) != "video") return;
  const auto& times = *static_cast<std::shared_ptr<FlvPictureTimes>*>(data);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_flv_picture, share(times),
                    gst_callbacks::release_data<FlvPictureTimes>);
}

void watch_flv_demuxer(GstElement* element) {
  if (gst_callbacks::factory_name(element) != "flvdemux") return;
  const orva_core::GstPadRef sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "sink"));
  if (!sink) return;
  auto times = std::make_shared<FlvPictureTimes>();
  gst_pad_add_probe(sink.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_PULL),
                    on_flv_tag_pulled, share(times), gst_callbacks::release_data<FlvPictureTimes>);
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_flv_demuxer_pad), share(std::move(times)),
                        gst_callbacks::release<FlvPictureTimes>, static_cast<GConnectFlags>(0));
}

// "element-added": the demuxer has joined the bin watched (a decodebin) and has not started. The bin says so before
// any "deep-element-added" of it reaches a watcher (a pipeline's own, which its parents forward first): the
// picture pad's probe comes before every other, which see the pictures' times.
void on_flv_element_added(GstBin* /*bin*/, GstElement* element, gpointer /*data*/) {
  watch_flv_demuxer(element);
}

// "deep-element-added": the demuxer has joined a bin inside the one watched (a discoverer's decodebin, beside the
// source whose parent is watched).
void on_flv_deep_element_added(GstBin* bin, GstBin* sub_bin, GstElement* element, gpointer /*data*/) {
  if (sub_bin != bin) watch_flv_demuxer(element);
}

}  // namespace

void keep_flv_picture_times(GstElement* bin) {
  if (bin == nullptr || !GST_IS_BIN(bin)) return;
  g_signal_connect(bin, "element-added", G_CALLBACK(on_flv_element_added), nullptr);
  g_signal_connect(bin, "deep-element-added", G_CALLBACK(on_flv_deep_element_added), nullptr);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
