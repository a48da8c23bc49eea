// Private to the GStreamer processors: the seek of a clip's window in an H.264 transport stream, to the IDR picture
// the window is decoded from.
//   const auto head = utils::detail::open_file_head(path, utils::detail::kKeyPicturesHeadBytes);  // read once
//   const auto key = TransportKeySeek::find(head, start_ns);   // with the input's headers; blocking
//   ... once paused, the window on the demuxer's clock known:
//   if (key) sent = key->seek(*window, dbin, shift, start_ns, end_ns, wait).accepted; else sent = window->seek(...);
//
// tsdemux's accurate seek of H.264 starts 2.5 s before the seek's time and then looks for a key picture: it steps
// back 200 packets (37,600 bytes) at a time and takes a key picture only when it is the first picture it meets
// after a step. A key picture of 640x360 is larger than a step, so the steps fall inside it or among the small
// pictures before it, and the search goes on back until a step happens to land just before a key picture: a window
// 100 s into a 3-minute file was read from the key picture at 0.78 s when its sound leads by 0.6 s, and from 70.8 s
// rather than 100.8 s without a lead. So the key picture is found here, in the file
// (utils::detail::find_transport_stream_idr), and tsdemux is sent a seek that is not accurate, to that picture's
// time: it lands by its clock references 2.5 s before it, without a search. Where it lands is checked where it
// reads: its streams are held until it has read its first bytes after the seek, and a seek that landed past the key
// picture, or past the sound of the window's start where the muxer packed that before the picture, is sent again
// further back (5, 10, then 20 s), then, as a last resort, as the accurate seek it was. From
// there the window cut keeps the window's pictures: each stream's segment is the window (WindowCut::
// seek_on_demuxer_clock), and what is decoded before it is dropped, the last picture before it shown at its start.
//
// A stream refreshed a stripe at a time (no IDR picture but the first; recovery points) is found none and keeps the
// accurate seek, which the seek sent again before a recovery point relies on (video_decoding.cpp).
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "../../../utils/detail/file_head.hpp"
#include "paused_seek.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// What TransportKeySeek::seek sent: whether the seek was taken, and where in the file the demuxer read first after
// the seek that was kept (none when it fell back to the accurate seek, or the demuxer read nothing within the wait).
struct KeySeekSent {
  bool accepted = false;
  std::optional<std::uint64_t> landing;
};

// How far the sound of a transport stream lies ahead of its pictures in its bytes, in seconds: the widest lead of a
// PES packet of its first sound stream over the latest decoding time of its first picture stream before it, among
// the packets of `head` (the file's first bytes; ffmpeg packs AAC up to about a second ahead). 0 where its pictures
// come first or either stream is missing. A seek that is not sent to a key picture (TransportKeySeek) lands some
// 2.5 s before its time and loses the sound of the window's start where it lies further ahead.
[[nodiscard]] double transport_sound_lead(std::span<const std::uint8_t> head) noexcept;
// The widest lead, of sound or of key pictures' spacing, a seek of tsdemux reaches across (it starts 2.5 s before
// the seek's time).
inline constexpr double kTransportSeekReach = 2.0;

class TransportKeySeek {
 public:
  // The last IDR picture shown by `start_ns` (counted from the file's earliest time) of the file `head` holds open,
  // when it is a transport stream whose first video stream is H.264: `head` is its first
  // utils::detail::kKeyPicturesHeadBytes, then up to kKeySearchSteps chunks of 64 KiB and 32 MiB back from the
  // window are read (utils::detail::find_transport_stream_idr); never throws. The second form reads the head first.
  static std::optional<TransportKeySeek> find(const utils::detail::FileHead& head, gint64 start_ns) noexcept;
  static std::optional<TransportKeySeek> find(const std::string& path, gint64 start_ns) noexcept;

  // Seeks the window [start_ns, end_ns) of the file (its timeline) on `decodebin` of a pipeline paused by
  // `window`, its demuxer's clock `shift` ahead of the file's timeline, from the key picture, waiting up to `wait`
  // for the demuxer to read after each seek.
  [[nodiscard]] KeySeekSent seek(PausedSeek& window, GstElement* decodebin, gint64 shift, gint64 start_ns,
                                 gint64 end_ns, GstClockTime wait) const;

  // Where the key picture's first packet lies in the file, and its time on the file's timeline.
  [[nodiscard]] std::uint64_t key_offset() const noexcept { return offset_; }
  [[nodiscard]] gint64 key_ns() const noexcept { return key_ns_; }
  // Where the demuxer must read from for the window: the key picture, or the sound of the window's start where the
  // muxer packed it before that picture (ffmpeg's sound leads its pictures by up to seconds in the file).
  [[nodiscard]] std::uint64_t reads_from() const noexcept { return reads_from_; }
  // Whether the window's sound lies further ahead of its key picture than find reads back: the file is then read
  // from its start, and not seeked.
  [[nodiscard]] bool reads_from_start() const noexcept { return from_start_; }

 private:
  TransportKeySeek(std::uint64_t offset, gint64 key_ns, std::uint64_t reads_from, bool from_start)
      : offset_(offset), key_ns_(key_ns), reads_from_(reads_from), from_start_(from_start) {}

  std::uint64_t offset_;
  gint64 key_ns_;
  std::uint64_t reads_from_;
  bool from_start_;
};

}  // namespace orva_multimodal::media_toolkit::processor::backends
