// Private: the Xing frame of an MP3 file (its frame count, byte count and seek table), written in one pass
// over the file's bytes once the encoder has finished.
//   if (auto tagged = backends::with_xing_frame(mp3)) mp3 = std::move(*tagged);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orva_multimodal::media_toolkit::processor::backends {

// `mp3` with a Xing frame before its first MPEG audio frame (after an ID3v2 tag, when there is one): the
// number of Layer III frames that follow it without a gap, their bytes with the Xing frame's own, and a
// table of 100 seek points, as players and duration probes read them; a variable bit rate file has no
// other way to tell its length without reading every frame. nullopt (nothing to change) when the bytes
// hold no such frame, or when the first one already is a Xing or Info frame.
std::optional<std::vector<std::uint8_t>> with_xing_frame(std::span<const std::uint8_t> mp3);

}  // namespace orva_multimodal::media_toolkit::processor::backends
