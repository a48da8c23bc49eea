// A caption's segments end where the video ends as ffmpeg plays it, and its video_duration says the same: a
// video of one picture per 5 s, pictures that an edit list starts 2 s into 6 s of sound, an MP4 whose
// clock starts at 10 s, a Matroska file whose head states three times its length, and an AVI whose sound stream's
// header states 2 s past its pictures' end. Frame by frame through the real sampler (chat completions server), in one
// request to the video captioner (Gemini server), and along the sound (no transcript: the whole video is one chunk,
// captioned at its keyframes).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/expect_throw.hpp"
#include "support/hybrid_captioners.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/keyframes.hpp"
#include "support/media/picture_timing.hpp"

namespace {

using namespace orva_test::hybrid;

class PlayedLength : public CaptionerServers {
 protected:
  struct Case {
    const orva_test::TimingFixture& video;
    double played;  // seconds, as ffprobe measures the pictures from the file's first timestamp
  };
  static std::vector<Case> cases() {
    const auto& fixtures = orva_test::timing_fixtures();
    // 10 s of pictures and sound whose head states 30.02 s: its streams decide.
    static const orva_test::TimingFixture misstated{"Matroska stated 30.02 s", "misstated.mkv", "video/x-matroska",
                                                    orva_test::misstated_mkv(10, 10, 30.02)};
    // Pictures at 0, 1 and 9 s over 3 s of MP3 in ffmpeg's AVI, whose empty sound chunks its stream header counts:
    // it states 12 s.
    static const orva_test::TimingFixture held{"variable-rate AVI", "held.avi", "video/x-msvideo",
                                               orva_test::muted_screen_video("h264.avi", 3)};
    return {{fixtures.slow_0_2fps, 30.0},
            {fixtures.late_video, 6.0},
            {fixtures.offset_10s, 6.0},
            {misstated, 10.02},
            {held, 10.0}};
  }
  static void expect_ends_at(const orva_multimodal::schema::TextResult& result, double played) {
    const Json metadata = std::get<Json>(result.metadata);
    ASSERT_TRUE(metadata["video_duration"].is_number());
    EXPECT_NEAR(metadata["video_duration"].get<double>(), played, 0.05);
    ASSERT_FALSE(metadata["segments"].empty());
    EXPECT_NEAR(metadata["segments"].back()["end_time"].get<double>(), played, 0.05);
  }
};

TEST_F(PlayedLength, SegmentsAndDurationEndWhereTheVideoEnds) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.video.label);
    ASSERT_NEAR(orva_test::video_span(c.video.bytes).end, c.played, 0.05);

    HybridVideoToCaption frames({.image_captioner = image_captioner()});
    expect_ends_at(run(frames.convert(c.video.bytes, Kwargs{})), c.played);

    // The model sees the whole video and answers one segment to its end (in MM.SS, as the preset asks); one
    // past it is refused.
    const auto answer = [](double end) {
      const double mmss = std::floor(end / 60) + std::fmod(end, 60) / 100;
      return Json{
          {"video_summary", "A test pattern."},
          {"segments", Json::array({{{"start_time", 0.0}, {"end_time", mmss}, {"segment_caption", {"Bars."}}}})}}
          .dump();
    };
    HybridVideoToCaption direct({.video_captioner = video_captioner(), .image_captioner = image_captioner()});
    gemini_.set_json_reply(answer(c.played));
    expect_ends_at(run(direct.convert(c.video.bytes, Kwargs{})), c.played);
    gemini_.set_json_reply(answer(c.played + 2.0));
    const auto e = orva_test::expect_throw<orva_multimodal::exceptions::MediaResultOperationError>(
        [&] { (void)run(video_captioner()->convert(c.video.bytes)); });
    EXPECT_NE(e.message().find("after the video ends at " + fmt::format("{:.1f}", c.played)), std::string::npos)
        << e.message();

    HybridVideoToCaption along_sound(
        {.image_captioner = image_captioner(),
         .keyframe_extractor = MediaToolkit::create<orva_test::IntervalKeyframeExtractor>(5.0)},
        PipelineMode::E2E_COMPREHENSIVE);
    const auto whole = run(along_sound.convert(c.video.bytes, Kwargs{}));
    expect_ends_at(whole, c.played);
    EXPECT_EQ(std::get<Json>(whole.metadata)["segments"].front()["start_time"], 0.0);
  }
}

// Pictures that last less than their file's sound (slides under a longer narration as libx264 writes them,
// slides that stop well before it, a podcast's cover) are captioned frame by frame and in one request:
// GStreamer's MP4 reader takes a track under a fifth of its movie for a preview image, and the flows failed for
// want of pictures.
TEST_F(PlayedLength, PicturesShorterThanTheirSoundAreCaptioned) {
  struct Short {
    const char* name;
    const media_fixtures::Bytes& bytes;
    double sound;
  };
  const Short videos[] = {
      {"6 s at 1 fps under 29 s of sound", orva_test::slides_mp4("1", 6, 29), 29.0},
      {"3 s at 1 fps under 20 s of sound", orva_test::slides_mp4("1", 3, 20), 20.0},
      {"a podcast's cover under 20 s of sound", orva_test::cover_picture_mp4(20), 20.0},
  };
  for (const Short& v : videos) {
    SCOPED_TRACE(v.name);
    HybridVideoToCaption frames({.image_captioner = image_captioner()});
    const std::size_t before = chat_.requests().size();
    const auto sampled = run(frames.convert(v.bytes, Kwargs{}));
    EXPECT_FALSE(std::get<Json>(sampled.metadata)["segments"].empty());
    EXPECT_GT(chat_.requests().size(), before);

    HybridVideoToCaption direct({.video_captioner = video_captioner(), .image_captioner = image_captioner()});
    gemini_.set_json_reply(
        Json{{"video_summary", "A talk."},
             {"segments", Json::array({{{"start_time", 0.0}, {"end_time", 0.1}, {"segment_caption", {"Bars."}}}})}}
            .dump());
    const auto whole = run(direct.convert(v.bytes, Kwargs{}));
    EXPECT_NEAR(std::get<Json>(whole.metadata)["video_duration"].get<double>(), v.sound, 0.05);
  }
}

}  // namespace
