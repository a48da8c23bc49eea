// orva_multimodal/media_toolkit/processor.hpp: every processor family with its GStreamer backend, their
// records and the engine's base names under one namespace.
//   register_processor_classes(registry);   // what MediaToolkit::registry() runs for its built-in classes
//   auto sampler = registry.build("FrameSamplingProcessor", MediaBackend::GSTREAMER);
//   if (processor::gst_available()) { ... }
// processor::ProcessorProcessConfig is the engine's per-call record base, backends::ProcessorProcessConfig
// (processor::process_config::ProcessorProcessConfig is the older, separate declaration that processors
// refuse).
#pragma once

#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/backend_selectable_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/backends.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/process_config.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor.hpp"

namespace orva_multimodal::media_toolkit::processor {

using audio_extraction_processor::AudioExtractionProcessor;
using audio_extraction_processor::GstAudioExtractionConfig;
using audio_extraction_processor::GstAudioExtractionProcessConfig;
using audio_extraction_processor::GstAudioExtractionProcessor;
using backends::BaseGstreamerProcessor;
using backends::gst_available;
using backends::GstBaseConfig;
using backends::ProcessorProcessConfig;
using frame_sampling_processor::FrameSamplingProcessor;
using frame_sampling_processor::GstFrameSamplingConfig;
using frame_sampling_processor::GstFrameSamplingProcessConfig;
using frame_sampling_processor::GstFrameSamplingProcessor;
using media_toolkit::MediaToolkit;
using video_clip_processor::GstVideoClipConfig;
using video_clip_processor::GstVideoClipProcessConfig;
using video_clip_processor::GstVideoClipProcessor;
using video_clip_processor::VideoClipProcessor;

// Enters every processor family, the engine base and each family's GStreamer backend into `registry` (the
// audio extraction, frame sampling and video clip packages); declaring them again is a no-op.
void register_processor_classes(ToolkitRegistry& registry = MediaToolkit::registry());

}  // namespace orva_multimodal::media_toolkit::processor
