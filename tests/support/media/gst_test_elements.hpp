// tests/support/media/gst_test_elements.hpp: GStreamer elements registered by the tests, for machines
// that lack the real ones (hardware encoders) and for failures a real element would post only rarely.
//   orva_test::register_gst_test_elements();   // once; initialises GStreamer when needed
//   "orvafailready": an H.264 "encoder" (links into mp4mux) whose change to READY fails, as a hardware
//                    encoder without its device does.
//   "orvaerror": a pass-through element that posts an ERROR (properties "domain": 0 core, 1 library,
//                2 resource, 3 stream; "code": the error code) when its first buffer arrives. Its source
//                template is H.264 video, so a test table can list it as an encoder.
//   "orvahold": an H.264 "encoder" that swallows every buffer and the end of stream: a run never ends.
// And a hook before every pad link, to play out an interleaving of streaming threads at a chosen point:
//   orva_test::ScopedBeforePadLink hook([](GstPad* src, GstPad* sink) { ... });
#pragma once

#include <functional>

using GstPad = struct _GstPad;

namespace orva_test {

void register_gst_test_elements();

// While alive, `hook` runs on the linking thread at the start of every gst_pad_link (before the link looks at
// either pad), except for the links the hook makes itself. One at a time.
class ScopedBeforePadLink {
 public:
  explicit ScopedBeforePadLink(std::function<void(GstPad* src, GstPad* sink)> hook);
  ~ScopedBeforePadLink();
  ScopedBeforePadLink(const ScopedBeforePadLink&) = delete;
  ScopedBeforePadLink& operator=(const ScopedBeforePadLink&) = delete;
};

}  // namespace orva_test
