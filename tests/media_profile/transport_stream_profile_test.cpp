// MPEG transport streams as recorders and ffmpeg write them: a profile gives ffprobe's length and picture rate,
// whichever table comes first, whatever the times (an hour in, a clock that wraps, a cut in the middle of a group
// of pictures).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orva_core/json.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_multimodal::utils;

struct Probed {
  double seconds = 0;
  double frame_rate = 0;
};

// ffprobe's length of the file and the picture rate of its video.
Probed ffprobe(const media_fixtures::Bytes& ts) {
  const orva_test::TempDir dir;
  const auto path = orva_test::write_bytes(dir, "in.ts", ts);
  const auto out = orva_test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "format=duration:stream=r_frame_rate", "-of", "json", path.string()});
  const auto json = orva_core::Json::parse(out.begin(), out.end());
  const std::string rate = json["streams"][0]["r_frame_rate"].get<std::string>();
  const auto slash = rate.find('/');
  return {std::stod(json["format"]["duration"].get<std::string>()),
          std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1))};
}

TEST(ProfileMedia, TransportStreamsHaveFfprobesLengthAndPictureRate) {
  for (const auto& c : orva_test::transport_streams()) {
    SCOPED_TRACE(c.name);
    const Probed expected = ffprobe(c.bytes);
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(c.bytes, true));
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->mime_type(), "video/mp2t");
    ASSERT_TRUE(video->duration_seconds());
    EXPECT_NEAR(*video->duration_seconds(), expected.seconds, 0.005);
    ASSERT_TRUE(video->fps());
    EXPECT_NEAR(*video->fps(), expected.frame_rate, 0.001);
  }
}

}  // namespace
