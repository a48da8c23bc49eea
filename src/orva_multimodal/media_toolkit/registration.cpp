// The registration functions of the toolkit's packages: each enters its classes into a registry in
// declaration order (bases before subclasses), after the classes they need. Add a new built-in class to its
// package's function here.
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor.hpp"
#include "orva_multimodal/media_toolkit/segmenter.hpp"

namespace orva_multimodal::media_toolkit {

namespace processor {

namespace {

void register_engine_classes(ToolkitRegistry& registry) {
  registry.declare(BackendSelectableProcessor::descriptor());
  registry.declare(BaseGstreamerProcessor::descriptor());
}

}  // namespace

namespace audio_extraction_processor {
void register_audio_extraction_processor_classes(ToolkitRegistry& registry) {
  register_engine_classes(registry);
  registry.declare(AudioExtractionProcessor::descriptor());
  registry.declare(GstAudioExtractionProcessor::descriptor());
}
}  // namespace audio_extraction_processor

namespace frame_sampling_processor {
void register_frame_sampling_processor_classes(ToolkitRegistry& registry) {
  register_engine_classes(registry);
  registry.declare(FrameSamplingProcessor::descriptor());
  registry.declare(GstFrameSamplingProcessor::descriptor());
}
}  // namespace frame_sampling_processor

namespace video_clip_processor {
void register_video_clip_processor_classes(ToolkitRegistry& registry) {
  register_engine_classes(registry);
  registry.declare(VideoClipProcessor::descriptor());
  registry.declare(GstVideoClipProcessor::descriptor());
}
}  // namespace video_clip_processor

void register_processor_classes(ToolkitRegistry& registry) {
  audio_extraction_processor::register_audio_extraction_processor_classes(registry);
  register_engine_classes(registry);
  frame_sampling_processor::register_frame_sampling_processor_classes(registry);
  video_clip_processor::register_video_clip_processor_classes(registry);
}

}  // namespace processor

namespace segmenter {
void register_segmenter_classes(ToolkitRegistry& registry) {
  processor::register_processor_classes(registry);
  registry.declare(BaseSegmenter::descriptor());
  registry.declare(FixedDurationSegmenter::descriptor());
}
}  // namespace segmenter

void register_builtin_toolkit_classes(ToolkitRegistry& registry) {
  processor::register_processor_classes(registry);
  segmenter::register_segmenter_classes(registry);
}

}  // namespace orva_multimodal::media_toolkit
