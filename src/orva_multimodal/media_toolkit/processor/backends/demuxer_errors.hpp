// Private to the GStreamer processors: keeps a demuxer's stream errors from being lost inside decodebin.
// decodebin tries each element it plugs with that element's errors held back, so that a candidate that
// cannot start makes way for the next; once the element has started, what it held back is thrown away.
// A pull-mode demuxer reads on its own thread from the moment it starts, so the error it finds in damaged
// input (a cut MP4's "no playable streams", a truncated WAV header) often lands in that window and is lost:
// the pipeline then waits for data that never comes, until a time limit ends it with another class of
// error (a race that depends on the machine's load).
//   keep_demuxer_errors(dbin.get());   // before the pipeline starts; any bin that holds decodebins
#pragma once

#include <string>

using GstElement = struct _GstElement;

namespace orva_multimodal::media_toolkit::processor::backends {

// Every demuxer plugged anywhere below `bin` (a decodebin, or a bin that will hold one) posts its stream
// errors (GST_STREAM_ERROR) past decodebin's filter, to where decodebin forwards the errors it keeps;
// everything else it posts travels the usual way.
void keep_demuxer_errors(GstElement* bin);

// A picture stream decodebin finds no decoder for is left aside without an error while another stream
// decodes (the sound of a Dirac video): `decodebin` notes its codec, as GStreamer names codecs ("Dirac"), and
// undecodable_pictures gives what any decodebin below `bin` noted, "" when every picture stream had a decoder.
//   note_undecodable_pictures(dbin.get());   // before the pipeline starts
//   undecodable_pictures(pipeline);          // "Dirac"
void note_undecodable_pictures(GstElement* decodebin);
std::string undecodable_pictures(GstElement* bin);

}  // namespace orva_multimodal::media_toolkit::processor::backends
