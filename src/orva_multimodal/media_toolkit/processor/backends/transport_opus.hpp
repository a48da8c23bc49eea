// Private to the GStreamer processors: Opus sound in an MPEG transport stream, as ffmpeg writes it (a private
// stream registered as "Opus", each PES holding several packets behind their control headers).
//   time_opus_packets(demuxer);   // a tsdemux just added, before it starts
//
// tsdemux (GStreamer 1.22) hands each PES of such a stream on as a list of its packets, gives only the first the
// PES's time and none of them a duration. A muxer refuses a packet without a time (qtmux: "Buffer has no PTS"), so
// every clip and every sample of such a file failed, and a probe that watches single buffers never saw the sound.
// Each packet after the first is timed where the one before it ends, by the length its table of contents states
// (utils::detail::opus_packet_samples), and each is given that length: the stream's packets then play on, 20 ms after
// 20 ms, as ffmpeg times them. The first packet of a PES keeps the time tsdemux (or StreamOrigin) gives it. Every
// sample plays, as in ffmpeg, whose demuxer passes no trim on: tsdemux hands the trims of the packets' control headers
// on (the pre-skip on a recording's first packet, the padding on its last), and the decoder took them out without
// moving the times after them, so that each recording joined by `cat` closed up its sound by 20 ms and all after it
// played that much early, and the sound as a whole played 6.5 ms before its pictures.
#pragma once

#include <gst/gst.h>

#include <optional>

namespace orva_multimodal::media_toolkit::processor::backends {

// Where an Opus stream's packets have got to: the end of the last one timed.
struct OpusPacketClock {
  std::optional<GstClockTime> next;
};

// Times `buffer` (writable), the next packet of the Opus stream `clock` follows: one without a time takes the end of
// the one before, one without a duration the length its table of contents states; its trim (an audio clipping
// meta) goes.
void time_opus_packet(GstBuffer* buffer, OpusPacketClock& clock);

// Every Opus stream `demuxer` (a tsdemux) hands on is timed packet by packet, lists of packets included.
void time_opus_packets(GstElement* demuxer);

// Whether `pad` carries Opus ("audio/x-opus"), by its current caps.
[[nodiscard]] bool carries_opus(GstPad* pad);

}  // namespace orva_multimodal::media_toolkit::processor::backends
