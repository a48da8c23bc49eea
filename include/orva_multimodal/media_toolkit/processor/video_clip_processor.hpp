// orva_multimodal/media_toolkit/processor/video_clip_processor.hpp: the video clip package: the family
// (VideoClipProcessor) and its GStreamer backend with its records.
//   register_video_clip_processor_classes(registry);   // the family and "gstreamer" as its default
//   auto clipper = registry.build("VideoClipProcessor");
#pragma once

#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/base.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"

namespace orva_multimodal::media_toolkit::processor::video_clip_processor {

// Enters VideoClipProcessor and GstVideoClipProcessor (with the bases they need) into `registry`;
// declaring them again is a no-op.
void register_video_clip_processor_classes(ToolkitRegistry& registry = MediaToolkit::registry());

}  // namespace orva_multimodal::media_toolkit::processor::video_clip_processor
