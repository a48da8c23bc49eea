// Private to the GStreamer processors: an FLV file's pictures kept at their times when their composition times are
// long (H.264 with B-pictures at a picture every few seconds, or pictures held for seconds).
//   keep_flv_picture_times(dbin.get());   // before the pipeline starts, before the demuxers' other watchers
//
// flvdemux (GStreamer 1.22) takes the presentation time of the last buffer it gave for the file's position, and
// weighs each stream's decoding time against it: a picture shown more than 3 s after its decoding starts puts the
// pictures' own decoding "behind" their position, and flvdemux moves every later picture on by the difference, for
// good (0.2 fps H.264, its pictures shown 10 s after their decoding, came out at 0, 7, 14 and 26 s for 0, 5, 10 and
// 15). It also gives up on a sound stream that has not begun once the pictures' presentation times span 6 s, and
// drops that sound: pictures at 0, 1 and 9 s, shown 9 s after their decoding, and 3 s of sound after them in the
// file lost the sound ("no readable audio track"). Both rules read presentation times where a decoding time is
// meant.
//
// So flvdemux is given such a file's H.264 pictures with no composition time (each picture's presentation time its
// decoding time, on which both rules are right), and each picture it hands on gets its composition time back on its
// way out. A file whose composition times are all short (x264's B-pictures at common rates) is left as it is: the
// rewrite starts at the first picture whose composition time passes kLongCompositionMs and holds from there. Only a
// demuxer that pulls its file (filesrc's, as every processor reads) is rewritten: it reads each tag whole, just
// before it hands on what the tag carries.
#pragma once

#include <gst/gst.h>

namespace orva_multimodal::media_toolkit::processor::backends {

// The composition time past which flvdemux is given a picture without it: its rules weigh 2 and 3 s.
inline constexpr int kLongCompositionMs = 2000;

// Every flvdemux built inside `bin` (a decodebin, or the bin a discoverer's source joins) from now on reads long
// composition times as described above.
void keep_flv_picture_times(GstElement* bin);

}  // namespace orva_multimodal::media_toolkit::processor::backends
