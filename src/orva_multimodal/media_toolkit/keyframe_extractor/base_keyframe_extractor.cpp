/*
 * Describes the abstract base for keyframe extractors, which accepts any video type, and registers
 * it as a composite media toolkit.
 */
#include "orva_multimodal/media_toolkit/keyframe_extractor/base_keyframe_extractor.hpp"

#include "orva_multimodal/media_toolkit/keyframe_extractor.hpp"

namespace orva_multimodal::media_toolkit::keyframe_extractor {

const std::vector<std::string>& BaseKeyframeExtractor::supported_mimetypes() const {
  static const std::vector<std::string> kVideo{"video/*"};
  return kVideo;
}

ToolkitClass BaseKeyframeExtractor::descriptor() {
  ToolkitClass cls = toolkit_class<BaseKeyframeExtractor>(
      std::string(kClassName), "orva_multimodal.media_toolkit.keyframe_extractor.base_keyframe_extractor",
      {std::string(COMPOSITE_MEDIA_MIXIN), "MediaToolkit"});
  // Set on the class itself so that extractors inheriting it are built through the composite hook,
  // which hands them their registry and backend.
  cls.build_from_registry = CompositeMediaMixin::build_from_registry_hook();
  return cls;
}

void register_keyframe_extractor_classes(ToolkitRegistry& registry) {
  registry.declare(BaseKeyframeExtractor::descriptor());
}

}  // namespace orva_multimodal::media_toolkit::keyframe_extractor
