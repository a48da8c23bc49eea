// Private to the GStreamer processors: extracted sound keeps its file's clock, a late start as silence.
//   watch_file_start(pipeline, logger);                  // an extraction's pipeline, while NULL, after StreamOrigin
//   keep_late_sound_in_place(pipeline, before_encoder);  // the extract branch, on the element feeding its encoder
//
// Sound that starts after the pictures (3 s into a recording, an MP4 edit list's empty edit, a Matroska track's
// first block) is decoded from its first frame, and an encoder that counts its samples (MP3, WAVE, and AAC into
// an M4A whose muxer writes no empty edit) would start the file there: a transcript of it would run seconds
// early against the pictures, which the sampler and the clips show on the file's clock. ffmpeg and players count
// a file from the earliest first time of its streams (its format start); the extracted sound starts there too,
// with silence up to its first sample. A transport stream's clock is its demuxer's (StreamOrigin, from zero).
#pragma once

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include "orva_core/logger_manager.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// The longest lead filled with silence. A file whose sound starts later still is extracted from its first sample,
// with a warning: an hour of silence is 0.7 GB of 48 kHz stereo WAVE, and a lead far longer is more likely a
// damaged time than a recording.
inline constexpr GstClockTime kLongestSilenceBeforeSound = GstClockTime{3600} * GST_SECOND;

// Watches the demuxers built inside `pipeline` from now on: the earliest running time any of their streams gives
// its first buffer at (0 for one that starts before its segment: an edit list's cut). Attached after any
// StreamOrigin of the same pipeline, whose segments it then reads.
void watch_file_start(GstElement* pipeline, orva_core::LoggerPtr logger);

// Where `pipeline` is watched, the raw sound `before_encoder` (the element linked to the extract branch's encoder)
// hands on is given on its running time, from a time segment at 0, with silence from the file's start up to its
// first sample; every other pipeline is left as it is.
void keep_late_sound_in_place(GstElement* pipeline, GstElement* before_encoder);

// A buffer of `samples` samples of silence of `audio`'s format at `pts`; null when there is no memory for it.
[[nodiscard]] GstBuffer* silence_of(const GstAudioInfo& audio, guint64 samples, GstClockTime pts);

}  // namespace orva_multimodal::media_toolkit::processor::backends
