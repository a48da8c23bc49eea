// orva_multimodal/media_toolkit/processor/audio_extraction_processor.hpp: the audio extraction package:
// the family (AudioExtractionProcessor) and its GStreamer backend with its records.
//   register_audio_extraction_processor_classes(registry);   // the family and "gstreamer" as its default
//   auto extractor = registry.build("AudioExtractionProcessor");
// The FFmpeg placeholder (audio_extraction_processor/ffmpeg_backend.hpp) is not part of it.
#pragma once

#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/base.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/gst_backend.hpp"

namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor {

// Enters AudioExtractionProcessor and GstAudioExtractionProcessor (with the bases they need) into
// `registry`; declaring them again is a no-op.
void register_audio_extraction_processor_classes(ToolkitRegistry& registry = MediaToolkit::registry());

}  // namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor
