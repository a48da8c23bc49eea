// Private: the Xing frame of an MP3 file (its frame count, byte count and seek table), written in one pass
// over the file's bytes once the encoder has finished.
//   std::vector<std::uint8_t> mp3 = ...;   // best with kXingFrameRoom bytes of capacity to spare
//   backends::add_xing_frame(mp3);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orva_multimodal::media_toolkit::processor::backends {

// The most bytes a Xing frame adds (the longest frame at the lowest bit rate that holds its data).
inline constexpr std::size_t kXingFrameRoom = 2048;

// Inserts a Xing frame into `mp3` before its first MPEG audio frame (after an ID3v2 tag, when there is
// one): the number of Layer III frames that follow it without a gap, their bytes with the Xing frame's
// own, and a table of 100 seek points, as players and duration probes read them; a variable bit rate file
// has no other way to tell its length without reading every frame. In place: with kXingFrameRoom bytes of
// capacity to spare the output is never held twice. False (nothing changed) when the bytes hold no such
// frame, or when the first one already is a Xing or Info frame.
bool add_xing_frame(std::vector<std::uint8_t>& mp3);

}  // namespace orva_multimodal::media_toolkit::processor::backends
