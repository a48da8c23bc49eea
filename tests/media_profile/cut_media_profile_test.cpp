// The profile of a fragmented MP4 cut off by an interrupted download claims what the file holds, as ffmpeg
// decodes it, and not the length its tables announce for samples whose bytes are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/user_media.hpp"

namespace {

using namespace orva_multimodal::utils;

TEST(ProfileMedia, CutFragmentedVideoLastsAsLongAsWhatItHolds) {
  // The whole file beside them: as long as it was.
  for (const auto* bytes :
       {&orva_test::cut_in_pictures(), &orva_test::cut_in_sound(), &orva_test::whole_fragmented()}) {
    const auto held = orva_test::ffmpeg_reads(*bytes);
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(*bytes, true));
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    // Within three pictures of the end of what ffmpeg decodes (the tables of the pictures cut announce 6 s).
    EXPECT_NEAR(*video->duration_seconds(), std::max(held.picture_end, held.sound_end), 0.1)
        << held.pictures() << " pictures";
    EXPECT_EQ(video->width(), 160);
  }
}

}  // namespace
