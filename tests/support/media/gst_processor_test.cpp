/*
 * Gives a media test its own TMPDIR for its lifetime, and supplies the attachments and clips it
 * feeds to the processors. SetUp and TearDown bracket the test body: the variable is saved and
 * redirected first, then the files left behind are counted before it is put back. Clips are
 * encoded on first use and held in function-local statics, so later callers share one buffer by
 * const reference.
 */
#include "support/media/gst_processor_test.hpp"

#include <cstdlib>
#include <filesystem>

#include "support/media/gst_test_elements.hpp"

namespace orva_test {

void GstProcessorTest::SetUp() {
  register_gst_test_elements();
  // Copied into a string before setenv, which may invalidate the pointer; an unset variable leaves
  // the optional empty.
  if (const char* saved = std::getenv("TMPDIR")) saved_tmpdir_ = saved;
  folder_ = std::make_unique<TempDir>();
  ::setenv("TMPDIR", folder_->path().c_str(), 1);
}

void GstProcessorTest::TearDown() {
  // Must come before the count, since unfinished work could still own temporary files.
  AsyncTest::TearDown();
  EXPECT_EQ(leftovers(), 0U);
  // An empty optional means TMPDIR was not set before, so it is removed rather than left blank.
  saved_tmpdir_ ? (void)::setenv("TMPDIR", saved_tmpdir_->c_str(), 1) : (void)::unsetenv("TMPDIR");
  folder_.reset();
}

std::size_t GstProcessorTest::leftovers() {
  return count_temp_entries("gst_in_") + count_temp_entries("gst_out_") + count_temp_entries("orva_gst_");
}

orva_inference::Attachment video_attachment(const media_fixtures::Bytes& bytes, std::optional<std::string> filename,
                                            std::string mime) {
  orva_inference::Attachment a;
  a.data = orva_inference::SharedBytes(media_fixtures::Bytes(bytes));
  a.mime_type = std::move(mime);
  a.filename = filename;
  const std::filesystem::path name(filename.value_or(""));
  // extension() keeps its dot, so "clip.mp4" gives ".mp4" and then "mp4"; a name without an
  // extension leaves the field at its default.
  if (name.has_extension()) a.extension = name.extension().string().substr(1);
  return a;
}

const media_fixtures::Bytes& h264_aac_clip() {
  static const auto bytes = media_fixtures::make_video(2.0, 160, 120, 10);
  return bytes;
}

const media_fixtures::Bytes& silent_clip() {
  static const auto bytes = media_fixtures::make_video(1.0, 160, 120, 10, "mp4", false);
  return bytes;
}

const media_fixtures::Bytes& vp8_vorbis_clip() {
  static const auto bytes = media_fixtures::make_video(1.0, 160, 120, 10, "webm");
  return bytes;
}

const media_fixtures::Bytes& pcm_matroska_clip() {
  // Both tracks last about a second: 10 frames at 10 fps, and 44 x 1000 samples at 44100 Hz.
  static const auto bytes = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120,framerate=10/1 ! x264enc "
      "speed-preset=ultrafast ! matroskamux name=mux ! filesink location={out} audiotestsrc num-buffers=44 "
      "samplesperbuffer=1000 ! audio/x-raw,rate=44100,channels=1,format=S16LE ! mux.",
      ".mkv");
  return bytes;
}

const media_fixtures::Bytes& two_of_each_clip() {
  // With audiotestsrc's default of 1024 samples per buffer, 79 buffers at 32 kHz last 2.53 s and
  // 118 at 48 kHz last 2.52 s, matching 25 frames at 10 fps.
  static const auto bytes = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=25 ! video/x-raw,width=160,height=120,framerate=10/1 ! x264enc ! h264parse ! "
      "matroskamux name=m ! filesink location={out} "
      "videotestsrc num-buffers=25 ! video/x-raw,width=80,height=60,framerate=10/1 ! x264enc ! h264parse ! m. "
      "audiotestsrc num-buffers=79 ! audio/x-raw,rate=32000,channels=1 ! voaacenc ! m. "
      "audiotestsrc num-buffers=118 freq=880 ! audio/x-raw,rate=48000,channels=2 ! voaacenc ! m.",
      ".mkv");
  return bytes;
}

orva_core::Kwargs with_process_config(std::shared_ptr<const orva_core::Object> record) {
  orva_core::Kwargs options;
  options.set_object("process_config", std::move(record));
  return options;
}

}  // namespace orva_test
