/*
 * Supplies what segmenters share: the video and audio media types they accept unless they override
 * them, and a class descriptor whose registry construction goes through the hook of
 * CompositeMediaMixin.
 */
#include "orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp"

namespace orva_multimodal::media_toolkit::segmenter {

const std::vector<std::string>& BaseSegmenter::supported_mimetypes() const {
  static const std::vector<std::string> kMedia{"video/*", "audio/*"};
  return kMedia;
}

ToolkitClass BaseSegmenter::descriptor() {
  ToolkitClass cls =
      toolkit_class<BaseSegmenter>(std::string(kClassName), "orva_multimodal.media_toolkit.segmenter.base_segmenter",
                                   {std::string(COMPOSITE_MEDIA_MIXIN), "MediaToolkit"});
  cls.build_from_registry = CompositeMediaMixin::build_from_registry_hook();
  return cls;
}

}  // namespace orva_multimodal::media_toolkit::segmenter
