// tests/support/media/resized_recording.hpp: a meeting recording whose shared screen changes size, as meeting
// recorders and browsers' MediaRecorder write it through their MP4 muxers: one picture track with two sample
// descriptions (an avc1 entry for each picture size, its chunks naming the first, then the second) beside one
// sound track over the whole length. ffmpeg cannot write such a file, so it is put together here box by box from
// the samples of files ffmpeg writes, once per test program.
//   const auto& recording = orva_test::resized_recording();
#pragma once

#include "support/media/fixtures.hpp"

namespace orva_test {

// 8 s in MP4: 4 s of 160x120 H.264 at 30 fps, then 4 s of 192x144 (no B-frames, a key picture each second),
// with 8 s of mono 48 kHz AAC as ffmpeg writes it (an edit list for the encoder's priming). Chunks of half a
// second of each track, interleaved by time, and the movie box after the media data, as a live recorder
// writes them. Checked when made: ffmpeg decodes 120 pictures of each size and the whole file without an error.
const media_fixtures::Bytes& resized_recording();

}  // namespace orva_test
