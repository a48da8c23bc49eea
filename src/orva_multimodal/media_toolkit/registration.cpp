// The built-in toolkit classes, entered into a registry in declaration order (bases before subclasses).
// Add a new built-in class's registration here.
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/base.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/gst_backend.hpp"
#include "orva_multimodal/media_toolkit/processor/backend_selectable_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/base.hpp"
#include "orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp"
#include "orva_multimodal/media_toolkit/segmenter/fixed_duration_segmenter.hpp"

namespace orva_multimodal::media_toolkit {

void register_builtin_toolkit_classes(ToolkitRegistry& registry) {
  registry.declare(processor::BackendSelectableProcessor::descriptor());
  registry.declare(processor::backends::BaseGstreamerProcessor::descriptor());
  registry.declare(processor::audio_extraction_processor::AudioExtractionProcessor::descriptor());
  registry.declare(processor::audio_extraction_processor::GstAudioExtractionProcessor::descriptor());
  registry.declare(processor::video_clip_processor::VideoClipProcessor::descriptor());
  registry.declare(segmenter::BaseSegmenter::descriptor());
  registry.declare(segmenter::FixedDurationSegmenter::descriptor());
}

}  // namespace orva_multimodal::media_toolkit
