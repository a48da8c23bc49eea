// The movie box is read in one pull (qtdemux takes it whole), so the probe on qtdemux's sink pad sees it
// as one buffer and lengthens its duration there; the probes on qtdemux's source pads carry a seek's end
// past the lengthened end check and bring it back in each stream's segment.
#include "edit_lists.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

using gst_callbacks::context_of;
using gst_callbacks::share;

namespace {

std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8U) | bytes[at + i];
  return value;
}

void write_be(std::span<std::uint8_t> bytes, std::size_t at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width; i-- > 0;) {
    bytes[at + i] = static_cast<std::uint8_t>(value & 0xFFU);
    value >>= 8U;
  }
}

// One box: its type and where its body lies in the buffer.
struct Box {
  std::string_view type;
  std::size_t body = 0;
  std::size_t end = 0;
};

// The boxes that lie in [begin, end), in order; a box whose size leaves that range ends the walk.
template <class F>
void each_box(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end, F&& f) {
  std::size_t at = begin;
  while (at + 8 <= end) {
    std::uint64_t size = read_be(bytes, at, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (at + 16 > end) return;
      size = read_be(bytes, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return;
    const auto* type = reinterpret_cast<const char*>(bytes.data() + at + 4);
    f(Box{std::string_view(type, 4), at + header, at + static_cast<std::size_t>(size)});
    at += static_cast<std::size_t>(size);
  }
}

std::optional<Box> child(std::span<const std::uint8_t> bytes, const Box& parent, std::string_view type) {
  std::optional<Box> found;
  each_box(bytes, parent.body, parent.end, [&](const Box& box) {
    if (!found && box.type == type) found = box;
  });
  return found;
}

// The time scale of a media header ("mdhd") or movie header ("mvhd"); 0 when the box is too short.
std::uint64_t time_scale(std::span<const std::uint8_t> bytes, const Box& header) {
  const bool long_times = header.body < header.end && bytes[header.body] == 1;
  const std::size_t at = header.body + (long_times ? 20 : 12);
  return at + 4 <= header.end ? read_be(bytes, at, 4) : 0;
}

// The most media time one track's edits skip, in nanoseconds.
GstClockTime skipped_by_track(std::span<const std::uint8_t> bytes, const Box& trak) {
  const auto mdia = child(bytes, trak, "mdia");
  const auto mdhd = mdia ? child(bytes, *mdia, "mdhd") : std::nullopt;
  const auto edts = child(bytes, trak, "edts");
  const auto elst = edts ? child(bytes, *edts, "elst") : std::nullopt;
  if (!mdhd || !elst || elst->body + 8 > elst->end) return 0;
  const std::uint64_t scale = time_scale(bytes, *mdhd);
  if (scale == 0) return 0;
  const bool long_times = bytes[elst->body] == 1;
  const std::size_t width = long_times ? 8 : 4;
  const std::size_t entry = 2 * width + 4;
  const std::uint64_t count = read_be(bytes, elst->body + 4, 4);
  GstClockTime most = 0;
  std::size_t at = elst->body + 8;
  for (std::uint64_t i = 0; i < count && at + entry <= elst->end; ++i, at += entry) {
    const std::uint64_t raw = read_be(bytes, at + width, width);
    const bool empty = long_times ? static_cast<std::int64_t>(raw) < 0 : static_cast<std::int32_t>(raw) < 0;
    if (empty) continue;  // -1: an empty edit, which plays no media
    most = std::max(most, static_cast<GstClockTime>(gst_util_uint64_scale_ceil(raw, GST_SECOND, scale)));
  }
  return most;
}

// ---- the probes ----

struct EditState {
  std::atomic<GstClockTime> skipped{0};
  std::atomic<GstClockTime> window_end{GST_CLOCK_TIME_NONE};  // the end a seek asked for, as stream time
};

GstPadProbeReturn on_demuxer_input(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || gst_buffer_get_size(buffer) < 16) return GST_PAD_PROBE_OK;
  std::uint8_t head[8];
  if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head || std::memcmp(head + 4, "moov", 4) != 0) {
    return GST_PAD_PROBE_OK;
  }
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE) == FALSE) return GST_PAD_PROBE_OK;
  const GstClockTime skipped = lengthen_by_skipped_media(std::span<std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (skipped > 0) context_of<EditState>(data).skipped.store(skipped);
  return GST_PAD_PROBE_OK;
}

// A seek's end goes to qtdemux lengthened by the skipped time (its end check would cut each stream that
// much short of it); the end itself is kept for the streams' segments.
GstPadProbeReturn on_demuxer_upstream(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return GST_PAD_PROBE_OK;
  auto& state = context_of<EditState>(data);
  const GstClockTime skipped = state.skipped.load();
  gdouble rate = 1.0;
  GstFormat format = GST_FORMAT_UNDEFINED;
  GstSeekFlags flags = GST_SEEK_FLAG_NONE;
  GstSeekType start_type = GST_SEEK_TYPE_NONE;
  GstSeekType stop_type = GST_SEEK_TYPE_NONE;
  gint64 start = 0;
  gint64 stop = 0;
  gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  if (skipped == 0 || format != GST_FORMAT_TIME || rate <= 0 || stop_type != GST_SEEK_TYPE_SET || stop < 0) {
    return GST_PAD_PROBE_OK;
  }
  state.window_end.store(static_cast<GstClockTime>(stop));
  gst_callbacks::replace_probe_event(
      info, gst_event_new_seek(rate, format, flags, start_type, start, stop_type, stop + static_cast<gint64>(skipped)));
  return GST_PAD_PROBE_OK;
}

// Each stream's segment ends where the seek asked (qtdemux maps it through the stream's own edits).
GstPadProbeReturn on_demuxer_segment(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const GstClockTime end = context_of<EditState>(data).window_end.load();
  if (!GST_CLOCK_TIME_IS_VALID(end)) return GST_PAD_PROBE_OK;
  const GstSegment* given = nullptr;
  gst_event_parse_segment(event, &given);
  if (given->format != GST_FORMAT_TIME || given->rate <= 0) return GST_PAD_PROBE_OK;
  GstSegment segment;
  gst_segment_copy_into(given, &segment);
  const guint64 stop = gst_segment_position_from_stream_time(&segment, GST_FORMAT_TIME, end);
  if (stop == GST_CLOCK_TIME_NONE || (GST_CLOCK_TIME_IS_VALID(segment.stop) && stop >= segment.stop)) {
    return GST_PAD_PROBE_OK;
  }
  segment.stop = stop;
  gst_callbacks::replace_probe_event(info, gst_event_new_segment(&segment));
  return GST_PAD_PROBE_OK;
}

void on_demuxer_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const auto& state = *static_cast<std::shared_ptr<EditState>*>(data);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_demuxer_upstream, share(state),
                    gst_callbacks::release_data<EditState>);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_demuxer_segment, share(state),
                    gst_callbacks::release_data<EditState>);
}

// "element-added" of decodebin: the demuxer has joined it and has not started.
void on_element_added(GstBin* /*decodebin*/, GstElement* element, gpointer /*data*/) {
  if (gst_callbacks::factory_name(element) != "qtdemux") return;
  auto state = std::make_shared<EditState>();
  const orva_core::GstPadRef sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "sink"));
  if (!sink) return;
  gst_pad_add_probe(
      sink.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_PUSH),
      on_demuxer_input, share(state), gst_callbacks::release_data<EditState>);
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_demuxer_pad), share(std::move(state)),
                        gst_callbacks::release<EditState>, static_cast<GConnectFlags>(0));
}

}  // namespace

GstClockTime lengthen_by_skipped_media(std::span<std::uint8_t> moov) {
  const std::span<const std::uint8_t> bytes(moov);
  std::optional<Box> movie;
  each_box(bytes, 0, bytes.size(), [&](const Box& box) {
    if (!movie && box.type == "moov") movie = box;
  });
  if (!movie) return 0;
  GstClockTime skipped = 0;
  std::optional<Box> header;
  each_box(bytes, movie->body, movie->end, [&](const Box& box) {
    if (box.type == "mvhd" && !header) header = box;
    if (box.type == "trak") skipped = std::max(skipped, skipped_by_track(bytes, box));
  });
  if (skipped == 0 || !header) return 0;
  const std::uint64_t scale = time_scale(bytes, *header);
  const bool long_times = header->body < header->end && bytes[header->body] == 1;
  const std::size_t width = long_times ? 8 : 4;
  const std::size_t at = header->body + (long_times ? 24 : 16);
  if (scale == 0 || at + width > header->end) return 0;
  const std::uint64_t limit = long_times ? G_MAXINT64 : G_MAXUINT32;
  const std::uint64_t duration = read_be(bytes, at, width);
  if (duration >= limit) return 0;  // an unknown length (all ones) stays unknown
  const std::uint64_t added = gst_util_uint64_scale_ceil(skipped, scale, GST_SECOND);
  write_be(moov, at, width, duration > limit - added ? limit : duration + added);
  return skipped;
}

void honour_edit_lists(GstElement* decodebin) {
  if (decodebin == nullptr || !GST_IS_BIN(decodebin)) return;
  g_signal_connect(decodebin, "element-added", G_CALLBACK(on_element_added), nullptr);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
