#include "stream_origin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>

#include "../../../utils/detail/transport_stream.hpp"
#include "gst_callbacks.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"
#include "paused_seek.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using gst_callbacks::guarded;
using gst_callbacks::share;

// The first buffer with a time of one stream of the demuxer: its time is noted, and the probe goes.
GstPadProbeReturn on_first_buffer(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  const auto& origin = *static_cast<std::shared_ptr<const StreamOrigin>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  origin->note(GST_BUFFER_PTS(buffer));
  return GST_PAD_PROBE_REMOVE;
}

// A forward time segment of the demuxer is given from 0 instead of its start, its stream time moved with it:
// running time is the demuxer's clock. Only pipelines that read the file from its start, without a seek, ask
// for it; a segment already from 0, or one that continues an earlier one (a base), is left as it is.
GstPadProbeReturn on_segment(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*data*/) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const GstSegment* given = nullptr;
  gst_event_parse_segment(event, &given);
  if (given->format != GST_FORMAT_TIME || given->rate != 1.0 || given->start == 0 || given->base != 0 ||
      !GST_CLOCK_TIME_IS_VALID(given->start) || !GST_CLOCK_TIME_IS_VALID(given->time)) {
    return GST_PAD_PROBE_OK;
  }
  GstSegment opened;
  gst_segment_copy_into(given, &opened);
  opened.time = given->time >= given->start ? given->time - given->start : 0;
  opened.start = 0;
  opened.position = 0;
  gst_callbacks::replace_probe_event(info, gst_event_new_segment(&opened));
  return GST_PAD_PROBE_OK;
}

void on_demuxer_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  const auto& origin = *static_cast<std::shared_ptr<const StreamOrigin>*>(data);
  guarded(origin->logger(), "demuxer pad-added", [&] {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_first_buffer, share(origin),
                      gst_callbacks::release_data<const StreamOrigin>);
    if (origin->from_zero()) gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_segment, nullptr, nullptr);
  });
}

void on_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer data) {
  const auto& origin = *static_cast<std::shared_ptr<const StreamOrigin>*>(data);
  guarded(origin->logger(), "deep-element-added", [&] {
    if (!gst_callbacks::is_demuxer(element)) return;
    g_signal_connect_data(element, "pad-added", G_CALLBACK(on_demuxer_pad), share(origin),
                          gst_callbacks::release<const StreamOrigin>, static_cast<GConnectFlags>(0));
  });
}

}  // namespace

bool is_transport_stream(const std::string& path) noexcept {
  try {
    const orva_core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return false;
    std::array<std::uint8_t, utils::detail::kTransportStreamHeadBytes> head{};
    const ssize_t got = ::pread(file.get(), head.data(), head.size(), 0);
    if (got <= 0) return false;
    return utils::detail::transport_stream_layout(
               std::span<const std::uint8_t>(head.data(), static_cast<std::size_t>(got)))
        .has_value();
  } catch (...) {
    return false;
  }
}

void StreamOrigin::note(GstClockTime time) const noexcept {
  GstClockTime seen = time_.load();
  while ((seen == GST_CLOCK_TIME_NONE || time < seen) && !time_.compare_exchange_weak(seen, time)) {
  }
}

std::shared_ptr<const StreamOrigin> StreamOrigin::attach(GstElement* bin, orva_core::LoggerPtr logger, bool from_zero) {
  std::shared_ptr<const StreamOrigin> origin(new StreamOrigin(std::move(logger), from_zero));
  g_signal_connect_data(bin, "deep-element-added", G_CALLBACK(on_element_added), share(origin),
                        gst_callbacks::release<const StreamOrigin>, static_cast<GConnectFlags>(0));
  return origin;
}

std::optional<GstClockTime> StreamOrigin::read_from_start(const std::string& path, GstClockTime timeout,
                                                          orva_core::LoggerPtr logger) {
  orva_core::GstPipelineGuard pipeline(gst_pipeline_new("stream_origin"));
  auto src = orva_core::GstElementRef::adopt(gst_element_factory_make("filesrc", "src"));
  auto decode = orva_core::GstElementRef::adopt(gst_element_factory_make("decodebin", "dbin"));
  if (!pipeline || !src || !decode) return std::nullopt;
  g_object_set(src.get(), "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), decode.get(), nullptr);
  if (gst_element_link(src.get(), decode.get()) == FALSE) return std::nullopt;
  apply_video_decode_plan(decode.get(), current_video_decode_plan(), logger);
  const std::shared_ptr<const StreamOrigin> origin = attach(pipeline.get(), std::move(logger));
  // The decoded streams are held where decodebin hands them on, as a clip's are before its seek: each has given
  // its first buffer by the time decodebin announces it (its caps come from decoding it), and nothing more is
  // read than that takes.
  PausedSeek paused(pipeline.get());
  (void)paused.pause(timeout);
  pipeline.stop();
  const GstClockTime time = origin->time();
  if (!GST_CLOCK_TIME_IS_VALID(time)) return std::nullopt;
  return time;
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
