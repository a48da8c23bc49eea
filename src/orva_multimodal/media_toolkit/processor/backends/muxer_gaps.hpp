// Private to the GStreamer processors: gap events that reach a muxer before its pad has a time segment.
//   drop_gaps_before_segment(mux);           // once, on the muxer, before its pads are requested
//
// A stream with nothing to show for a while (a screen recording's sparse pictures, a window between two of them)
// gets gap events from its demuxer, and a video encoder (GstVideoEncoder in GStreamer 1.22: x264enc, avenc_*)
// passes them on before the segment it holds back until its first picture. The muxer (an aggregator) clips each
// gap to its pad's segment, which it does not have yet: "gst_segment_clip: assertion 'segment->format == format'
// failed", a GLib critical in the host's log on every such clip. Such a gap says nothing the muxer can place,
// and nothing is lost when it is dropped: the pictures around it carry their own times.
#pragma once

#include <gst/gst.h>

namespace orva_multimodal::media_toolkit::processor::backends {

// Drops each gap event that reaches a sink pad of `mux` before a time segment has.
void drop_gaps_before_segment(GstElement* mux);

}  // namespace orva_multimodal::media_toolkit::processor::backends
