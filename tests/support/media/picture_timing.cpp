/*
 * Makes videos whose pictures and stated duration disagree, and measures when the pictures of a
 * video start and end. Recipes for ffmpeg and GStreamer run through made_once, and timing_fixtures
 * gathers their bytes into one table on its first call. Two of the files are then shortened by a
 * tenth. video_span measures a file from its decoded frames, and ffmpeg_sample_span does the same
 * to ffmpeg's own resampling, which gives tests a reference to compare with.
 */
#include "support/media/picture_timing.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/media/ffmpeg_media.hpp"
#include "support/media/orientation.hpp"

namespace orva_test {

namespace {

namespace fs = std::filesystem;
using media_fixtures::Bytes;

// What ffmpeg writes from `arguments`, the H.264 encoding every fixture here uses and `tail`, in a file of
// extension `suffix`.
Bytes h264(std::vector<std::string> arguments, const std::vector<std::string>& tail, std::string_view suffix) {
  // ffmpeg reads options by position: these come after the inputs, so they apply to the output.
  // `tail` follows them and can add to them or override them.
  arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  arguments.insert(arguments.end(), tail.begin(), tail.end());
  return ffmpeg_output(arguments, suffix);
}

// What `make` gives, made once per test program and kept beside it for the program's other processes.
Bytes once(const std::string& label, const std::function<Bytes()>& make) {
  // The prefix keeps these labels apart from those of other callers. Different recipes need
  // different labels.
  return made_once("picture timing: " + label, make);
}

Bytes without_last_tenth(Bytes bytes) {
  // Integer division rounds the cut down: 105 bytes lose 10 and keep 95.
  bytes.resize(bytes.size() - bytes.size() / 10);
  return bytes;
}

}  // namespace

VideoSpan video_span(const media_fixtures::Bytes& video) {
  // Pictures without a duration are left out of the count and the span.
  VideoSpan span;
  // -1 means that no picture has been counted yet.
  double first = -1;
  double last_end = 0;
  const auto decoded = decoded_stream(video, "v:0");
  for (const auto& frame : decoded.frames) {
    if (!frame.end) continue;
    ++span.pictures;
    if (first < 0) first = frame.start;
    // The maximum is taken, not the last value, so a frame that ends earlier than one before it
    // cannot shorten the span.
    last_end = std::max(last_end, *frame.end);
  }
  // Times become relative to the file's first timestamp: a first picture at 12 s in a file that
  // starts at 10 s gives a start of 2. Without counted pictures, start and end are equal and the
  // span lasts 0 s.
  const double origin = decoded.format_start;
  span.start = std::max(first, 0.0) - origin;
  span.end = last_end - origin;
  return span;
}

VideoSpan ffmpeg_sample_span(const media_fixtures::Bytes& video, int fps) {
  // "{in}" stands for the input made from `video`. -an drops the sound, so the sample holds
  // pictures alone.
  return video_span(ffmpeg_output(
      {"-i", "{in}", "-vf", "fps=" + std::to_string(fps), "-c:v", "libx264", "-preset", "ultrafast", "-an"}, "mp4",
      video));
}

std::vector<const TimingFixture*> TimingFixtures::pictures_end_early() const {
  // The pointers lead into this object, so they are valid as long as it lives.
  return {&slow_0_2fps, &slow_0_5fps, &subtitles_on, &webm_6s, &avi_6s, &cut_mkv, &cut_mp4};
}

const TimingFixtures& timing_fixtures() {
  static const TimingFixtures made = [] {
    // The folder must last until the Matroska recipe below has read the subtitle file from it.
    const TempDir dir;
    TimingFixtures out;
    out.slow_0_2fps = {"0.2 fps for 30 s", "slides.mp4", "video/mp4",
                       once("0.2 fps", [] {
                         // One picture per 5 s over 30 s makes 6 pictures.
                         return h264({"-f", "lavfi", "-i", "testsrc=s=160x120:r=1/5:d=30"}, {}, "mp4");
                       })};
    out.slow_0_5fps = {"0.5 fps for 10 s", "slides.mp4", "video/mp4",
                       once("0.5 fps", [] {
                         return h264({"-f", "lavfi", "-i", "testsrc=s=160x120:r=1/2:d=10"}, {}, "mp4");
                       })};
    const fs::path subtitles = dir.write("subtitles.srt",
                                         "1\n00:00:00,000 --> 00:00:02,000\nfirst\n\n"
                                         "2\n00:00:04,000 --> 00:00:05,000\nlast\n\n");
    out.subtitles_on = {
        "3.2 s of pictures, subtitles to 5.0 s", "talk.mkv", "video/x-matroska",
        once("subtitles on", [&] {
          return h264({"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=3.2", "-i", subtitles.string()}, {"-c:s", "srt"},
                      "mkv");
        })};
    // 30 pictures at 5 fps and 6 s of sound, as GStreamer's own muxers write them.
    const std::string pictures = "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=5/1 ! ";
    // Sound comes in whole buffers: 6 x 44100 / 1024 rounds down to 258, which is about 5.99 s
    // beside 30 / 5 = 6 s of pictures.
    const std::string sound = "audiotestsrc num-buffers=" + std::to_string(6 * 44100 / 1024) +
                              " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! ";
    out.webm_6s = {"VP8/Vorbis WebM of 6.0 s", "talk.webm", "video/webm",
                   once("gstreamer webm", [&] {
                     // The muxer is named m, and the sound branch, written after the file sink,
                     // joins it through "m.".
                     return media_fixtures::run_gst_pipeline(pictures +
                                                                 "vp8enc deadline=1 ! webmmux name=m ! filesink "
                                                                 "location={out} " +
                                                                 sound + "audioconvert ! vorbisenc ! m.",
                                                             ".webm");
                   })};
    out.avi_6s = {
        "MJPEG/PCM AVI of 6.0 s", "talk.avi", "video/x-msvideo",
        once("gstreamer avi", [&] {
          return media_fixtures::run_gst_pipeline(
              pictures + "jpegenc ! avimux name=m ! filesink location={out} " + sound + "audioconvert ! m.", ".avi");
        })};
    // These two inputs, 6 s of pictures and 6 s of sound, serve both cut files and the offset one.
    const std::vector<std::string> six_seconds{"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=6",
                                               "-f", "lavfi", "-i", "sine=duration=6"};
    out.cut_mkv = {"Matroska cut short", "cut.mkv", "video/x-matroska",
                   once("cut mkv", [&] { return without_last_tenth(h264(six_seconds, {"-c:a", "aac"}, "mkv")); })};
    out.cut_mp4 = {"faststart MP4 cut short", "cut.mp4", "video/mp4",
                   once("cut mp4", [&] {
                     // faststart puts the index at the front, so the cut removes media. With the
                     // index at the end, the cut would damage it and the file could not be opened.
                     return without_last_tenth(h264(six_seconds, {"-c:a", "aac", "-movflags", "+faststart"}, "mp4"));
                   })};
    // The pictures keep their own times (ffmpeg makes up none for the first 2 s): an edit list starts them.
    out.late_video = {"pictures from 2 s under 6 s of sound", "late.mp4", "video/mp4",
                      once("late video", [] {
                        // -itsoffset acts on the input that follows it, so the pictures move to 2
                        // s and end at 2 + 4 = 6 s, together with the sound.
                        return h264({"-itsoffset", "2", "-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=4", "-f",
                                     "lavfi", "-i", "sine=duration=6", "-fps_mode:v", "passthrough"},
                                    {"-c:a", "aac"}, "mp4");
                      })};
    out.offset_10s = {"6 s whose clock starts at 10 s", "offset.mp4", "video/mp4",
                      once("offset 10 s", [&] {
                        // This offset acts on the output, so pictures and sound move together.
                        return h264(six_seconds, {"-c:a", "aac", "-output_ts_offset", "10"}, "mp4");
                      })};
    out.still_under_4s = {"one picture, then 3 s of sound", "still.mp4", "video/mp4", still_picture_mp4(4)};
    out.still_under_6s = {"one picture, then 5 s of sound", "still.mp4", "video/mp4", still_picture_mp4(6)};
    return out;
  }();
  return made;
}

const media_fixtures::Bytes& still_picture_mp4(int sound_seconds) {
  // The length is part of the label, so the 4 s and 6 s versions are kept apart.
  return made_once("still picture " + std::to_string(sound_seconds), [&] {
    return h264({"-f", "lavfi", "-i", "color=c=red:s=160x120:r=1:d=1", "-f", "lavfi", "-i",
                 "sine=duration=" + std::to_string(sound_seconds)},
                {"-c:a", "aac"}, "mp4");
  });
}

}  // namespace orva_test
