/*
 * Supplies what processors that change a video's frame rate have in common: they accept any video
 * MIME type, and their class descriptor carries the tag that marks a processor whose backend can
 * be selected.
 */
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/base.hpp"

namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor {

const std::vector<std::string>& FrameSamplingProcessor::supported_mimetypes() const {
  static const std::vector<std::string> kVideo{"video/*"};
  return kVideo;
}

ToolkitClass FrameSamplingProcessor::descriptor() {
  return toolkit_class<FrameSamplingProcessor>(std::string(kClassName), std::string(kModule),
                                               {std::string(BACKEND_SELECTABLE_PROCESSOR)});
}

}  // namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor
