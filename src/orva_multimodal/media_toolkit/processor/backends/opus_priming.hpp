// Private to the GStreamer processors: the priming of Opus sound copied into an MP4 or QuickTime file.
//   keep_opus_priming(mux);                  // once, on the video muxer, before the pipeline starts
//
// An Opus stream starts with samples the decoder only settles on (its pre-skip, 312 at 48 kHz from libopus), and
// the file's Opus header (the dOps box of the sample entry) says how many a player drops. The box is big-endian;
// GStreamer 1.22's MP4 and QuickTime muxers write its pre-skip, input rate and gain little-endian, so ffmpeg and
// browsers read 312 as 14,337 and drop 0.3 s of the sound's start: a clip of a browser recording played its
// sound 0.3 s early and 0.3 s short (GStreamer's own decoder ignores the field). The muxer's movie header is
// rewritten on its way to the file with the values of the Opus stream the muxer was given, big-endian; a clip
// that starts inside the stream gets no pre-skip (it belongs to the stream's first packet: the clip's edit says
// what its own first packet skips). A packet that comes without a duration (matroskademux's) is given the one its
// table of contents states, so the last one counts in the track's length.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <span>

namespace orva_multimodal::media_toolkit::processor::backends {

// What the Opus header of a stream says: the samples a player drops at its start (at 48 kHz), the rate of the
// sound that was encoded, and the gain to apply (Q7.8 dB).
struct OpusPriming {
  std::uint16_t pre_skip = 0;
  std::uint32_t input_rate = 0;
  std::int16_t output_gain = 0;
  bool operator==(const OpusPriming&) const = default;
};

// The header values of an "audio/x-opus" stream as a muxer reads them from its caps: its OpusHead
// ("streamheader"), else no pre-skip and no gain at the caps' rate. None for other caps.
[[nodiscard]] std::optional<OpusPriming> opus_priming_of(GstCaps* caps);

// Writes `priming` big-endian into every Opus sample entry's dOps box of `moov` (a whole movie box, its header
// included). Returns how many it rewrote; a box that does not fit is left alone.
std::size_t write_opus_priming(std::span<std::uint8_t> moov, const OpusPriming& priming) noexcept;

// Rewrites the movie header `mux` (an MP4 or QuickTime muxer; any other is left alone) sends downstream with the
// header values of the one Opus stream it takes, big-endian.
void keep_opus_priming(GstElement* mux);

}  // namespace orva_multimodal::media_toolkit::processor::backends
