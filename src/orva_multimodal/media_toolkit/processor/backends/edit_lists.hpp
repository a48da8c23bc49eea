// Private to the GStreamer processors: an MP4 or QuickTime file's edit lists kept to the end of every stream.
// An edit list plays a track's media from a later point than its start: a cut made without re-encoding
// (`-ss 1.5 -c copy`), a phone's trim, the encoder delay of AAC. qtdemux (GStreamer 1.22) ends the whole
// movie once a stream's time counted from the start of its media reaches the movie's length counted from
// the start of the edits, so it drops from such a file the time its edits skip from its end (the sound first,
// where every sample is a sync point): 1.5 s of a 3.5 s cut, the last AAC frame of every ffmpeg MP4, the end of
// every clip window. The length qtdemux reads is made long enough by the time its edits skip (each track's
// length with it, which qtdemux judges against it), a picture or sound track is never taken for a preview,
// and a clip window's end is kept by each stream's own segment instead:
//   honour_edit_lists(dbin.get());   // before the pipeline starts
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <span>

namespace orva_multimodal::media_toolkit::processor::backends {

// Every qtdemux that `decodebin` plugs reads the movie box as `rewrite_movie_for_demuxer` leaves it; a seek's
// end reaches it lengthened by the skipped time (held at the largest time a seek carries), and each stream's
// segment then ends where the seek asked.
void honour_edit_lists(GstElement* decodebin);

// What qtdemux is given of the movie box `moov` (the whole box, its header included), rewritten in place:
// - the movie header's duration and every track's own are lengthened by the most media time an edit of the
//   movie skips from the start of its track's media, so its end check reaches the end of every stream while
//   each track keeps its length beside the movie's;
// - a picture or sound track shorter than the movie is given the movie's length: qtdemux skips a track under
//   a fifth of it as a preview image (one still picture under a podcast's sound, slides that stop before the
//   narration), where players show it.
// Every length is held at its field's range, and an unknown one (all ones) stays unknown. Gives the skipped
// time, 0 when no edit skips any.
GstClockTime rewrite_movie_for_demuxer(std::span<std::uint8_t> moov);

// What a sound track's edit declares: the samples its decoder yields before the sound (an encoder's priming,
// an Opus stream's pre-skip) and, when known, how many of the samples after them are the sound (the rest
// being the silence that fills the last frame), at the sound's `rate`.
struct SoundEdit {
  std::uint64_t priming = 0;
  std::optional<std::uint64_t> samples;
  std::uint32_t rate = 0;
};

// Declares `edit` in the edit list of the one sound track of `moov` (the whole box, its header included), as
// a muxer that knows nothing of it wrote it (an optional empty edit, then one that plays the media from its
// start): its edit then plays the media from the priming on, for the sound's length (else its own less the
// priming), and the track's and the movie's lengths follow. False, the box left alone, for a movie without
// exactly one sound track, a track whose edits are not of that shape, or a field that cannot hold the result.
bool write_sound_edit(std::span<std::uint8_t> moov, const SoundEdit& edit);

// Whether qtdemux still skips a picture track of the ISO media `file` as a preview image once its movie box is
// rewritten as above: a track whose header cannot state the movie's length at its own time scale (a
// version 0 header at 90 kHz under a movie of more than 66 hours).
bool demuxer_skips_a_picture_track(std::span<const std::uint8_t> file);

}  // namespace orva_multimodal::media_toolkit::processor::backends
