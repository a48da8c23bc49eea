// orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp: how the file-transcode recipe
// decodes video it re-encodes. Decoding every frame dominates such a run, and the best set-up depends on
// how busy the machine is:
// - with a core or more idle, libav's decoders decode several frames at once (frame threads: one per idle
//   core, at least 2, at most the processors the process may run on); a process held to two processors
//   takes both, as one decoder thread leaves the second idle while the encoder waits for pictures;
// - on a machine loaded beyond its cores, or in a process held to a single processor, every decoder gets
//   one thread (threads then only add overhead), and constrained-baseline H.264 up to level 5.2 goes to
//   openh264dec, which gives the same pictures as libav for that profile, at about two thirds of its cost
//   where little moves (on a moving picture at 6.5 Mbit/s both cost about the same). Other profiles and
//   higher levels stay with libav: openh264 does not decode Main/High pictures bit-exactly, and outputs
//   nothing for interlaced ones or beyond level 5.2 (8K).
// The choice is made per pipeline through its decodebin's own signals; plugin ranks (process-wide, shared
// with the host) are never touched.
//   apply_video_decode_plan(decodebin, current_video_decode_plan(), logger_);   // before the pipeline starts
#pragma once

#include <string_view>

#include "orva_core/logger_manager.hpp"

using GstElement = struct _GstElement;

namespace orva_multimodal::media_toolkit::processor::backends {

struct VideoDecodePlan {
  int libav_threads = 1;         // "max-threads" of libav video decoders; frame threading above 1
  bool prefer_openh264 = false;  // openh264dec before avdec_h264 for constrained-baseline H.264
  bool operator==(const VideoDecodePlan&) const = default;
};

// The plan for `spare_cores` idle processors (usable processors minus the 1-minute load average) out of
// `usable_cores`.
[[nodiscard]] VideoDecodePlan plan_video_decoding(double spare_cores, int usable_cores) noexcept;

// How many processors other work keeps busy, read from the text of /proc/loadavg ("1.52 3.15 5.09 2/299
// 1234"): the smaller of the 1-minute load average and the tasks runnable at this moment besides the
// caller. The average trails a burst by about a minute, so work that has just ended (the previous
// conversion, or the run of another program) would still count for most of it; the moment's count alone
// is one sample. A machine counts as busy only while it has been and still is. NaN when the text holds
// neither figure.
[[nodiscard]] double busy_cores(std::string_view loadavg) noexcept;

// The part of `busy` (busy_cores() of the whole machine) that falls on a process held to `usable_cores` of
// its `online_cores` processors: the load spread evenly over them. `busy` itself for a process that may
// run anywhere, and for NaN.
[[nodiscard]] double busy_share(double busy, int usable_cores, int online_cores) noexcept;

// The plan for this process now: the processors it may run on, minus their share of busy_cores().
[[nodiscard]] VideoDecodePlan current_video_decode_plan() noexcept;

// Connects `plan` to `decodebin` (a "decodebin" element not started yet): its "autoplug-sort" puts
// openh264dec before avdec_h264 where the plan prefers it and the stream is constrained baseline at a level
// openh264 decodes (avdec stays next, so a refusal still finds it) and leaves out the VP8 and VP9 alpha
// decoder bins, so that video with an alpha channel gives its colour pictures, as ffmpeg decodes it; its
// "element-added" sets the libav decoders' threads and times the MPEG-4 Part 2 pictures of an AVI file (stored in
// decoding order) in the order they are shown. `logger` receives what a handler could not do.
void apply_video_decode_plan(GstElement* decodebin, const VideoDecodePlan& plan, orva_core::LoggerPtr logger);

}  // namespace orva_multimodal::media_toolkit::processor::backends
