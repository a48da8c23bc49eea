// The profile of an MP4 or MOV cut off by an interrupted download (fragmented, or with its index first) claims what
// the file holds, as ffmpeg decodes it, and not the length its headers and tables announce for samples whose bytes
// are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/user_media.hpp"

namespace {

using namespace orva_multimodal::utils;

TEST(ProfileMedia, CutVideoLastsAsLongAsWhatItHolds) {
  // The whole file beside them: as long as it was.
  for (const auto* bytes : {&orva_test::cut_in_pictures(), &orva_test::cut_in_sound(), &orva_test::whole_fragmented(),
                            &orva_test::cut_faststart_mp4(), &orva_test::cut_faststart_mov()}) {
    const auto held = orva_test::ffmpeg_reads(*bytes);
    const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile_media(*bytes, true));
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(video->duration_seconds());
    // Within three pictures of the end of what ffmpeg decodes (the tables of the pictures cut, and the headers of a
    // file whose index comes first, announce 6 s).
    EXPECT_NEAR(*video->duration_seconds(), std::max(held.picture_end, held.sound_end), 0.1)
        << held.pictures() << " pictures";
    EXPECT_EQ(video->width(), 160);
  }
}

// A fragmented file cut off whose last fragment holds boxes with nothing in them (a track fragment header of
// eight bytes): the cut is read box by box and the empty ones are passed over, not copied.
TEST(ProfileMedia, ACutFragmentWithEmptyBoxesIsReadAsItIs) {
  const auto box = [](const std::string& type, const std::vector<std::uint8_t>& body, std::uint32_t size = 0) {
    if (size == 0) size = static_cast<std::uint32_t>(8 + body.size());
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(size >> 24U), static_cast<std::uint8_t>(size >> 16U),
                                  static_cast<std::uint8_t>(size >> 8U), static_cast<std::uint8_t>(size)};
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  std::vector<std::uint8_t> file = box("ftyp", {'i', 's', 'o', '5', 0, 0, 2, 0});
  for (const auto& part : {box("moov", box("mvex", {})), box("moof", box("traf", box("tfhd", {}))),
                           box("mdat", std::vector<std::uint8_t>(16, 0), 4096)}) {
    file.insert(file.end(), part.begin(), part.end());
  }
  const auto profile = profile_media(file, true);
  ASSERT_NE(profile, nullptr);
}

}  // namespace
