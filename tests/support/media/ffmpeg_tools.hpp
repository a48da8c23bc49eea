// tests/support/media/ffmpeg_tools.hpp: media that ffmpeg writes (the encodings and containers users bring,
// which GStreamer's own test sources do not make) and what ffmpeg reads back from a file: the reference a
// processor's output is compared with.
//   const auto mp3 = orva_test::ffmpeg_made({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=4", ...}, ".mp4");
//   const auto ours = orva_test::ffmpeg_measure(clip.data.span());
//   EXPECT_EQ(ours.pictures, orva_test::ffmpeg_measure(orva_test::ffmpeg_clip(mp3, 1, 3, ".mp4")).pictures);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/media/fixtures.hpp"

namespace orva_test {

// Runs ffmpeg with `arguments` followed by an output file named with `extension`, in a private folder
// removed afterwards, and returns the file's bytes. "{in}" among the arguments is replaced by a file holding
// `input`. std::runtime_error when ffmpeg fails or writes nothing.
media_fixtures::Bytes ffmpeg_made(const std::vector<std::string>& arguments, std::string_view extension,
                                  std::span<const std::uint8_t> input = {});

// ffmpeg's clip of `video` from `start` to `end` seconds (`-ss start -to end -i video`), re-encoded to
// H.264 and AAC.
media_fixtures::Bytes ffmpeg_clip(std::span<const std::uint8_t> video, double start, double end,
                                  std::string_view extension);

// 4 s of 160x120 H.264 at 10 fps (testsrc2) with a 440 Hz tone, written by ffmpeg as other tools write them,
// made once per test program and named by sound and container: "mp3.mp4" (MP3 in MP4), "aac96k.mp4" (AAC at
// 96 kHz in MP4), "pcm.mov" (16-bit PCM in QuickTime, as cameras write it). std::out_of_range for another
// name.
const media_fixtures::Bytes& ffmpeg_tone_video(std::string_view name);

// The pictures of the first video stream of `video` as ffmpeg shows them: when each starts, how long it lasts.
struct ShownPicture {
  double start = 0;
  double seconds = 0;
};
std::vector<ShownPicture> ffmpeg_pictures(std::span<const std::uint8_t> video);

// What ffmpeg reads from a file: the pictures of its first video stream (decoded and counted), the seconds
// of sound its first audio stream decodes to, that stream's codec, channels and sample rate (0 and "" when
// it has none).
struct Decoded {
  int pictures = 0;
  double sound_seconds = 0;
  std::string sound_codec;
  int channels = 0;
  int sample_rate = 0;
};
Decoded ffmpeg_measure(std::span<const std::uint8_t> media);

}  // namespace orva_test
