// tests/support/media/ffmpeg_media.hpp: media made the way users' files are made (by ffmpeg: cuts that keep
// an edit list, late streams, low rates), each once per test program in a private folder that is removed,
// and what ffprobe measures of a result, so that a test compares ours with ffmpeg's.
//   const auto cut = orva_test::edit_list_mp4();
//   EXPECT_NEAR(orva_test::measure(ours, "wav").sound_seconds,
//               orva_test::ffmpeg_result(cut, "mp4", {"-vn"}, "wav").sound_seconds, 0.03);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/media/fixtures.hpp"

namespace orva_test {

// The file ffmpeg writes from `arguments` (inputs and options, without the output), as bytes; `suffix`
// names the output's extension, which picks its container.
media_fixtures::Bytes ffmpeg_output(const std::vector<std::string>& arguments, std::string_view suffix);

// What ffprobe reads of a file's first video and first audio stream; pictures are counted by decoding.
struct Measured {
  int pictures = 0;
  double video_seconds = 0;
  double sound_seconds = 0;
  int channels = 0;
  int sample_rate = 0;
  std::string audio_codec;
  std::string video_codec;
};
Measured measure(std::span<const std::uint8_t> media, std::string_view suffix);

// What ffmpeg makes of `media` (a file of extension `suffix`) with `options` (given after its input), written
// as a file of extension `out_suffix`, as ffprobe measures it: {"-vn"} to "wav" is its extraction,
// {"-ss", "1", "-to", "3"} to "mp4" its clip, {"-vf", "fps=2"} its sampling.
Measured ffmpeg_result(std::span<const std::uint8_t> media, std::string_view suffix,
                       const std::vector<std::string>& options, std::string_view out_suffix);

// 160x120 H.264 at 30 fps (a key picture each second, as phones write) with mono 48 kHz AAC, 5 s, cut with
// `ffmpeg -ss 1.5 -c copy`: the MP4 keeps all of its media and an edit list that starts both tracks 1.5 s in
// (3.5 s left).
const media_fixtures::Bytes& edit_list_mp4();
// 160x120 HEVC at 25 fps with stereo AAC in QuickTime, shown turned a quarter, 8 s, cut with
// `ffmpeg -ss 1.3 -c copy` (6.7 s left).
const media_fixtures::Bytes& edit_list_mov();

// Matroska with 6 s of mono AAC and 160x120 H.264 (25 fps) that starts 2 s after the sound; and the other way
// round, 6 s of video with 4 s of sound that starts 2 s in.
const media_fixtures::Bytes& late_video_mkv();
const media_fixtures::Bytes& late_sound_mkv();
// 30 s of 160x120 H.264 at `rate` pictures a second ("1", "0.5", "0.2": slides, a still-image talk) with mono
// AAC, in MP4 (`-shortest`, as ffmpeg interleaves such a file).
const media_fixtures::Bytes& low_rate_mp4(const std::string& rate);

// 2 s of 160x120 H.264 (10 fps) in MP4 with 5.1 sound encoded by `codec` ("aac", "ac3").
const media_fixtures::Bytes& surround_mp4(const std::string& codec);
// 6 s of 160x120 H.264 (10 fps) in MP4 with mono AAC at 8 kHz (a phone call, a dictaphone).
const media_fixtures::Bytes& narrowband_aac_mp4();

}  // namespace orva_test
