// Private to the GStreamer processors: where an MPEG transport stream's timeline starts, the one origin its clips
// and its sampled videos are counted from.
//   std::shared_ptr<const StreamOrigin> origin;
//   if (is_transport_stream(path)) origin = StreamOrigin::attach(pipeline, logger_);   // while the pipeline is NULL
//   ... once the pipeline has paused: origin->time()
//
// tsdemux counts its clock from the first program clock reference, up to a second before any stream starts;
// ffmpeg and players count a transport stream from the earliest first time of its streams (the sound's, in a
// recording cut in the middle of a group of pictures, whose first pictures cannot be decoded). That time is read
// here from the first buffer of each stream the demuxer gives, on the demuxer's own clock.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "../../../utils/detail/transport_stream.hpp"
#include "orva_core/logger_manager.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// True when the file at `path` is an MPEG transport stream, in 188- or 192-byte packets (as the MIME type detector
// names it: utils::detail::transport_stream_layout). Reads the file's first packets; never throws.
[[nodiscard]] bool is_transport_stream(const std::string& path) noexcept;

// The clock of the transport stream at `path`, read through the whole file in bounded windows (so what is kept does
// not grow with it: utils::detail::TransportStreamClockWalk), when its demuxer cannot place its packets by its
// references; null for any other file. Never throws.
// - Two consecutive references lie more than half a second apart, up to the 10 s cap
//   (utils::detail::kSparseReferenceGap): a dashcam's or a time-lapse camera's stream at a picture a second, which
//   carries one with each picture, or a capture's signal loss. tsdemux takes such a spacing for a break in the
//   clock and bridges it with half a second, so its pictures come out half a second apart, a hole in the file's
//   timeline closes and a seek lands by that count. The hole is the file's: players and ffmpeg keep it.
// - The clock jumps back, or on past that cap (recordings joined by `cat`): ffmpeg and players play what follows
//   right after what came before; tsdemux's own count of such a clock moves a seek's landing even before the jump.
// - The sound packets before the first reference reach more than a second past it
//   (utils::detail::read_transport_stream_sound_reach): a muxer that packs the sound seconds ahead of its pictures
//   in the bytes. tsdemux then times no buffer of either stream.
// The times of such a stream are taken from its packets instead (StreamOrigin::attach), and it is read from its
// start (no seek). A rule read from the file's first bytes alone would miss a jump that comes later. `path` is
// kept for StreamOrigin::attach, which reads a packet back from the file where the demuxer drops a time.
// The walk runs within its caller's bounded header read (utils::detail::read_within), whose limit bounds it: once
// the job it runs in is asked to stop (that read gave up, or its caller was cancelled), it reads no further window
// and gives null.
struct SparseClock {
  utils::detail::TransportStreamClock clock;  // its first reference, its widest spacing and its joins
  std::string path;
};
using PacketClock = std::shared_ptr<const SparseClock>;
// `sound_time_damaged`, where given, is set to whether the walk met a sound packet whose time was damaged
// (TransportStreamClock::sound_time_damaged), whatever the answer.
[[nodiscard]] PacketClock packet_clock(const std::string& path, bool* sound_time_damaged = nullptr) noexcept;

class StreamOrigin {
 public:
  // Watches the demuxers built inside `bin` (a pipeline or a decodebin) from now on. `from_zero` is for a
  // pipeline that reads the file from its start without a seek (sampling, audio extraction): each forward time
  // segment a demuxer gives starts at 0 on its clock instead. tsdemux starts its segment at the first picture
  // it hands on, and the parsers and decoders downstream drop what lies before a segment's start, the sound
  // before that picture included (a third of a second in an H.264 recording cut inside a group of pictures).
  // Running time is then the demuxer's clock. `clock` is packet_clock's answer for the file: each buffer tsdemux
  // gives is then timed by its packet's own presentation time on that clock (moved on past each join), counted
  // from its first reference as tsdemux counts a stream whose references come often enough (the file is read from
  // its start: no seek).
  static std::shared_ptr<const StreamOrigin> attach(GstElement* bin, orva_core::LoggerPtr logger,
                                                    bool from_zero = false, PacketClock clock = nullptr);

  // The origin of the transport stream at `path` as its demuxer counts it reading the file from its start, found
  // before a pipeline that reads it so runs (its cut needs it before the first buffer, and the demuxer may give the
  // earliest first time, the sound's, after pictures): a pipeline of its own that pauses as a clip's does before
  // its seek, once decodebin has announced its streams, `timeout` at most. `clock` is packet_clock's answer for the
  // file, read by the caller within its bounded header read. None when it pauses without one (a
  // file whose clip then fails on its own). Throws the cancellation when the caller is cancelled.
  static std::optional<GstClockTime> read_from_start(const std::string& path, GstClockTime timeout,
                                                     orva_core::LoggerPtr logger, const PacketClock& clock);

  // Whether the sound decoded in `pipeline` keeps the holes of its file's timeline as silence: a StreamOrigin with
  // a packet clock was attached to it. Such a stream's times keep a capture's signal loss, which an encoder that
  // counts its samples (MP3, WAVE) would close, moving what comes after it early against the pictures; the sound
  // branch then fills each hole with silence (audiorate), so every output keeps the one timeline.
  [[nodiscard]] static bool keeps_sound_holes(GstElement* pipeline) noexcept;
  // Whether, besides, the packet clock found a hole in its file's sound (TransportStreamClock::sound_holes): sound
  // kept as it is encoded would keep the hole only as a gap in its times, which a player or decoder that counts
  // samples closes, so the sound of such a file is decoded and encoded anew, the hole filled.
  [[nodiscard]] static bool sound_has_holes(GstElement* pipeline) noexcept;

  // The earliest time the demuxer has given the first buffer of any of its streams, on its own clock;
  // GST_CLOCK_TIME_NONE before any.
  [[nodiscard]] GstClockTime time() const noexcept { return time_.load(); }
  void note(GstClockTime time) const noexcept;
  [[nodiscard]] const orva_core::LoggerPtr& logger() const noexcept { return logger_; }
  [[nodiscard]] bool from_zero() const noexcept { return from_zero_; }
  // The packet times of a stream packet_clock names; null for any other.
  class PacketTimes;
  [[nodiscard]] const std::shared_ptr<PacketTimes>& packet_times() const noexcept { return packet_times_; }

 private:
  StreamOrigin(orva_core::LoggerPtr logger, bool from_zero, std::shared_ptr<PacketTimes> packet_times)
      : logger_(std::move(logger)), from_zero_(from_zero), packet_times_(std::move(packet_times)) {}

  orva_core::LoggerPtr logger_;
  bool from_zero_;
  std::shared_ptr<PacketTimes> packet_times_;
  mutable std::atomic<GstClockTime> time_{GST_CLOCK_TIME_NONE};
};

}  // namespace orva_multimodal::media_toolkit::processor::backends
