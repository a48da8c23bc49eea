// Files of cameras, studios and streaming whose container the MIME type detector names by the packets or the key
// that open them (transport streams in 188- and 192-byte packets, whichever table comes first; MXF): each is
// loaded, profiled as ffprobe reads it, extracted, sampled and clipped as ffmpeg reads it, and read one picture
// at a time. Texts that open like a transport stream's packets are text on every path.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "orva_multimodal/utils/video_utils.hpp"
#include "support/expect_throw.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/gst_processor_test.hpp"
#include "support/media/orientation.hpp"
#include "support/media/picture_timing.hpp"
#include "support/media/user_media.hpp"

namespace {

using orva_core::Json;
using namespace orva_multimodal::media_toolkit;
using orva_multimodal::exceptions::MediaInputInvalidError;
using orva_multimodal::exceptions::MediaInputUnsupportedError;
using orva_test::expect_throw;

class CameraFiles : public orva_test::GstProcessorTest {
 protected:
  Attachment processed(const std::shared_ptr<MediaToolkit>& processor, const Attachment& input) {
    return run(processor->process(input)).as_attachment();
  }
};

// ffprobe's length of a file and the picture rate of its video.
struct ProbedFile {
  double seconds = 0;
  double frame_rate = 0;
};
ProbedFile probed_file(const media_fixtures::Bytes& bytes, const std::string& name) {
  const orva_test::TempDir dir;
  const auto out = orva_test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "format=duration:stream=r_frame_rate", "-of", "json",
                                           orva_test::write_bytes(dir, name, bytes).string()});
  const auto json = Json::parse(out.begin(), out.end());
  const std::string rate = json["streams"][0]["r_frame_rate"].get<std::string>();
  const auto slash = rate.find('/');
  return {std::stod(json["format"]["duration"].get<std::string>()),
          std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1))};
}

// One shape a test, so that the shapes run side by side.
class CameraFile : public CameraFiles, public ::testing::WithParamInterface<std::string> {};

TEST_P(CameraFile, EveryPathReadsItAsFfmpegDoes) {
  const auto extractor = processor::GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}});
  const auto sampler = processor::GstFrameSamplingProcessor::create(5);
  const auto clipper = processor::GstVideoClipProcessor::create(Json::array({Json::array({0.5, 1.5})}));
  const auto c = orva_test::camera_or_studio_file(GetParam());
  const std::string suffix = std::filesystem::path(c.name).extension().string().substr(1);
  const orva_test::TempDir dir;
  const auto file = orva_test::write_bytes(dir, c.name, c.bytes);

  // Named by the detector, and loaded from a file under the default allow-list.
  const Attachment input = Attachment::from_bytes(media_fixtures::Bytes(c.bytes), c.name);
  ASSERT_TRUE(input.mime_type);
  EXPECT_EQ(input.mime_type, c.mime);
  EXPECT_EQ(run(orva_multimodal::utils::get_media_binary(file)).bytes.size(), c.bytes.size());

  // A video profile with ffprobe's length and picture rate.
  const auto profile = std::dynamic_pointer_cast<const orva_multimodal::utils::VideoMediaProfile>(
      orva_multimodal::utils::profile_media(c.bytes, true));
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->modality(), "video");
  const ProbedFile expected = probed_file(c.bytes, c.name);
  ASSERT_TRUE(profile->duration_seconds());
  EXPECT_NEAR(*profile->duration_seconds(), expected.seconds, 0.01);
  ASSERT_TRUE(profile->fps());
  EXPECT_NEAR(*profile->fps(), expected.frame_rate, 0.001);
  EXPECT_EQ(profile->width(), c.width);
  EXPECT_EQ(profile->height(), c.height);

  // The sound as ffmpeg extracts it.
  const auto sound = orva_test::measure(processed(extractor, input).data.span(), "wav");
  EXPECT_NEAR(sound.sound_seconds, orva_test::ffmpeg_result(c.bytes, suffix, {"-vn"}, "wav").sound_seconds, 0.03);

  // Sampled as ffmpeg samples it.
  const auto samples = orva_test::video_span(processed(sampler, input).data.to_vector());
  const auto ffmpeg_samples = orva_test::ffmpeg_sample_span(c.bytes, 5);
  EXPECT_EQ(samples.pictures, ffmpeg_samples.pictures);
  EXPECT_NEAR(samples.start, ffmpeg_samples.start, 0.01);

  // Clipped as ffmpeg clips it: the window's pictures (one more or less where ffmpeg's constant rate rounds),
  // the first the one on screen at its start, and its second of sound.
  const Attachment clip = processed(clipper, input);
  const auto ours = orva_test::measure(clip.data.span(), "mp4");
  const auto theirs = orva_test::ffmpeg_result(c.bytes, suffix, {"-ss", "0.5", "-to", "1.5", "-c:a", "aac"}, "mp4");
  EXPECT_NEAR(ours.pictures, theirs.pictures, 1);
  EXPECT_NEAR(ours.sound_seconds, 1.0, 0.05);
  // The pictures' times are the subject of the clip tests; here the first picture of the clip is the source's on
  // screen at the window's start on the file's clock (from its first stream's start), within a picture.
  const orva_test::FfmpegPictures source(c.bytes);
  const double file_start = orva_test::decoded_stream(c.bytes, "v:0").format_start;
  const auto first =
      orva_test::ffmpeg_output({"-i", "{in}", "-vf", "select=eq(n\\,0)", "-frames:v", "1"}, "png", clip.data.span());
  EXPECT_NEAR(static_cast<double>(source.closest(first).index), static_cast<double>(source.shown_at(file_start + 0.5)),
              1.0);
  // A picture of the source (which one, the subject of the frame extraction tests); the frame reader's conversion of
  // 4:2:2 pictures (swscale's) differs from ffmpeg's by a few levels.
  const auto picture = source.closest(orva_multimodal::utils::extract_video_frame_at_timestamp(file.string(), 1.0));
  EXPECT_LT(picture.difference, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CameraFile, ::testing::ValuesIn(orva_test::camera_and_studio_file_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (const char ch : info.param)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// A text of 'G's opens like a transport stream's packets (the sync byte 0x47 every 188 bytes), but its packets
// would carry PID 0x747, which opens no stream: it is text, refused by the loader and every processor.
TEST_F(CameraFiles, TextThatOpensLikePacketsIsText) {
  const std::vector<std::shared_ptr<MediaToolkit>> processors{
      processor::GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}}),
      processor::GstFrameSamplingProcessor::create(5),
      processor::GstVideoClipProcessor::create(Json::array({Json::array({0.0, 1.0})}))};
  const struct {
    const char* name;
    media_fixtures::Bytes bytes;
  } cases[] = {{"1,000 'G' characters", media_fixtures::Bytes(1000, 'G')},
               {"800 bytes of 0x47", media_fixtures::Bytes(800, 0x47)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment text = Attachment::from_bytes(media_fixtures::Bytes(c.bytes));
    EXPECT_EQ(text.mime_type, "text/plain");
    // As bytes, the text is also strict base64, whose decoded bytes are no media; as a file, it is text.
    (void)expect_throw<MediaInputInvalidError>([&] { (void)run(orva_multimodal::utils::get_media_binary(c.bytes)); });
    const orva_test::TempDir dir;
    const auto refused = expect_throw<MediaInputInvalidError>([&] {
      (void)run(orva_multimodal::utils::get_media_binary(orva_test::write_bytes(dir, "recording.ts", c.bytes)));
    });
    EXPECT_NE(refused.message().find("recording.ts holds text, not media"), std::string::npos) << refused.message();
    EXPECT_EQ(orva_multimodal::utils::profile_media(c.bytes, true)->modality(), "text");
    for (const auto& p : processors) {
      SCOPED_TRACE(p->class_name());
      (void)expect_throw<MediaInputUnsupportedError>([&] { (void)processed(p, text); });
    }
  }
}

}  // namespace
