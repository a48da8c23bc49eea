// Captions of a fragmented MP4 cut off by an interrupted download run as far as the pictures it holds (they
// ended at 1.0 of the 6.0 s its tables announce): frame by frame through the real sampler and frame decoder
// over the loopback chat completions server, compared with what ffmpeg decodes.
#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/gst_backend.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_frame_decoder.hpp"
#include "support/hybrid_captioners.hpp"
#include "support/media/user_media.hpp"

namespace {

using namespace orva_test::hybrid;
namespace frame_decoder =
    orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::detail;

class CutVideoCaption : public CaptionerServers {};

TEST_F(CutVideoCaption, FramesRunToTheLastPictureTheFileHolds) {
  const auto held = orva_test::ffmpeg_reads(orva_test::cut_in_pictures());
  HybridVideoToCaption captioner({.image_captioner = image_captioner()});
  const auto result = run(captioner.convert(orva_test::cut_in_pictures(), Kwargs{}));
  const Json metadata = std::get<Json>(result.metadata);
  EXPECT_NEAR(metadata["video_duration"].get<double>(), held.picture_end, 0.01);
  // One frame a second up to the last second of pictures held (before: one frame, captions ending at 1.0).
  ASSERT_FALSE(metadata["segments"].empty());
  EXPECT_GE(metadata["segments"].back()["keyframes"].back()["time_offset"].get<double>(), std::floor(held.picture_end));

  // The frame decoder alone (a video the sampler hands on as it came): every picture ffmpeg decodes.
  frame_decoder::JpegFrameStream frames(
      inf::Attachment{.data = inf::SharedBytes::copy_of(std::span<const std::uint8_t>(orva_test::cut_in_pictures())),
                      .mime_type = "video/mp4"});
  std::size_t decoded = 0;
  for (auto next = run(frames.next(64)); !next.empty(); next = run(frames.next(64))) decoded += next.size();
  EXPECT_EQ(decoded, static_cast<std::size_t>(held.pictures()));
}

}  // namespace
