// A video's profile lasts as long as ffmpeg plays it: an MP4 whose edit lists leave the movie's first seconds
// empty before every track claims the time after them, one whose edit list starts only its pictures late
// claims its sound's length, measured against ffprobe.
#include <gtest/gtest.h>

#include <memory>

#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/picture_timing.hpp"

namespace {

using namespace orva_multimodal::utils;

TEST(ProfileMedia, VideoLastsAsLongAsFfmpegPlaysIt) {
  const auto& fixtures = orva_test::timing_fixtures();
  struct Case {
    const orva_test::TimingFixture& video;
    double played;  // seconds, as ffprobe measures the pictures from the file's first timestamp
  };
  for (const Case& c :
       {Case{fixtures.offset_10s, 6.0}, Case{fixtures.late_video, 6.0}, Case{fixtures.slow_0_2fps, 30.0}}) {
    SCOPED_TRACE(c.video.label);
    ASSERT_NEAR(orva_test::video_span(c.video.bytes).end, c.played, 0.05);
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(c.video.bytes, true));
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), c.played, 0.05);
  }
}

}  // namespace
