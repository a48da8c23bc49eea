// Private to the GStreamer processors: the one way a pipeline is paused and seeked to a time window.
//   PausedSeek window(pipeline);            // while the pipeline is still NULL
//   PauseResult paused = window.pause(limit);  // PAUSED; waits for decodebin's streams or an ERROR while the
//                                              // pipeline makes progress (`limit` at most), and throws the
//                                              // cancellation when the caller is cancelled
//   if (window.video_missing()) ...        // decodebin announced every stream, none of them video
//   if (!window.seek(start_ns, end_ns)) ...
//   gst_element_set_state(pipeline, GST_STATE_PLAYING);
//
// A muxer writes its header when its first buffer arrives. A flushing seek made after that drops the bytes
// already pushed while the muxer keeps counting them, so its final header rewrite lands on the wrong
// offset (an MP4 whose media box stays empty, an AVI one frame short). So nothing decoded passes before the
// seek: every decoded pad of decodebin ("dbin") holds its buffers at a blocking probe until the seek's
// FLUSH_STOP has gone by, and the file sinks do not wait for a preroll (async=false) that could now never
// come. With the sinks out of it, the pause settles before decodebin has found its streams, so the pause
// also waits for decodebin's no-more-pads (or an ERROR) and the seek goes to decodebin itself.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>

#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

struct PauseResult {
  // The pipeline's state change when the wait ended (ASYNC: still settling).
  GstStateChangeReturn state = GST_STATE_CHANGE_FAILURE;
  // An ERROR that reached the bus while the pause settled (taken off the bus), or empty.
  orva_core::GstMessagePtr error;
  // The wait ended because the pipeline made no progress for the stall limit (orva_core::StallWatch) ...
  bool stalled = false;
  // ... or because the caller's limit passed first, though it still made progress.
  bool timed_out = false;
};

class PausedSeek {
 public:
  // Arms `pipeline`, which must still be in the NULL state. Without `hold`, decoded buffers are not held: the
  // pipeline is played from its start without a seek.
  explicit PausedSeek(GstElement* pipeline, bool hold = true);
  PausedSeek(const PausedSeek&) = delete;
  PausedSeek& operator=(const PausedSeek&) = delete;

  // Sets PAUSED and waits for the state and for decodebin to announce its streams, for as long as the pipeline
  // makes progress and `timeout` has not passed; an ERROR on the bus ends the wait (after a refused state
  // change, the ERROR that explains it is waited for the same way).
  PauseResult pause(GstClockTime timeout);
  // A flushing seek to [start, end) on decodebin (on the pipeline when it has none), accurate unless asked
  // otherwise (a transport stream seeked to just before its key picture: transport_key_seek.hpp).
  bool seek(gint64 start_ns, gint64 end_ns, bool accurate = true);

  // decodebin emitted no-more-pads.
  [[nodiscard]] bool streams_announced() const noexcept { return state_->announced.load(); }
  // decodebin announced all its streams, each with known caps.
  [[nodiscard]] bool discovery_finished() const noexcept { return state_->finished.load(); }
  // One of them was video (decoded or not).
  [[nodiscard]] bool video_found() const noexcept { return state_->video.load(); }
  [[nodiscard]] bool video_missing() const noexcept { return discovery_finished() && !video_found(); }

  // Shared with the streaming threads' handlers.
  struct State {
    std::atomic<bool> announced{false};  // no-more-pads was emitted
    std::atomic<bool> finished{false};
    std::atomic<bool> video{false};
    std::atomic<bool> seeked{false};  // pads announced from now on are not held
  };

 private:
  GstElement* pipeline_;
  orva_core::GstElementRef decodebin_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orva_multimodal::media_toolkit::processor::backends
