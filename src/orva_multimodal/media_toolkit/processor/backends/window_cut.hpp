// Private to the GStreamer processors: what a clip of a time window needs from decodebin beside the seek.
//   const bool from_start = seeks_without_index(input_path, start_ns);
//   PausedSeek window(pipeline, /*hold=*/!from_start);
//   auto cut = WindowCut::attach(dbin, start_ns, end_ns, from_start, logger_);   // while the pipeline is NULL
//   if (!from_start) window.seek(start_ns, end_ns);
//
// The picture on screen through the window. A video decoder drops each picture that ends before its
// segment's start, and it gives a picture the length of one frame interval: in a sparse video (a screen
// recording whose pictures come when something changes) the picture shown when the window starts ends, for the
// decoder, before the window and is dropped. So each video decoder gets its segment from the file's start on,
// and the last picture it decodes before the window is shown from the window's start until the next one, or
// until the window's end when none comes inside it, the file's last picture included (a still cover under a
// podcast's sound, a screen recording's unchanged last seconds). The last picture of the window is shown until
// the window's end. Both stop at the file's end; a window that starts at or after it shows nothing.
//
// A transport stream that is seeked ends each stream at the window's end as well, on the demuxer's clock: tsdemux
// reads on past a seek's stop (to the file's end, or tens of seconds on) and everything it reads is decoded.
//
// Files without an index. A demuxer of a file without an index (a recorder's WebM written as a stream, without
// Cues; an MPEG program stream) lands its seek after the keyframe before the window's start, and the decoder
// then drops pictures until the next keyframe, seconds later; mpegpsdemux also ends its streams early. For
// those nothing is seeked: the file is read from its start, and each stream the demuxer gives is cut here: its
// segment is the window (counted from the stream's first time, as players count), what ends before it is
// dropped (video up to the keyframe before the window's start, or for H.264 refreshed a stripe at a time up to
// the keyframe the decoding plan's seek would start at: intra_refresh.hpp), and the stream ends at the window's
// end. The demuxer still reads from the file's start, but nothing is decoded before that keyframe. The coded
// pictures from that keyframe to the window's start are held until the window starts, up to 64 MiB of them;
// past that they go to the decoder as they come.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orva_core/logger_manager.hpp"
#include "stream_origin.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// True when the demuxer of the file at `path` cannot seek to the keyframe before `start_ns`: an MPEG program
// stream (.mpg, .vob); Matroska/WebM whose head names no Cues, or whose first Cue lies after `start_ns` (video
// that starts after the sound: matroskademux lands on that Cue); an MPEG transport stream whose sound starts
// before its first clock reference, for a window that starts before the sound a seek reaches
// (utils::detail::read_transport_stream_sound_lead), and any window of one whose clock wraps
// (utils::detail::transport_stream_clock_wraps), whose clock references are sparse or jump (`clock`: packet_clock's
// answer for the file, which the caller reads once for its pipeline too), or whose pictures are not H.264 and have
// key pictures more than 2 s apart (utils::detail::read_transport_stream_key_pictures).
// Reads the file's first 64 KiB, the first 4 KiB of its Cues, and of a transport stream up to 16 MiB at each end,
// until a packet with a time, and its first utils::detail::kKeyPicturesHeadBytes unless `transport_head` holds them
// (a clip reads them once for this and TransportKeySeek::find); never throws.
[[nodiscard]] bool seeks_without_index(const std::string& path, gint64 start_ns, const PacketClock& clock,
                                       std::span<const std::uint8_t> transport_head = {}) noexcept;

// Whether the file at `path` is Matroska or WebM, whose demuxer seeks to the cluster its index names: a seek to
// a key picture's time starts at it, after the sound packet that straddles that time (it lies in the cluster
// before). A clip's seek of such a file is sent kClusterSeekMargin wider than its window, the window kept as each
// stream's segment (WindowCut::seek_on_demuxer_clock). Reads the file's first 4 bytes; never throws; blocking.
[[nodiscard]] bool seeks_by_clusters(const std::string& path) noexcept;
// More than the longest sound packet (Opus's 120 ms).
inline constexpr gint64 kClusterSeekMargin = GST_SECOND / 5;

// How long the file at `path` lasts as its headers state it, in nanoseconds on its demuxer's timeline: its longest
// picture or sound track (MP4, MOV: utils::detail::read_iso_media_length_seconds), or the Duration at its head
// (Matroska, WebM). None for any other file and one whose headers state none. Reads box headers, or the file's
// first 64 KiB; never throws; blocking.
[[nodiscard]] std::optional<gint64> stated_length_ns(const std::string& path) noexcept;

// One window's cut, shared by the callbacks it puts on the pipeline. Its window, reading mode and logger are set
// by attach and only read; what the demuxer and the decoders report (the atomics below) is written by their
// streaming threads and read by the caller's wait.
class WindowCut {
 public:
  // Watches the demuxers and video decoders `decodebin` builds from now on. `start_ns` < `end_ns`.
  static std::shared_ptr<WindowCut> attach(GstElement* decodebin, gint64 start_ns, gint64 end_ns, bool from_start,
                                           orva_core::LoggerPtr logger);

  [[nodiscard]] gint64 start_ns() const noexcept { return start_; }
  [[nodiscard]] gint64 end_ns() const noexcept { return end_; }
  // Whether the file is read from its start, each stream cut here (a file without an index).
  [[nodiscard]] bool from_start() const noexcept { return from_start_; }
  [[nodiscard]] const orva_core::LoggerPtr& logger() const noexcept { return logger_; }

  // What the demuxer has given, on the file's timeline (a stream's times counted from its first for a file read
  // from its start; its stream times for a file that is seeked). Streaming threads: `note_stream` when the
  // demuxer adds a stream, `note_media` for each of its buffers (`ends_at` where it ends, `reaches` whether it
  // reaches the window's start), `note_ended` when a stream ends.
  void note_stream() const noexcept { ++streams_; }
  void note_media(gint64 ends_at, bool reaches) const noexcept;
  void note_ended() const noexcept;
  // A file that is seeked: what its demuxer gave before the seek flushed it is forgotten.
  void forget_media() const noexcept;
  // A transport stream. Its first picture, where none comes before the window (video that starts after the
  // sound), is shown from the window's start, as ffmpeg shows it. Before the pipeline starts.
  void count_from_origin() noexcept { from_origin_.store(true); }
  [[nodiscard]] bool counts_from_origin() const noexcept { return from_origin_.load(); }
  // A transport stream read from its start, before the pipeline starts: its origin on its demuxer's clock
  // (StreamOrigin::read_from_start). Each stream's window is counted from there, as a seeked one is, instead of
  // from the segment tsdemux gives, which starts at the first picture it hands on when the earlier sound comes
  // after that picture in the file.
  void count_from(GstClockTime origin) noexcept { origin_.store(static_cast<gint64>(origin)); }
  [[nodiscard]] std::optional<GstClockTime> origin() const noexcept;
  // A transport stream that is seeked, before the seek: the window on its demuxer's clock. tsdemux starts the
  // segment it gives after a seek at the earliest time it then finds in its streams, not at the seek's start:
  // the pictures of a stream whose video starts after its sound, or whose first sound after the seek comes a
  // frame late, would be counted from there, early by that much. Each stream's segment after the seek is the
  // window instead.
  void seek_on_demuxer_clock(gint64 start_ns, gint64 end_ns) noexcept;
  [[nodiscard]] std::optional<std::pair<GstClockTime, GstClockTime>> demuxer_window() const noexcept;
  // The file's length as its headers state it (stated_length_ns), before the pipeline starts: where a window after
  // the last picture ends. The demuxer may end the picture stream before the sound, and what it answers for the
  // length meanwhile is not the file's (qtdemux states 25 s for a 16 s MP4 whose pictures stop at 10 s).
  void end_at(gint64 length_ns) noexcept { stated_end_.store(length_ns); }
  [[nodiscard]] std::optional<gint64> stated_end() const noexcept;
  // A stream's end at its decoder, on its streaming thread, where the file's end is neither stated nor known yet:
  // waits, up to `most`, until the demuxer has ended every stream, or its media has reached the window's end.
  // The demuxer ends its streams one after another from its own thread, so on a busy machine the picture
  // stream's end can come first. Bounded: the rest of the sound may wait in the muxer for the pictures.
  void wait_for_every_end(std::chrono::milliseconds most) const;
  // Where the demuxer's media ends once it has read it to its end: a file read from its start is read in one
  // pass, so once a stream has ended; a file that is seeked once all its streams have (qtdemux ends a video
  // track at its last picture while the sound runs on). None before.
  [[nodiscard]] std::optional<gint64> media_end() const noexcept;
  // How far the demuxer's media has reached, once that is at or past the window's end, whether or not its streams
  // have ended yet. None before.
  [[nodiscard]] std::optional<gint64> media_past_window() const noexcept;
  // Whether any of a file read from its start reaches the window.
  [[nodiscard]] bool reached() const noexcept { return reached_.load(); }
  // A file that ended before the window's start, read from its start (none of its streams reached it) or seeked
  // (every stream ended at or before it): its length in seconds, as its streams ran. None otherwise, and while
  // the file is still being read.
  [[nodiscard]] std::optional<double> ended_before_window() const noexcept;

 private:
  WindowCut(gint64 start_ns, gint64 end_ns, bool from_start, orva_core::LoggerPtr logger)
      : start_(start_ns), end_(end_ns), from_start_(from_start), logger_(std::move(logger)) {}
  void tell_waiter() const noexcept;

  gint64 start_;
  gint64 end_;
  bool from_start_;
  orva_core::LoggerPtr logger_;
  mutable std::atomic<gint64> media_end_{0};
  mutable std::atomic<bool> reached_{false};
  mutable std::atomic<bool> ended_{false};
  mutable std::atomic<int> streams_{0};
  mutable std::atomic<int> streams_ended_{0};
  mutable std::mutex ends_lock_;  // with ends_, tells wait_for_every_end of a stream's end and of media
  mutable std::condition_variable ends_;
  std::atomic<gint64> stated_end_{-1};
  std::atomic<bool> from_origin_{false};
  std::atomic<gint64> origin_{-1};
  std::atomic<gint64> demuxer_start_{-1};
  std::atomic<gint64> demuxer_end_{-1};
};

}  // namespace orva_multimodal::media_toolkit::processor::backends
