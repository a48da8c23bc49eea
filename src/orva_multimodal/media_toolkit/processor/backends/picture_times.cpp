#include "picture_times.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "demuxer_errors.hpp"
#include "edit_lists.hpp"
#include "gst_callbacks.hpp"
#include "gst_startup.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

orva_core::LoggerPtr logger() {
  return orva_core::LoggerManager().get_logger("orva_multimodal.media_toolkit.processor.backends.picture_times");
}

// How far, in pictures, a picture's start may lie from the rate's grid and still count as on it: containers
// store times rounded to their time scale (Matroska's milliseconds are 0.03 of a picture at 30 a second).
constexpr double kGridTolerance = 0.25;

// What the demuxer's picture stream has given so far. Written on the streaming thread, read after the
// pipeline has stopped.
struct Reading {
  GstClockTime until = 0;
  double rate = 0;
  GstElement* pipeline = nullptr;  // not owned: the pipeline outlives every callback

  std::mutex mutex;
  bool linked = false;  // the first picture stream found its sink
  GstSegment segment{};
  bool segment_known = false;
  bool untimed = false;  // a picture came without a time
  bool settled = false;  // the picture on screen is known; the rest of the stream is dropped
  bool at_end = false;   // the picture stream ended
  std::uint64_t total = 0;
  std::uint64_t by_then = 0;  // pictures that start by `until`
  std::uint64_t later_in_row = 0;
  GstClockTime first = GST_CLOCK_TIME_NONE;   // the earliest start
  GstClockTime anchor = GST_CLOCK_TIME_NONE;  // the start of the first picture read: the grid's origin
  GstClockTime last_by_then = 0;              // the latest start by `until`
  bool on_grid = true;
};

// Ends the reading: the pipeline's bus hears an end of stream, so its wait ends with the settled answer.
void settle(Reading& r) {
  r.settled = true;
  gst_element_post_message(r.pipeline, gst_message_new_eos(GST_OBJECT(r.pipeline)));
}

void count_picture(Reading& r, GstClockTime start) {
  ++r.total;
  if (r.anchor == GST_CLOCK_TIME_NONE) r.anchor = start;
  const double from_anchor =
      (static_cast<double>(start) - static_cast<double>(r.anchor)) / static_cast<double>(GST_SECOND) * r.rate;
  if (std::abs(from_anchor - std::round(from_anchor)) > kGridTolerance) r.on_grid = false;
  r.first = r.first == GST_CLOCK_TIME_NONE ? start : std::min(r.first, start);
  if (start <= r.until) {
    ++r.by_then;
    r.last_by_then = std::max(r.last_by_then, start);
    r.later_in_row = 0;
  } else if (++r.later_in_row >= kSettledAfter) {
    settle(r);
  }
}

GstPadProbeReturn on_picture_stream(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& r = gst_callbacks::context_of<Reading>(data);
  GstPadProbeReturn answer = GST_PAD_PROBE_OK;
  gst_callbacks::guarded(logger(), "picture time", [&] {
    const std::lock_guard lock(r.mutex);
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
      GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
      if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        gst_segment_copy_into(segment, &r.segment);
        r.segment_known = r.segment.format == GST_FORMAT_TIME;
      } else if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !r.settled) {
        // The reading ends here, before the demuxer finds its sound unlinked past the pictures' end.
        r.at_end = true;
        settle(r);
      }
      return;
    }
    answer = GST_PAD_PROBE_DROP;  // nothing downstream needs the bytes
    if (r.settled) return;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime pts = buffer != nullptr ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(pts) || !r.segment_known) {
      r.untimed = true;
      settle(r);
      return;
    }
    // A picture outside the segment (before a cut's start) is decoded for the ones after it, never shown.
    if (pts < r.segment.start || (GST_CLOCK_TIME_IS_VALID(r.segment.stop) && pts >= r.segment.stop)) return;
    const GstClockTime start = gst_segment_to_stream_time(&r.segment, GST_FORMAT_TIME, pts);
    if (!GST_CLOCK_TIME_IS_VALID(start)) return;
    count_picture(r, start);
  });
  return answer;
}

// The first picture stream goes to a sink through the probe that reads its times; sound and any further
// picture stream stay unlinked (their buffers are dropped by the demuxer).
void on_times_pad_added(GstElement* /*decodebin*/, GstPad* pad, gpointer data) {
  auto& shared = *static_cast<std::shared_ptr<Reading>*>(data);
  Reading& r = *shared;
  gst_callbacks::guarded(logger(), "pad-added", [&] {
    const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
    if (!caps || gst_caps_get_size(caps.get()) == 0) return;
    if (!gst_callbacks::is_picture_stream(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)))) return;
    {
      const std::lock_guard lock(r.mutex);
      if (r.linked) return;
      r.linked = true;
    }
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(r.pipeline), sink);  // the pipeline takes the floating reference
    const orva_core::GstPadRef sink_pad = orva_core::GstPadRef::adopt(gst_element_get_static_pad(sink, "sink"));
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      on_picture_stream, gst_callbacks::share(shared), gst_callbacks::release_data<Reading>);
    gst_pad_link(pad, sink_pad.get());
    gst_element_sync_state_with_parent(sink);
  });
}

// decodebin stops at every elementary stream: the demuxer's pictures and sound are never parsed or decoded.
gboolean stop_at_streams(GstElement* /*decodebin*/, GstPad* /*pad*/, GstCaps* caps, gpointer /*data*/) {
  if (caps == nullptr || gst_caps_is_empty(caps) != FALSE || gst_caps_is_any(caps) != FALSE) return TRUE;
  const std::string_view name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  if (gst_callbacks::is_elementary_video(caps)) return FALSE;
  return gst_callbacks::starts_with(name, "audio/") || gst_callbacks::starts_with(name, "text/") ||
                 gst_callbacks::starts_with(name, "subpicture/")
             ? FALSE
             : TRUE;
}

}  // namespace

std::optional<PictureOnScreen> picture_on_screen(const std::string& path, double seconds, double rate,
                                                 GstClockTime timeout) {
  if (!gst_available() || !(rate > 0) || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  try {
    start_gstreamer();
  } catch (const std::exception& e) {
    logger()->debug("Picture times not read: %s", e.what());
    return std::nullopt;
  }
  auto reading = std::make_shared<Reading>();
  const double until_ns = std::round(seconds * static_cast<double>(GST_SECOND));
  reading->until = until_ns >= static_cast<double>(std::numeric_limits<GstClockTime>::max() / 2)
                       ? std::numeric_limits<GstClockTime>::max() / 2
                       : static_cast<GstClockTime>(until_ns);
  reading->rate = rate;
  gst_segment_init(&reading->segment, GST_FORMAT_UNDEFINED);

  orva_core::GstPipelineGuard pipeline = orva_core::GstPipelineGuard::launch("filesrc name=src ! decodebin name=dec");
  reading->pipeline = pipeline.get();
  g_object_set(pipeline.by_name("src").get(), "location", path.c_str(), nullptr);
  const orva_core::GstElementRef dbin = pipeline.by_name("dec");
  keep_demuxer_errors(dbin.get());
  honour_edit_lists(dbin.get());
  g_signal_connect(dbin.get(), "autoplug-continue", G_CALLBACK(stop_at_streams), nullptr);
  g_signal_connect_data(dbin.get(), "pad-added", G_CALLBACK(on_times_pad_added), gst_callbacks::share(reading),
                        gst_callbacks::release<Reading>, GConnectFlags(0));
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    logger()->debug("Picture times not read: the demuxer cannot start");
    return std::nullopt;
  }
  orva_core::PipelineEnd end = orva_core::wait_for_end(pipeline.get(), timeout);
  const bool ended = end.message && GST_MESSAGE_TYPE(end.message.get()) == GST_MESSAGE_EOS;
  end = {};  // the message holds the pipeline
  pipeline.stop();

  const std::lock_guard lock(reading->mutex);
  if (!ended || !reading->linked || reading->untimed || reading->total == 0) {
    logger()->debug("Picture times not read (%s)", !ended                   ? "the demuxer failed or took too long"
                                                   : reading->untimed       ? "a picture without a time"
                                                                            : "no picture stream");
    return std::nullopt;
  }
  const Reading& r = *reading;
  PictureOnScreen on;
  on.index = r.by_then == 0 ? 0 : r.by_then - 1;
  const double slots = std::round((static_cast<double>(r.last_by_then) - static_cast<double>(r.first)) /
                                  static_cast<double>(GST_SECOND) * r.rate);
  on.on_rate_grid = r.on_grid && (r.by_then == 0 || static_cast<double>(r.by_then) == slots + 1);
  if (r.at_end) on.total = r.total;
  return on;
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
