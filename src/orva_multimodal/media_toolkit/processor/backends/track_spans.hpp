// Private to the GStreamer processors: whether the MP4 or QuickTime file a muxer writes can state how long its
// tracks last. GStreamer's MP4 writer gives the movie, each track and its edit 32-bit lengths, and each sample a
// 32-bit duration, all in the track's units (1/90000 s for the pictures, the sample rate for the sound), which wrap
// past 2^32 of them: 47,722 s at 90 kHz, 89,478 s at 48 kHz. A file of a second of pictures and one more after a
// gap of 48,000 s states 279 s, its one long sample included, and a player stops there; the file itself holds no
// trace of the lost time, so the buffers that reach the muxer are watched instead.
//   const auto spans = TrackSpans::attach(mux);   // before the pipeline runs
//   ... run ...
//   if (const auto beyond = spans->beyond_header()) throw longer_than_header(*beyond, ...);
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orva_multimodal/media_toolkit/processor/backends/_result_check.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// The units a second of a video track that lasts `seconds`: 90 kHz where its 32-bit lengths hold that and a
// hundredth more (a source's stated length may fall a picture or two short of its pictures), else the finest of the
// coarser scales that divide 90 kHz and hold 24, 25, 30, 50 and 60 pictures a second in whole units (45 kHz for a
// day, down to 600 Hz: 82 days). The coarsest where nothing finer holds it; the spans are still checked.
[[nodiscard]] guint video_timescale_for(double seconds) noexcept;

class TrackSpans {
 public:
  // Watches every sink pad `mux` has and gets, when it is an MP4 or QuickTime muxer (mp4mux, qtmux); any other
  // muxer is left alone.
  static std::shared_ptr<const TrackSpans> attach(GstElement* mux);

  // The track whose buffers, from the start of the first to the end of the last, span more than 2^32 of its units:
  // how long they last, what the file states (that length, wrapped) and the most it can state. None when every
  // track fits.
  [[nodiscard]] std::optional<LengthBeyondHeader> beyond_header() const;

  // Watches one more sink pad of the muxer (as it gets one).
  void watch(GstPad* pad) const;

  struct Track;

 private:
  TrackSpans() = default;

  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<Track>> tracks_;
};

}  // namespace orva_multimodal::media_toolkit::processor::backends
