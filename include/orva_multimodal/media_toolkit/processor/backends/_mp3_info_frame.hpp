// Private: the Xing frame of an MP3 file (its frame count, byte count and seek table), written in one pass
// over the file's bytes once the encoder has finished.
//   std::vector<std::uint8_t> mp3 = ...;   // best with kXingFrameRoom bytes of capacity to spare
//   backends::add_xing_frame(mp3, samples_fed_to_lame);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
// With `encoded_samples` (the samples per channel LAME was given) the frame also carries a LAME tag with
// LAME's encoder delay and the padding after the sound (and the tag's CRC): decoders that read it (ffmpeg,
// players that play without gaps) drop the encoder's silence, so the file decodes to exactly that many
// samples. Without it, or when the frames cannot hold that many samples after the delay, no LAME tag is
// written.
bool add_xing_frame(std::vector<std::uint8_t>& mp3, std::optional<std::uint64_t> encoded_samples = std::nullopt);

}  // namespace orva_multimodal::media_toolkit::processor::backends
