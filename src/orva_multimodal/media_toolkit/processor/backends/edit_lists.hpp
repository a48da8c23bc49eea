// Private to the GStreamer processors: an MP4 or QuickTime file's edit lists kept to the end of every stream.
// An edit list plays a track's media from a later point than its start: a cut made without re-encoding
// (`-ss 1.5 -c copy`), a phone's trim, the encoder delay of AAC. qtdemux (GStreamer 1.22) ends the whole
// movie once a stream's time counted from the start of its media reaches the movie's length counted from
// the start of the edits, so such a file lost the time its edits skip from its end (the sound first, where
// every sample is a sync point): 1.5 s of a 3.5 s cut, the last AAC frame of every ffmpeg MP4, the end of
// every clip window. The length qtdemux reads is made long enough by the time its edits skip, and a clip
// window's end is kept by each stream's own segment instead:
//   honour_edit_lists(dbin.get());   // before the pipeline starts
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <span>

namespace orva_multimodal::media_toolkit::processor::backends {

// Every qtdemux that `decodebin` plugs reads the movie's length lengthened by the most media time an edit
// of the movie skips; a seek's end reaches it lengthened as much, and each stream's segment then ends where
// the seek asked.
void honour_edit_lists(GstElement* decodebin);

// The most time an edit of the movie box `moov` (the whole box, its header included) skips from the start
// of its track's media; the movie header's duration is lengthened by it (never past its field's range).
// 0, and `moov` untouched, when no edit skips any.
GstClockTime lengthen_by_skipped_media(std::span<std::uint8_t> moov);

}  // namespace orva_multimodal::media_toolkit::processor::backends
