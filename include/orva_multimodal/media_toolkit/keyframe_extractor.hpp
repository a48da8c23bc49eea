// orva_multimodal/media_toolkit/keyframe_extractor.hpp: the keyframe extractor package. Its classes are not
// part of the toolkit's built-in registration: a host that uses them registers them once.
//   register_keyframe_extractor_classes();   // enters "BaseKeyframeExtractor" into MediaToolkit::registry()
#pragma once

#include "orva_multimodal/media_toolkit/keyframe_extractor/base_keyframe_extractor.hpp"

namespace orva_multimodal::media_toolkit::keyframe_extractor {

// Enters the package's classes into `registry` (declaring them again is a no-op).
void register_keyframe_extractor_classes(ToolkitRegistry& registry = MediaToolkit::registry());

}  // namespace orva_multimodal::media_toolkit::keyframe_extractor
