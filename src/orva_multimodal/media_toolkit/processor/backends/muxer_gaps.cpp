#include "muxer_gaps.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

// Whether `pad` holds a time segment: the sticky segment event a pad keeps once it has taken one.
bool has_time_segment(GstPad* pad) {
  GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (sticky == nullptr) return false;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(sticky, &segment);
  const bool time = segment->format == GST_FORMAT_TIME;
  gst_event_unref(sticky);
  return time;
}

GstPadProbeReturn on_muxer_input_event(GstPad* pad, GstPadProbeInfo* info, gpointer /*data*/) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_GAP || has_time_segment(pad)) return GST_PAD_PROBE_OK;
  return GST_PAD_PROBE_DROP;
}

void on_muxer_pad_added(GstElement* /*mux*/, GstPad* pad, gpointer /*data*/) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_muxer_input_event, nullptr, nullptr);
}

}  // namespace

void drop_gaps_before_segment(GstElement* mux) {
  g_signal_connect_data(mux, "pad-added", G_CALLBACK(on_muxer_pad_added), nullptr, nullptr,
                        static_cast<GConnectFlags>(0));
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
