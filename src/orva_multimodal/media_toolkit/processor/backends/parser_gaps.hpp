// Private to the GStreamer processors: gap events that reach MPEG audio's parser before its stream's first frame.
//   hold_gaps_until_first_frame(dbin.get());   // before the pipeline starts; any bin that holds decodebins
//
// A demuxer announces a stream that starts late (sound from 3 s under pictures from 0: an MP4 edit list's empty
// edit, a Matroska track's first block) with gap events until its first frame. A parser (GstBaseParse in
// GStreamer 1.22) that meets a gap before it has caps makes up caps from its template: mpegaudioparse's leave the
// layer open, fixated to layer 1, and decodebin plugs the layer 1 decoder, which refuses the stream's real caps
// (layer 2 or 3) once its first frame comes: "not-negotiated" from the demuxer, and the file cannot be read at all
// (an MP4's sample entry does not say the layer). Other parsers' made-up caps take the decoder their stream needs,
// and are left alone.
#pragma once

#include <gst/gst.h>

namespace orva_multimodal::media_toolkit::processor::backends {

// Every MPEG audio parser plugged anywhere below `bin` holds back the gap events that reach it before its first
// frame, and hands them on as one gap after it has its caps from that frame, before the frame.
void hold_gaps_until_first_frame(GstElement* bin);

}  // namespace orva_multimodal::media_toolkit::processor::backends
