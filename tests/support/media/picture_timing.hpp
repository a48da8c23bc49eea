// tests/support/media/picture_timing.hpp: videos whose pictures do not fill the time their file names (a slow
// picture rate, subtitles that run on, GStreamer's own WebM and AVI, a file cut short, pictures that start
// late, one still picture under a longer sound), made once per test program by ffmpeg (through
// ffmpeg_media.hpp) or GStreamer where the case is GStreamer's own output, and the span of a video's pictures
// as ffprobe decodes them, with ffmpeg's own sample of the same source as the reference.
//   const auto& slow = orva_test::timing_fixtures().slow_0_2fps.bytes;
//   EXPECT_EQ(orva_test::video_span(ours).pictures, orva_test::ffmpeg_sample_span(slow, 1).pictures);
#pragma once

#include <string>
#include <vector>

#include "support/media/fixtures.hpp"

namespace orva_test {

// The video track of a file as ffprobe reads it: its decoded pictures that have a duration, where the first
// starts and where the last one's display ends (seconds from the file's first timestamp, as a player shows it).
struct VideoSpan {
  int pictures = 0;
  double start = 0;  // the first picture
  double end = 0;    // where the last picture's display ends
  [[nodiscard]] double seconds() const { return end - start; }
};
VideoSpan video_span(const media_fixtures::Bytes& video);
// ffmpeg's sample of `video` at `fps` (-vf fps=N), measured the same way.
VideoSpan ffmpeg_sample_span(const media_fixtures::Bytes& video, int fps);

struct TimingFixture {
  std::string label;
  std::string filename;  // with the extension of its container
  std::string mime;
  media_fixtures::Bytes bytes;
};

struct TimingFixtures {
  TimingFixture slow_0_2fps;   // 30 s at one picture per 5 s, H.264 in MP4
  TimingFixture slow_0_5fps;   // 10 s at one picture per 2 s
  TimingFixture subtitles_on;  // 3.2 s of pictures, SRT subtitles to 5.0 s, Matroska
  TimingFixture webm_6s;       // VP8/Vorbis written by GStreamer, 6.0 s
  TimingFixture avi_6s;        // MJPEG/PCM written by GStreamer, 6.0 s
  TimingFixture cut_mkv;       // 6 s of H.264/AAC in Matroska with its last tenth cut off
  TimingFixture cut_mp4;       // the same as a faststart MP4 (index first) with its last tenth cut off
  // Those above: their pictures end before the time their file names.
  [[nodiscard]] std::vector<const TimingFixture*> pictures_end_early() const;
  // Pictures from 2 s to 6 s under 6 s of sound: an edit list leaves the picture track's first 2 s empty, MP4.
  TimingFixture late_video;
  // 6 s of H.264/AAC in MP4 whose timestamps start at 10 s: the edit lists of both tracks leave the first 10 s
  // of the movie empty (its header says 16 s), ffmpeg plays 6 s.
  TimingFixture offset_10s;
  // One red picture (1 s) under a longer sound, MP4: a quarter of the file, and a sixth (under the fifth below
  // which qtdemux takes the track for a preview image).
  TimingFixture still_under_4s;
  TimingFixture still_under_6s;
};
const TimingFixtures& timing_fixtures();
// The still picture of still_under_4s and still_under_6s (one red picture of 1 s under `sound_seconds` of sound,
// MP4) alone, made once per test program, for a test that needs no other of those fixtures.
const media_fixtures::Bytes& still_picture_mp4(int sound_seconds);

}  // namespace orva_test
