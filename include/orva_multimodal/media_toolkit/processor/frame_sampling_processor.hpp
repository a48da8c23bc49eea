// orva_multimodal/media_toolkit/processor/frame_sampling_processor.hpp: the frame sampling package: the
// family (FrameSamplingProcessor) and its GStreamer backend with its records.
//   register_frame_sampling_processor_classes(registry);   // the family and "gstreamer" as its default
//   auto sampler = registry.build("FrameSamplingProcessor", MediaBackend::GSTREAMER);
#pragma once

#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/base.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/ffmpeg_backend.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/gst_backend.hpp"

namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor {

// Enters FrameSamplingProcessor and GstFrameSamplingProcessor (with the bases they need) into `registry`;
// declaring them again is a no-op.
void register_frame_sampling_processor_classes(ToolkitRegistry& registry = MediaToolkit::registry());

}  // namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor
