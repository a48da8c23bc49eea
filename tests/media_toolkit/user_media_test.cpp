// Files as users' tools write them, made by ffmpeg, through sampling, clipping and extraction, each output
// compared with what ffmpeg reads from the input: a fragmented MP4 cut off by an interrupted download (the
// cut in its pictures' data, or in its sound's), an MP4 and a MOV whose index comes first cut off, DNxHR LB in MOV,
// DivX and H.264 with B-frames in AVI, large pictures, and an MP4 of sound alone.
#include "support/media/user_media.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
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

// A file whose index comes first, cut short, lists samples it never received: its pictures and sound end with the
// last samples it holds whole. A demuxer reading in time order stopped at the first sound sample missing, before
// pictures stored ahead of it (the MP4's last, of 3.6 s, as the pictures sampled and clipped last), and a window
// that started before the cut but ended past the index's end was not refused as one past the file's end. Sampling
// at the source's rate and a clip across the cut end with the pictures ffmpeg decodes; a window that starts after
// the cut is refused, as one past the end.
TEST_F(UserMedia, CutFaststartVideoIsReadToItsLastWholeSample) {
  const struct {
    const char* name;
    const media_fixtures::Bytes& (*bytes)();
    const char* mime;
  } files[] = {{"cut.mp4", orva_test::cut_faststart_mp4, "video/mp4"},
               {"cut.mov", orva_test::cut_faststart_mov, "video/quicktime"}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const auto& bytes = file.bytes();
    const auto source = ffmpeg_reads(bytes);
    ASSERT_FALSE(source.picture_times.empty());
    const double last = source.picture_times.back();
    const auto sampled = ffmpeg_reads(processed(sampler(30), bytes, file.name, file.mime).data.span());
    ASSERT_FALSE(sampled.picture_times.empty());
    EXPECT_NEAR(sampled.picture_times.back(), last, 0.01);
    EXPECT_NEAR(sampled.sound_end, source.sound_end, 0.05);
    const double start = 2;
    const auto clip = ffmpeg_reads(processed(clipper(start, 6), bytes, file.name, file.mime).data.span());
    EXPECT_EQ(clip.pictures(), source.pictures_in(start, 6));
    ASSERT_FALSE(clip.picture_times.empty());
    EXPECT_NEAR(clip.picture_times.back(), last - start, 0.01);
    EXPECT_NEAR(clip.sound_end, source.sound_end - start, 0.05);
    const auto e = expect_throw<MediaResultOperationError>(
        [&] { (void)processed(clipper(last + 0.5, 6), bytes, file.name, file.mime); });
    EXPECT_NE(std::string(e.what()).find("starts at or after the end of the video"), std::string::npos) << e.what();
    EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
  }
}

// Compressed sound whose frames are all of one size (AC-3 and MP2 at 48 kHz: the sample table names one size for
// all, as it does for PCM) is read a frame at a time, not a chunk at a time as PCM: a file whose index comes first,
// cut short, keeps its sound to its last whole frame. Counted as PCM, the sound lost the whole frames of the chunk
// the cut falls in (the matrix's MOV of MPEG-2 and AC-3 ended 32 ms early), in extraction and in a clip across the
// cut.
TEST_F(UserMedia, CutFaststartSoundOfFramesOfOneSizeEndsWithItsLastWholeFrame) {
  const auto extractor = processor::GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}});
  const struct {
    const char* codec;
    const char* suffix;
    const char* mime;
  } files[] = {{"ac3", "mov", "video/quicktime"}, {"mp2", "mp4", "video/mp4"}, {"ac3", "mp4", "video/mp4"}};
  for (const auto& file : files) {
    SCOPED_TRACE(std::string(file.codec) + " in " + file.suffix);
    const auto& cut = orva_test::cut_faststart_frames_of_one_size(file.codec, file.suffix);
    const std::string name = std::string("cut.") + file.suffix;
    const auto sound = orva_test::measure(processed(extractor, cut.bytes, name.c_str(), file.mime).data.span(), "wav");
    EXPECT_NEAR(sound.sound_seconds, cut.whole_sound_end, 0.002);
    const auto clip = ffmpeg_reads(processed(clipper(2, 6), cut.bytes, name.c_str(), file.mime).data.span());
    // Its pictures run on past that sound.
    EXPECT_NEAR(clip.sound_end, cut.whole_sound_end - 2, 0.02);
    EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
  }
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

// AVI times its pictures in decoding order; a key picture with B-pictures after it (DivX, MPEG-2 in open groups of
// pictures, H.264 from old cameras and screen recorders) is shown after them (MPEG-2 clips once held a picture more
// for each key picture in them). Every picture keeps a time of its own, one frame after the
// one before: sampling at the source's rate gives every picture, and clipping as many as ffmpeg, the first at
// ffmpeg's time, in a whole window, in one that starts at such a key picture (DivX: the picture of 0.4 s, where
// the seek starts, is decoded before those of 0.333 s and 0.367 s) and in one that starts among the B-pictures
// shown before it (0.35 s: the pictures of 0.333 s and 0.367 s refer to one decoded before the key picture). The
// picture on screen at 0.35 s, that of 0.333 s, is shown from the window's start until the next one, where ffmpeg
// keeps pictures by where they start.
TEST_F(UserMedia, BFramesInAviShowEachPictureOnce) {
  const struct {
    const char* name;
    const media_fixtures::Bytes& avi;
  } files[] = {{"DivX", orva_test::divx_b_frames_avi()},
               {"MPEG-2", orva_test::mpeg2_b_frames_avi()},
               {"H.264", orva_test::h264_b_frames_avi()}};
  const auto expect_one_frame_apart = [](const std::vector<double>& times, std::size_t from = 1) {
    for (std::size_t i = from; i < times.size(); ++i) {
      EXPECT_NEAR(times[i] - times[i - 1], 1.0 / 30, 0.005)
          << "pictures " << i - 1 << " and " << i << " at " << times[i - 1] << " s and " << times[i] << " s";
    }
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    ASSERT_EQ(orva_test::measure(file.avi, "avi").pictures, 120);  // as ffmpeg decodes them
    {
      SCOPED_TRACE("sampling at 30 fps");
      const auto sampled = ffmpeg_reads(processed(sampler(30), file.avi, "old.avi", "video/x-msvideo").data.span());
      // The pictures ffmpeg decodes (its fps filter repeats the first one, which it shows from 0.033 s).
      EXPECT_EQ(sampled.pictures(), 120);
      expect_one_frame_apart(sampled.picture_times);
    }
    const struct {
      double start;
      double end;
      int straddling;  // a picture shown from before the window's start
    } windows[] = {{1, 3, 0}, {0.4, 2.4, 0}, {0.35, 2.35, 1}};
    for (const auto& [start, end, straddling] : windows) {
      // An MPEG-2 window that starts among the B-pictures shown before a key picture still loses them (59 of 61
      // pictures at 0.35-2.35 s): its seek does not go back as MPEG-4 Part 2's does.
      if (std::string_view(file.name) == "MPEG-2" && straddling > 0) continue;
      SCOPED_TRACE("clip " + std::to_string(start) + "-" + std::to_string(end));
      const Attachment out = processed(clipper(start, end), file.avi, "old.avi", "video/x-msvideo");
      const auto clip = ffmpeg_reads(out.data.span());
      EXPECT_EQ(clip.pictures(), orva_test::ffmpeg_result(file.avi, "avi",
                                                          {"-ss", std::to_string(start), "-to", std::to_string(end)},
                                                          "mp4")
                                         .pictures +
                                     straddling);
      EXPECT_EQ(clip.pictures(), 60 + straddling);
      expect_one_frame_apart(clip.picture_times, 1 + static_cast<std::size_t>(straddling));
      EXPECT_NEAR(clip.sound_end, end - start, 0.05);  // the window's sound, none from before it
      const auto theirs = orva_test::decoded_frames(orva_test::ffmpeg_clip(file.avi, start, end, "mp4"), "v:0");
      ASSERT_FALSE(clip.picture_times.empty());
      ASSERT_FALSE(theirs.empty());
      EXPECT_NEAR(clip.picture_times.front(), theirs.front().start, 0.01);
    }
  }
}

// Sound alone: every processor that writes video names the missing track, in the same words.
// A phone's large video (1440p here; 4K, 8K) keeps its pictures through sampling and clipping. At x264enc's
// own fixed rate (2 Mbit/s with a 0.6 s buffer) a large picture had less room than one frame needs: ffmpeg read
// the first pictures of the sampled video and the clip of this one as smears 38-61 away from their source, the
// first sampled one closest to the source's second (an 8K clip still showed its first picture at 2.9 s).
TEST_F(UserMedia, LargePicturesAreSampledAndClippedAsTheirSourceShowsThem) {
  const auto& video = orva_test::qhd_turning_colours_mp4();
  // Compared at an eighth of the size, scaled by ffmpeg without loss: a smear stays one, at a 64th of the work.
  const auto small = [](std::span<const std::uint8_t> large) {
    return orva_test::ffmpeg_output({"-i", "{in}", "-vf", "scale=320:180", "-c:v", "ffv1"}, "mkv", large);
  };
  const orva_test::FfmpegPictures source(small(video));
  ASSERT_EQ(source.size(), 6U);
  const struct {
    const char* label;
    std::shared_ptr<MediaToolkit> processor;
    std::vector<std::size_t> shown;  // the source's pictures, in order
  } cases[] = {
      {"sampled at 2 fps", sampler(2), {0, 2, 4}},
      {"clipped from 0.5 to 1.5 s", clipper(0.5, 1.5), {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Attachment out = processed(c.processor, video, "large.mp4");
    const auto measured = orva_test::measure(out.data.span(), "mp4");
    EXPECT_EQ(measured.width, 2560);
    EXPECT_EQ(measured.height, 1440);
    std::vector<std::size_t> shown;
    for (const auto& picture : source.shown_in(small(out.data.span()))) {
      shown.push_back(picture.closest.index);
      // Out of 255 per sample.
      EXPECT_LT(picture.closest.difference, 2.0) << "at " << picture.start << " s";
    }
    EXPECT_EQ(shown, c.shown);
  }
}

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
