#include "parser_gaps.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

// The gaps one parser holds, as one span of its segment's time. Its sink pad's events and its first frames on their
// way out come on the one streaming thread that drives the parser; the lock keeps a flush's thread out.
struct HeldGaps {
  std::mutex lock;
  GstClockTime from = GST_CLOCK_TIME_NONE;
  GstClockTime to = GST_CLOCK_TIME_NONE;

  void clear() {
    const std::lock_guard held(lock);
    from = to = GST_CLOCK_TIME_NONE;
  }
  void add(GstClockTime time, GstClockTime duration) {
    const std::lock_guard held(lock);
    const GstClockTime end = GST_CLOCK_TIME_IS_VALID(duration) ? time + duration : time;
    from = GST_CLOCK_TIME_IS_VALID(from) ? std::min(from, time) : time;
    to = GST_CLOCK_TIME_IS_VALID(to) ? std::max(to, end) : end;
  }
  // The held span as one gap event, taken; null when none is held.
  GstEvent* take() {
    const std::lock_guard held(lock);
    if (!GST_CLOCK_TIME_IS_VALID(from)) return nullptr;
    GstEvent* gap = gst_event_new_gap(from, to > from ? to - from : GST_CLOCK_TIME_NONE);
    from = to = GST_CLOCK_TIME_NONE;
    return gap;
  }
};

bool has_output_caps(GstPad* sink) {
  GstElement* parser = GST_PAD_PARENT(sink);
  if (parser == nullptr) return true;
  const auto src = orva_core::GstPadRef::adopt(gst_element_get_static_pad(parser, "src"));
  return !src || gst_pad_has_current_caps(src.get()) != FALSE;
}

GstPadProbeReturn on_parser_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& held = gst_callbacks::context_of<HeldGaps>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr) return GST_PAD_PROBE_OK;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_GAP: {
      if (has_output_caps(pad)) return GST_PAD_PROBE_OK;
      GstClockTime time = GST_CLOCK_TIME_NONE;
      GstClockTime duration = GST_CLOCK_TIME_NONE;
      gst_event_parse_gap(event, &time, &duration);
      if (GST_CLOCK_TIME_IS_VALID(time)) held.add(time, duration);
      return GST_PAD_PROBE_DROP;
    }
    case GST_EVENT_SEGMENT:
    case GST_EVENT_FLUSH_STOP:
      held.clear();  // the held times were on the segment before
      return GST_PAD_PROBE_OK;
    default:
      return GST_PAD_PROBE_OK;
  }
}

// The parser's first frame on its way out, its caps set: the held gaps go before it. Once it has caps, the parser
// takes every gap itself.
GstPadProbeReturn on_parser_output(GstPad* pad, GstPadProbeInfo* /*info*/, gpointer data) {
  if (GstEvent* gap = gst_callbacks::context_of<HeldGaps>(data).take()) (void)gst_pad_push_event(pad, gap);
  return GST_PAD_PROBE_REMOVE;
}

// "deep-element-added": the element has joined its bin and is not started.
void on_parser_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer /*data*/) {
  if (gst_callbacks::factory_name(element) != "mpegaudioparse") return;
  const auto sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "sink"));
  const auto src = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "src"));
  if (!sink || !src) return;
  auto held = std::make_shared<HeldGaps>();
  gst_pad_add_probe(sink.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    on_parser_input, gst_callbacks::share(held), gst_callbacks::release_data<HeldGaps>);
  gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_parser_output, gst_callbacks::share(std::move(held)),
                    gst_callbacks::release_data<HeldGaps>);
}

}  // namespace

void hold_gaps_until_first_frame(GstElement* bin) {
  if (bin == nullptr || !GST_IS_BIN(bin)) return;
  g_signal_connect(bin, "deep-element-added", G_CALLBACK(on_parser_added), nullptr);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
