// Files as users' tools write them, made by ffmpeg, through sampling, clipping and extraction, each output
// compared with what ffmpeg reads from the input: a fragmented MP4 cut off by an interrupted download (the
// cut in its pictures' data, or in its sound's), DNxHR LB in MOV, DivX with B-frames in AVI, and an MP4 of sound
// alone.
#include "support/media/user_media.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "support/expect_throw.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/gst_processor_test.hpp"

namespace {

using orva_core::Json;
using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::exceptions;
using orva_test::expect_throw;
using orva_test::ffmpeg_reads;
using orva_test::video_attachment;

std::shared_ptr<MediaToolkit> sampler(int fps) {
  return processor::GstFrameSamplingProcessor::create(fps);
}

std::shared_ptr<MediaToolkit> clipper(double start, double end) {
  return processor::GstVideoClipProcessor::create(Json::array({Json::array({start, end})}));
}

class UserMedia : public orva_test::GstProcessorTest {
 protected:
  Attachment processed(const std::shared_ptr<MediaToolkit>& processor, const media_fixtures::Bytes& bytes,
                       const char* name, const char* mime = "video/mp4") {
    return run(processor->process(video_attachment(bytes, name, mime))).as_attachment();
  }
};

struct FragmentedCase {
  const char* label;
  const media_fixtures::Bytes& (*bytes)();
};
// The whole file beside them: read as it is.
const std::vector<FragmentedCase> kFragmentedFiles = {{"cut in the pictures' data", orva_test::cut_in_pictures},
                                                      {"cut in the sound's data", orva_test::cut_in_sound},
                                                      {"whole", orva_test::whole_fragmented}};

// A demuxer reading the cut fragment in time order stops at the first sample whose bytes are missing: the
// sound's first sample (stored after every picture) ended the video after one picture, and a cut in the
// sound ended the pictures there too.
TEST_F(UserMedia, CutFragmentedVideoIsSampledAndClippedAsFarAsItHoldsPictures) {
  for (const auto& c : kFragmentedFiles) {
    SCOPED_TRACE(c.label);
    const auto source = ffmpeg_reads(c.bytes());
    // At the source's own rate, every picture it holds.
    const auto sampled = ffmpeg_reads(processed(sampler(30), c.bytes(), "cut.mp4").data.span());
    EXPECT_NEAR(sampled.pictures(), source.pictures(), 1);
    EXPECT_NEAR(sampled.picture_end, source.picture_end, 1.0 / 30 + 0.001);
    EXPECT_NEAR(sampled.sound_end, source.sound_end, 0.05);
    for (const auto& [start, end] : std::vector<std::pair<double, double>>{{0, 6}, {2, 4}}) {
      const auto clip = ffmpeg_reads(processed(clipper(start, end), c.bytes(), "cut.mp4").data.span());
      EXPECT_NEAR(clip.pictures(), source.pictures_in(start, end), 1) << start << "-" << end;
    }
  }
}

TEST_F(UserMedia, CutFragmentedVideoGivesTheSoundItHolds) {
  const auto extractor = processor::GstAudioExtractionProcessor::create();
  // Cut in the sound: its first five seconds, as ffmpeg decodes them.
  const auto source = ffmpeg_reads(orva_test::cut_in_sound());
  const auto sound = ffmpeg_reads(processed(extractor, orva_test::cut_in_sound(), "cut.mp4").data.span());
  EXPECT_NEAR(sound.sound_end, source.sound_end, 0.05);
  // Cut in the pictures: no sound is left in the file, and the message says so rather than blame the encoder.
  const auto e = expect_throw<MediaTrackMissingError>(
      [&] { (void)processed(extractor, orva_test::cut_in_pictures(), "cut.mp4"); });
  EXPECT_EQ(e.debug_info["modality"], "audio");
  EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
}

// qtdemux names DNxHR's sample entry by its raw fourcc, for which decodebin finds no decoder: renamed, the
// stream reaches libav's DNxHD decoder, and sampling and clipping keep every picture ffmpeg reads.
TEST_F(UserMedia, DnxhrInQuickTimeIsDecoded) {
  const auto source = ffmpeg_reads(orva_test::dnxhr_lb_mov());
  ASSERT_EQ(source.pictures(), 25);
  const auto sampled =
      ffmpeg_reads(processed(sampler(25), orva_test::dnxhr_lb_mov(), "edit.mov", "video/quicktime").data.span());
  EXPECT_EQ(sampled.pictures(), source.pictures());
  EXPECT_NEAR(sampled.sound_end, source.sound_end, 0.05);
  const auto clip =
      ffmpeg_reads(processed(clipper(0, 1), orva_test::dnxhr_lb_mov(), "edit.mov", "video/quicktime").data.span());
  EXPECT_EQ(clip.pictures(), source.pictures());
}

// AVI times its pictures in decoding order; a DivX key picture is shown after the B-pictures decoded after
// it. Every picture keeps a time of its own, one frame after the one before: sampling at the source's rate
// gives every picture, and clipping as many as ffmpeg, in a whole window and in one that starts at such a
// key picture (the picture of 0.4 s, where the seek starts, is decoded before those of 0.333 s and 0.367 s).
TEST_F(UserMedia, DivxWithBFramesInAviShowsEachPictureOnce) {
  const auto& avi = orva_test::divx_b_frames_avi();
  ASSERT_EQ(orva_test::measure(avi, "avi").pictures, 120);  // as ffmpeg decodes them
  const auto expect_one_frame_apart = [](const std::vector<double>& times) {
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_NEAR(times[i] - times[i - 1], 1.0 / 30, 0.005)
          << "pictures " << i - 1 << " and " << i << " at " << times[i - 1] << " s and " << times[i] << " s";
    }
  };
  {
    SCOPED_TRACE("sampling at 30 fps");
    const auto sampled = ffmpeg_reads(processed(sampler(30), avi, "divx.avi", "video/x-msvideo").data.span());
    // The pictures ffmpeg decodes (its fps filter repeats the first one, which it shows from 0.033 s).
    EXPECT_EQ(sampled.pictures(), 120);
    expect_one_frame_apart(sampled.picture_times);
  }
  for (const auto& [start, end] : std::vector<std::pair<double, double>>{{1, 3}, {0.4, 2.4}}) {
    SCOPED_TRACE("clip " + std::to_string(start) + "-" + std::to_string(end));
    const auto clip = ffmpeg_reads(processed(clipper(start, end), avi, "divx.avi", "video/x-msvideo").data.span());
    EXPECT_EQ(clip.pictures(),
              orva_test::ffmpeg_result(avi, "avi", {"-ss", std::to_string(start), "-to", std::to_string(end)}, "mp4")
                  .pictures);
    EXPECT_EQ(clip.pictures(), 60);
    expect_one_frame_apart(clip.picture_times);
  }
}

// Sound alone: every processor that writes video names the missing track, in the same words.
TEST_F(UserMedia, SoundOnlyMp4NamesTheMissingVideoTrack) {
  for (const auto& c : std::vector<std::pair<const char*, std::shared_ptr<MediaToolkit>>>{
           {"sampling", sampler(1)}, {"clipping", clipper(0, 1)}}) {
    SCOPED_TRACE(c.first);
    const auto e = expect_throw<MediaTrackMissingError>(
        [&] { (void)processed(c.second, orva_test::sound_only_mp4(), "talk.mp4"); });
    EXPECT_EQ(e.message(),
              "This media has no readable video track. Provide media with a readable video track or choose an "
              "operation that does not require one.");
    EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
  }
}

// A picture codec no GStreamer decoder takes (Dirac) is named, where the track seemed missing: sampling and
// clipping say which codec it is (ffprobe reads "dirac").
TEST_F(UserMedia, UndecodablePictureCodecIsNamed) {
  ASSERT_EQ(orva_test::measure(orva_test::dirac_mkv(), "mkv").video_codec, "dirac");
  for (const auto& c : std::vector<std::pair<const char*, std::shared_ptr<MediaToolkit>>>{
           {"sampling", sampler(1)}, {"clipping", clipper(0, 1)}}) {
    SCOPED_TRACE(c.first);
    const auto e = expect_throw<MediaTrackMissingError>(
        [&] { (void)processed(c.second, orva_test::dirac_mkv(), "dirac.mkv", "video/x-matroska"); });
    EXPECT_EQ(e.message(),
              "This media's video track is Dirac, which no installed GStreamer decoder reads. Provide the video "
              "encoded in a format GStreamer decodes (H.264, VP9, AV1) or install a decoder for Dirac, then try "
              "again.");
    EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
  }
}

// A screen recording whose first sound track (the microphone) is not marked default and whose second (the
// desktop) is: extraction, sampling and clipping keep the desktop, as ffmpeg and players do. With neither
// marked, the first.
TEST_F(UserMedia, TheSoundTrackMarkedDefaultIsKept) {
  const auto extractor = processor::GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}});
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "second marked default" : "none marked");
    const auto& source = orva_test::two_sound_tracks_mkv(marked);
    const int rate = marked ? 48000 : 16000;
    const int channels = marked ? 2 : 1;
    if (marked) {
      const auto theirs = orva_test::ffmpeg_result(source, "mkv", {"-vn"}, "wav");
      ASSERT_EQ(theirs.sample_rate, rate);
      ASSERT_EQ(theirs.channels, channels);
    }
    const struct {
      const char* name;
      std::shared_ptr<MediaToolkit> processor;
      const char* suffix;
    } paths[] = {{"extraction", extractor, "wav"}, {"sampling", sampler(2), "mp4"}, {"clipping", clipper(0, 2), "mp4"}};
    for (const auto& path : paths) {
      SCOPED_TRACE(path.name);
      const auto ours =
          orva_test::measure(processed(path.processor, source, "screen.mkv", "video/x-matroska").data.span(),
                             path.suffix);
      EXPECT_EQ(ours.sample_rate, rate);
      EXPECT_EQ(ours.channels, channels);
    }
  }
}

}  // namespace
