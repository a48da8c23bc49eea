// orva_multimodal/media_toolkit/segmenter.hpp: the segmenter package (BaseSegmenter, FixedDurationSegmenter).
//   register_segmenter_classes(registry);   // also the processors the segmenters clip with
#pragma once

#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp"
#include "orva_multimodal/media_toolkit/segmenter/fixed_duration_segmenter.hpp"

namespace orva_multimodal::media_toolkit::segmenter {

// Enters BaseSegmenter and FixedDurationSegmenter, after the processor classes, into `registry`.
void register_segmenter_classes(ToolkitRegistry& registry = MediaToolkit::registry());

}  // namespace orva_multimodal::media_toolkit::segmenter
