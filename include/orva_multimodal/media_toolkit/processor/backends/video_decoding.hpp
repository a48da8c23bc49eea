// orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp: how the file-transcode recipe
// decodes video it re-encodes. Decoding every frame dominates such a run; which pictures come out never depends
// on the machine, only how many threads decode them does:
// - every stream goes to the decoder decodebin picks by the plugins' ranks (libav's for H.264, which decodes an
//   intra-refresh stream cut at a recovery point once the plan has sent the seek again before it),
//   the alpha bins left out: the same pictures on a busy machine as on an idle one;
// - with a core or more of the processors the process may run on idle, they decode several frames at once
//   (frame threads: one per idle core, at least 2, at most the processors the process may run on); a process
//   held to two processors takes both, as one decoder thread leaves the second idle while the encoder waits for
//   pictures;
// - where those processors are busy, or the process is held to a single one, every decoder gets one thread
//   (threads then only add overhead).
// The choice is made per pipeline through its decodebin's own signals; plugin ranks (process-wide, shared
// with the host) are never touched.
//   apply_video_decode_plan(decodebin, current_video_decode_plan(), logger_);   // before the pipeline starts
#pragma once

#include "orva_core/logger_manager.hpp"

using GstElement = struct _GstElement;

namespace orva_multimodal::media_toolkit::processor::backends {

struct VideoDecodePlan {
  int libav_threads = 1;  // "max-threads" of libav video decoders; frame threading above 1
  bool operator==(const VideoDecodePlan&) const = default;
};

// The plan for `spare_cores` idle processors (those the process may run on, less how busy they are) out of
// `usable_cores`. NaN counts as busy.
[[nodiscard]] VideoDecodePlan plan_video_decoding(double spare_cores, int usable_cores) noexcept;

// The plan for this process now: the processors it may run on (its affinity, no more than its container's CPU
// quota), less how busy they have just been (the last readings of /proc/stat: a span of at least 100 ms, measured
// at the call when the last reading is more than 2 s old). Another work's load on processors this process may not
// use does not count.
[[nodiscard]] VideoDecodePlan current_video_decode_plan() noexcept;

// Connects `plan` to `decodebin` (a "decodebin" element not started yet): its "autoplug-sort" leaves out the VP8
// and VP9 alpha decoder bins, so that video with an alpha channel gives its colour pictures, as ffmpeg decodes
// it; its "element-added" sets the libav decoders' threads and times the MPEG-4 Part 2 pictures of an AVI file
// (stored in decoding order) in the order they are shown and gives MPEG-2 the picture rate its stream states (which
// mpegvideoparse misreads: 1 fps as 8) and each of its I pictures the key flag its header earns; a flushing seek
// that lands on an H.264 recovery point without an IDR picture (intra refresh), or in MP4 and QuickTime on a key
// picture shown after the asked time (an open group's leading pictures), is sent again to a picture before it, so
// that the pictures from the asked time come out whole; HEVC's configuration record reaches h265parse without the
// SEI it would misplace. `logger` receives what a handler could not do.
void apply_video_decode_plan(GstElement* decodebin, const VideoDecodePlan& plan, orva_core::LoggerPtr logger);

}  // namespace orva_multimodal::media_toolkit::processor::backends
