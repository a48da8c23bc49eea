// tests/support/media/picture_timing.hpp: videos whose pictures do not fill the media (a slow picture rate,
// late pictures, one picture under long sound, a file that names more than its pictures), made once per test
// program by ffmpeg (or GStreamer where the case is GStreamer's own output), and the measure of a video as
// ffprobe reads it, with ffmpeg's own 1 fps sample of the same source as the reference.
//   const auto& slow = orva_test::timing_fixtures().slow_0_2fps;
//   EXPECT_EQ(orva_test::video_span(ours).pictures, orva_test::ffmpeg_sample_span(slow, 1).pictures);
#pragma once

#include <string>
#include <vector>

#include "support/media/fixtures.hpp"

namespace orva_test {

// The video track of a file as ffprobe reads it: its decoded pictures, where the first starts and where the
// last one's display ends (seconds from the file's first timestamp, as a player shows it), and the audio's.
struct VideoSpan {
  int pictures = 0;
  double start = 0;    // the first picture
  double end = 0;      // where the last picture's display ends
  int audio_streams = 0;
  double audio_end = 0;  // where the first audio stream ends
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
  TimingFixture slow_0_2fps;     // 30 s at one picture per 5 s, H.264 in MP4
  TimingFixture slow_0_5fps;     // 10 s at one picture per 2 s
  TimingFixture late_video;      // pictures from 2 s to 6 s under 6 s of sound (an edit list), MP4
  TimingFixture one_picture;     // one red picture (1 s), then 30 s of sound, MP4
  TimingFixture subtitles_on;    // 3.2 s of pictures, SRT subtitles to 5.0 s, Matroska
  TimingFixture webm_6s;         // VP8/Vorbis written by GStreamer, 6.0 s
  TimingFixture avi_6s;          // MJPEG/PCM written by GStreamer, 6.0 s
  TimingFixture cut_mkv;         // 6 s of H.264/AAC in Matroska with its last tenth cut off
  TimingFixture cut_mp4;         // the same as a faststart MP4 (index first) with its last tenth cut off
  TimingFixture offset_10s;      // 6 s of H.264/AAC in MP4 whose timestamps start at 10 s
  // Those a sample must end as its pictures do.
  [[nodiscard]] std::vector<const TimingFixture*> ending_early() const;
};
const TimingFixtures& timing_fixtures();

}  // namespace orva_test
