// Private: the copy of one video that several clipping calls read. A caller that cuts a long video a window at a
// time, letting each clip go before it cuts the next (the comprehensive flow along a transcript), passes the same
// one with every call, and the video is written once (by the first call that reads it) instead of once a call. The
// copy is removed when the last holder lets go. A call whose video is not the one the copy was written from writes
// its own, as without one.
//   auto input = std::make_shared<SharedClipInput>();
//   for (auto w : windows) clipper->process(video, {process_config = GstVideoClipProcessConfig({w}, input)});
#pragma once

#include <string>

#include "orva_core/async_mutex.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"

namespace orva_multimodal::media_toolkit::processor::video_clip_processor {

class SharedClipInput {
 public:
  SharedClipInput() = default;
  SharedClipInput(const SharedClipInput&) = delete;
  SharedClipInput& operator=(const SharedClipInput&) = delete;

 private:
  friend class GstVideoClipProcessor;
  orva_core::AsyncMutex lock_;          // one writer: calls in flight with one copy wait for it
  orva_inference::SharedBytes source_;  // the bytes the copy holds (kept, so that no other buffer takes their place)
  backends::TempFilesPtr files_;
  std::string path_;  // empty until written
};

}  // namespace orva_multimodal::media_toolkit::processor::video_clip_processor
