// Private to the hybrid flows (and their tests and benchmark): the JPEG frames of a video, decoded by one
// GStreamer pipeline while they are asked for.
//   detail::JpegFrameStream frames(sampled_video);
//   std::vector<Attachment> stride = co_await frames.next(10);   // fewer only at the end; empty after it
//   stride[0].metadata["time_offset"];                           // the frame's time in seconds
// Frames are upright: turned as the video's header asks (a phone held upright), as a player shows them, and
// square-pixelled: anamorphic video (720x576 PAL 16:9, 1440x1080 HDV) comes at the width a player shows at its
// stored height (1024x576, 1920x1080), as ffmpeg's scale=iw*sar:ih makes it.
// The pipeline (decodebin, videoconvert, videoflip, videoscale, jpegenc, appsink) starts at the first call and holds at
// most one request's frames beyond what it has handed out, so memory stays flat however long the video is.
// Pulling runs on the media pool. Dropping the stream stops the pipeline and removes its private file, also
// while a pull is under way (the pull ends within a moment). A video that does not decode is a
// std::runtime_error, a frame beyond the pixel bound MediaInputInvalidError, a pipeline that stops producing
// for `timeout` orva_core::TimeoutError.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_inference/schema/attachment.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::detail {

class JpegFrameStream {
 public:
  explicit JpegFrameStream(orva_inference::Attachment video, std::chrono::seconds timeout = std::chrono::seconds(300));
  ~JpegFrameStream();
  JpegFrameStream(const JpegFrameStream&) = delete;
  JpegFrameStream& operator=(const JpegFrameStream&) = delete;

  // Up to `count` next frames in time order ("image/jpeg", "frame_00001.jpg", metadata "time_offset").
  orva_core::Task<std::vector<orva_inference::Attachment>> next(std::size_t count);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::detail
