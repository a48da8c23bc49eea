// Private to the GStreamer processors: where the sound of an MP4 or QuickTime file starts and ends, declared in
// its edit list as players read it.
//   count_encoded_sound(encoder);            // a sound encoder, before its first sample
//   declare_sound_priming(mux);              // the muxer, before the pipeline starts
//
// A sound encoder's output starts with samples its decoder only settles on (its priming: 1600 for voaacenc,
// 1024 for libav's AAC encoder, 1105 for LAME as decoders count it) and ends with the silence that fills its
// last frame. GStreamer 1.22's encoders give their first frame the time of their first sample, and its MP4 and
// QuickTime muxers write an edit list that plays the whole media: ffmpeg and players then play the sound up to
// 33 ms late and up to a frame long. An Opus stream passed on from its first packet carries its pre-skip as the
// clipping of that packet, which the muxer does not declare either (6.5 ms late, where the header's pre-skip is
// read from the media's start). The muxer's movie header is rewritten on its way to the file: the one sound
// track's edit plays its media from the priming on, for as many samples as the encoder took.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>

namespace orva_multimodal::media_toolkit::processor::backends {

// The samples `encoder`'s output starts with before its first sample, at any rate: known for the encoders the
// processors pick, else its own lookahead where it states one; none where neither says.
[[nodiscard]] std::optional<std::uint64_t> encoder_priming(GstElement* encoder);

// Counts the samples `encoder` (a sound encoder of known priming; any other is left alone) takes, for the
// muxer it feeds to declare. The silence that fills its last frame is counted apart (`count_padding`).
void count_encoded_sound(GstElement* encoder);

// Tells the count of `encoder` that `samples` of what it takes next fill its last frame.
void count_padding(GstElement* encoder, std::uint64_t samples);

// Rewrites the movie header `mux` (an MP4 or QuickTime muxer; any other is left alone) sends downstream with
// the priming and length of the one sound stream it takes: a counted encoder's, or the clipping of a passed
// stream's first packet.
void declare_sound_priming(GstElement* mux);

// Whether the first packet the muxer's sink pad `pad` took (on a muxer given to declare_sound_priming) lies inside
// its stream, not at its start: a clip's window of copied sound (sound encoded anew starts its own). Its Opus
// pre-skip is then not the clip's to drop.
[[nodiscard]] bool starts_inside_its_stream(GstPad* pad);

}  // namespace orva_multimodal::media_toolkit::processor::backends
