// Private to the GStreamer code of the library: GStreamer started once per process, the one way, by the
// processors and by the frame extractor's reading of picture times.
//   if (!gst_available()) return;   // base_gstreamer_processor.hpp
//   start_gstreamer();
#pragma once

namespace orva_multimodal::media_toolkit::processor::backends {

// Initialises GStreamer once per process, after the optional plugin-path set-up (ORVA_CONFIGURE_CONDA_GST);
// std::runtime_error with GStreamer's reason when it cannot start.
void start_gstreamer();

}  // namespace orva_multimodal::media_toolkit::processor::backends
