// Private: which picture of a video is on screen at a time, from the times its container gives its pictures, read
// by demuxing alone (nothing is decoded). A picture is on screen from its start until the next one starts, so a
// recording that writes a picture only when something changes holds pictures seconds apart, and a picture number
// reckoned as time x rate names the wrong one.
//   const auto on = picture_on_screen(path, 12.5, 25.0, limit);
//   if (on && !on->on_rate_grid) read_in_order_to(on->index);   // else a seek by picture number lands on it
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orva_multimodal::media_toolkit::processor::backends {

struct PictureOnScreen {
  // Counted from 0 in the order the pictures are shown: the last picture that starts by the time asked, or the
  // first picture when none does.
  std::uint64_t index = 0;
  // Every picture read starts on the grid of `rate` from the first one, and none is missing up to the time
  // asked: picture n starts at first + n / rate, so a seek by picture number reckoned from the rate lands on it.
  bool on_rate_grid = false;
  // How many pictures the stream holds, when the reading reached its end.
  std::optional<std::uint64_t> total;
};

// Pictures read in a row, in the order they are stored, that start after the time asked before the picture on
// screen then counts as settled: a decoder shows a picture after at most 16 that are stored after it (H.264's and
// HEVC's deepest reordering), so no picture stored later can start by that time.
inline constexpr std::uint64_t kSettledAfter = 32;

// The picture of the first picture stream of the file at `path` on screen at `seconds`, on the clock ffmpeg
// shows the pictures by (a cut's edit list applied: pictures before its start are not shown), for a rate of
// `rate` pictures a second. The file is demuxed from its start until that picture is settled (kSettledAfter) or
// the stream ends, holding no picture. None when GStreamer is not there, the file cannot be demuxed or has no
// picture stream, a picture carries no time (an AVI's pictures between key pictures), or the reading takes
// longer than `timeout`. Throws only the cancellation of a job asked to stop. Blocking.
[[nodiscard]] std::optional<PictureOnScreen> picture_on_screen(const std::string& path, double seconds, double rate,
                                                               GstClockTime timeout);

}  // namespace orva_multimodal::media_toolkit::processor::backends
