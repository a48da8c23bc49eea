// orva_multimodal/media_toolkit/processor/video_clip_processor.hpp: the video clip package (the family base;
// a backend registers under its own key).
//   register_video_clip_processor_classes(registry);
#pragma once

#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/base.hpp"

namespace orva_multimodal::media_toolkit::processor::video_clip_processor {

// Enters VideoClipProcessor (with the bases it needs) into `registry`; declaring it again is a no-op.
void register_video_clip_processor_classes(ToolkitRegistry& registry = MediaToolkit::registry());

}  // namespace orva_multimodal::media_toolkit::processor::video_clip_processor
