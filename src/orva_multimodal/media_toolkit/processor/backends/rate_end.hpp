// Private to the GStreamer processors: a new frame rate (the sampler's videorate) that lasts as long as its
// source's pictures, each picture shown from its own start.
//   end_rate_with_its_source(videorate, target_fps, lead_seconds, origin);   // before the pipeline starts
#pragma once

#include <gst/gst.h>

#include <memory>

#include "stream_origin.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// The units of a video track, per second. The muxer's own choice follows the frame rate (qtmux: a hundredth of
// a frame interval, 2 ms at 5 fps, 10 ms at 1 fps, 50 ms at 0.2 fps), and a picture shown for less than half a
// unit is written without a duration: a clip's short window, a sample's last picture cut where its source's
// pictures end. The 90 kHz MPEG clock holds every common frame rate exactly and pictures of up to 13 hours; a
// longer output gets a coarser scale (track_spans.hpp, video_timescale_for).
inline constexpr guint kVideoTimescale = 90000;

// Sets `videorate` (a "videorate" element, not started yet) to `target_fps` frames a second that follow its
// source's pictures and end where they end; `lead_seconds` is how much later than the file the pictures start,
// `origin` a transport stream's (none for other files). With `nearest_frame_end` the last frame ends on the output
// frame nearest the pictures' end, as ffmpeg's does, for a file whose clock counts from sound that starts ahead
// of its pictures (a transport stream, FLV, Matroska whose pictures start after its sound by its priming).
void end_rate_with_its_source(GstElement* videorate, int target_fps, double lead_seconds,
                              std::shared_ptr<const StreamOrigin> origin, bool nearest_frame_end);

}  // namespace orva_multimodal::media_toolkit::processor::backends
