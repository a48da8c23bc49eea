/*
 * Gives video clip processors their shared accepted-MIME list, which the GStreamer backend quotes
 * when refusing non-video input, and a class descriptor tagged as backend-selectable.
 */
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/base.hpp"

namespace orva_multimodal::media_toolkit::processor::video_clip_processor {

const std::vector<std::string>& VideoClipProcessor::supported_mimetypes() const {
  // Static because callers get a reference: the list must outlive the call.
  static const std::vector<std::string> kVideo{"video/*"};
  return kVideo;
}

ToolkitClass VideoClipProcessor::descriptor() {
  return toolkit_class<VideoClipProcessor>(std::string(kClassName),
                                           "orva_multimodal.media_toolkit.processor.video_clip_processor.base",
                                           {std::string(BACKEND_SELECTABLE_PROCESSOR)});
}

}  // namespace orva_multimodal::media_toolkit::processor::video_clip_processor
