// tests/support/media/user_media.hpp: files as users' tools write them, made by ffmpeg once per test program
// (through ffmpeg_media.hpp), and the frames ffmpeg decodes from a file, to compare an output with.
//   const auto cut = orva_test::ffmpeg_reads(orva_test::cut_in_pictures());   // 166 pictures, no sound
//   EXPECT_EQ(orva_test::ffmpeg_reads(clip_bytes).pictures(), cut.pictures());
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/media/fixtures.hpp"

namespace orva_test {

// The frames ffmpeg decodes from a file's first picture stream and first sound stream.
struct FfmpegReading {
  std::vector<double> picture_times;  // start of each decoded picture, in seconds
  double picture_end = 0;             // where the last decoded picture ends
  int sound_frames = 0;
  double sound_end = 0;  // where the last decoded sound frame ends
  [[nodiscard]] int pictures() const { return static_cast<int>(picture_times.size()); }
  // The decoded pictures that start in [start, end).
  [[nodiscard]] int pictures_in(double start, double end) const;
};
FfmpegReading ffmpeg_reads(std::span<const std::uint8_t> media);

// Fragmented MP4s (frag_keyframe+empty_moov, one keyframe in 6 s: one fragment holds the whole video), 160x120
// H.264 at 30 fps with AAC sound, whose last 10 % of bytes are gone as an interrupted download leaves them.
// The fragment stores its pictures before its sound: in `cut_in_pictures` the cut falls in the pictures'
// data (ffmpeg decodes 166 pictures and no sound), in `cut_in_sound` in the sound's (all 180 pictures, 5 s
// of the 6 s of sound). Each is checked to be so when made.
const media_fixtures::Bytes& cut_in_pictures();
const media_fixtures::Bytes& cut_in_sound();
// The file `cut_in_sound` was cut from, whole.
const media_fixtures::Bytes& whole_fragmented();

// Files whose index comes first (`-movflags +faststart`, as a web upload is written), 160x120 H.264 at 30 fps with
// B-frames and mono sound, of which an interrupted download left the first 60 % of the bytes: its index lists 6 s
// of samples, the file holds those of 3.6 s. In `cut_faststart_mp4` (AAC) the cut falls in a sound sample stored
// after pictures of later times, which a demuxer reading in time order stops at; `cut_faststart_mov` (16-bit PCM)
// gives all its samples one size. Each is checked to be cut within its samples when made.
const media_fixtures::Bytes& cut_faststart_mp4();
const media_fixtures::Bytes& cut_faststart_mov();
// A file whose index comes first, of 160x120 H.264 at 5 fps and compressed sound whose frames are all of one size
// (its sample table names one size for every sample, as it does for PCM), 48 kHz mono in `codec` ("ac3", "mp2") in
// `suffix` ("mov", "mp4"), cut short inside the third frame of a chunk of its sound, past 60 % of the file, and
// where the last sound frame the cut leaves whole ends (as ffprobe reads the whole file's packets).
struct CutSound {
  media_fixtures::Bytes bytes;
  double whole_sound_end = 0;
};
const CutSound& cut_faststart_frames_of_one_size(const std::string& codec, const std::string& suffix);

// 1 s of 320x240 DNxHR LB at 25 fps in MOV with 16-bit PCM mono sound, as an editing tool exports it.
const media_fixtures::Bytes& dnxhr_lb_mov();

// 4 s of 160x120 MPEG-4 Part 2 at 30 fps with B-frames (two between reference pictures, a key picture every
// 12) and mono MP3 sound, in AVI as DivX writes it (`-c:v mpeg4 -vtag DX50 -bf 2`).
const media_fixtures::Bytes& divx_b_frames_avi();
// The same in MPEG-2 with B-frames in open groups of pictures, as ffmpeg's MPEG-2 encoder and DVD rippers write it
// (`-c:v mpeg2video -bf 2`, a key picture every 12).
const media_fixtures::Bytes& mpeg2_b_frames_avi();

// 4 s of 160x120 H.264 at 30 fps with B-frames (two between reference pictures, a key picture every 30) and
// mono MP3 sound, in AVI as an old camera or screen recorder writes it (`-c:v libx264 -bf 2`).
const media_fixtures::Bytes& h264_b_frames_avi();

// 1.5 s of 2560x1440 testsrc2 at 4 fps whose colours turn from each picture to the next, with mono AAC, in MP4
// (x264 ultrafast at a constant quantizer of 18, BT.709 as a phone tags it), a phone's large video in little:
// every picture differs from the one before it all over.
const media_fixtures::Bytes& qhd_turning_colours_mp4();

// 1 s of AAC sound in MP4, without a picture track.
const media_fixtures::Bytes& sound_only_mp4();

// Files of cameras, studios and streaming whose container is named by the packets or the key that open it, each
// 2 s of testsrc2 at 25 fps with a 440 Hz tone at 48 kHz, made as the tool named writes them:
// - "ffmpeg.ts": ffmpeg's MPEG transport stream (its service table first), H.264 and AAC;
// - "pat-first.ts": GStreamer's mpegtsmux, as cameras and recorders write it: from the program table on, H.264
//   and AAC, its times an hour in;
// - "hls-segment.ts": the second segment of ffmpeg's HLS of 4 s (`-f hls -hls_time 2`), from 2 s on;
// - "avchd.m2ts": a camcorder's AVCHD: interlaced H.264 (top field first) with AC-3, in 192-byte packets
//   (`-f mpegts -mpegts_m2ts_mode 1`);
// - "xdcam.mxf": XDCAM HD422's shape: MPEG-2 4:2:2 with 24-bit PCM, OP1a;
// - "dnxhd.mxf": DNxHR LB at 256x144 (the least size it takes) with 16-bit PCM, as editing systems export it.
// The others are 160x120. `mime` is what the MIME type detector names it. Each is made when first asked for;
// std::out_of_range for another name.
struct ContainerShape {
  std::string name;
  const media_fixtures::Bytes& bytes;
  std::string mime;
  int width;
  int height;
};
ContainerShape camera_or_studio_file(std::string_view name);
// Their names, in the order above.
std::vector<std::string> camera_and_studio_file_names();

}  // namespace orva_test
