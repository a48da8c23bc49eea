// tests/support/media/gst_test_elements.hpp: GStreamer elements registered by the tests, for machines
// that lack the real ones (hardware encoders) and for failures a real element would post only rarely.
//   orva_test::register_gst_test_elements();   // once; initialises GStreamer when needed
//   "orvafailready": an H.264 "encoder" (links into mp4mux) whose change to READY fails, as a hardware
//                    encoder without its device does.
//   "orvaerror": a pass-through element that posts an ERROR (properties "domain": 0 core, 1 library,
//                2 resource, 3 stream; "code": the error code) when its first buffer arrives. Its source
//                template is H.264 video, so a test table can list it as an encoder.
//   "orvahold": an H.264 "encoder" that swallows every buffer and the end of stream: a run never ends.
#pragma once

namespace orva_test {

void register_gst_test_elements();

}  // namespace orva_test
