#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <vips/vips8>

#include "orva_core/cancellation.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/utils/_video_frame_reader.hpp"
#include "orva_multimodal/utils/video_utils.hpp"
#include "support/expect_throw.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/orientation.hpp"
#include "support/media/user_media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using orva_multimodal::utils::extract_video_frame_at_timestamp;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 60;
constexpr int kFps = 25;

// Frame i is a flat colour: red 200, green 4 * i, blue 0, so the frame index can be read back.
void write_video(const fs::path& path) {
  gst_init(nullptr, nullptr);
  const std::string description =
      "appsrc name=src format=time caps=video/x-raw,format=RGB,width=" + std::to_string(kWidth) +
      ",height=" + std::to_string(kHeight) + ",framerate=" + std::to_string(kFps) +
      "/1 ! videoconvert ! jpegenc quality=100 ! avimux ! "
      "filesink location=\"" +
      path.string() + "\"";
  auto pipeline = orva_core::GstPipelineGuard::launch(description);
  const auto src = pipeline.by_name("src");
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  for (int i = 0; i < kFrames; ++i) {
    const gsize size = static_cast<gsize>(kWidth) * kHeight * 3;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (gsize p = 0; p < size; p += 3) {
      map.data[p] = 200;
      map.data[p + 1] = static_cast<guint8>(4 * i);
      map.data[p + 2] = 0;
    }
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(static_cast<guint64>(i), GST_SECOND, kFps);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, kFps);
    gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer);  // takes the buffer
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
  const auto bus = pipeline.bus();
  const orva_core::GstMessagePtr msg(gst_bus_timed_pop_filtered(
      bus.get(), 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  if (!msg || GST_MESSAGE_TYPE(msg.get()) != GST_MESSAGE_EOS) throw std::runtime_error("the fixture pipeline failed");
}

struct Pixel {
  double r, g, b;
  std::string loader;
};

Pixel centre_pixel(const Bytes& bytes) {
  auto img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  const auto v = img.getpoint(img.width() / 2, img.height() / 2);
  return {v.at(0), v.at(1), v.at(2), img.get_string("vips-loader")};
}

std::string message_of(const std::exception& e) {
  return e.what();
}

// The text of the innermost exception nested in `e`.
std::string nested_message(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return nested_message(inner);
  }
  return e.what();
}

// At each time the frame extracted from `path` (which holds `video`) is the picture ffmpeg shows then, the time
// counted from the file's start as ffmpeg's -ss counts it (a start before 0, a sound's priming, not counted; a
// transport stream's, whose clock wraps, counted). A transport stream whose clock jumps (`jumps`) is judged on
// the one timeline ffmpeg plays it on, as ffmpeg copies it into a new one.
void expect_pictures_on_screen(const fs::path& path, const media_fixtures::Bytes& video,
                               const std::vector<double>& times, bool jumps = false) {
  const media_fixtures::Bytes& timeline = jumps ? orva_test::ffmpeg_timeline(video) : video;
  const orva_test::FfmpegPictures pictures(timeline);
  const double start = orva_test::decoded_stream(timeline, "v:0").format_start;
  const bool transport_stream = !video.empty() && video.front() == 0x47;
  const double origin = transport_stream ? start : std::max(0.0, start);
  std::vector<Bytes> frames;
  for (const double t : times) frames.push_back(extract_video_frame_at_timestamp(path.string(), t));
  const auto ours = pictures.closest_each(frames);
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(times[i]);
    EXPECT_EQ(ours[i].index, pictures.shown_at(origin + times[i]));
    EXPECT_LT(ours[i].difference, 3.0);
  }
}

class FrameExtraction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orva_test::TempDir();
    video_ = dir_->path() / "clip.avi";
    write_video(video_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override { orva_multimodal::utils::detail::set_frame_reader_module(std::nullopt); }

  static inline orva_test::TempDir* dir_ = nullptr;
  static inline fs::path video_;
};

TEST_F(FrameExtraction, ReadsTheFrameAtTheTimestampWithTheVideosColours) {
  struct Case {
    double timestamp;
    int frame;
  };
  for (const Case c : {Case{0.0, 0}, Case{1.999, 49}, Case{0.5, 12}}) {
    SCOPED_TRACE(c.timestamp);
    const Pixel px = centre_pixel(extract_video_frame_at_timestamp(video_.string(), c.timestamp));
    EXPECT_EQ(px.loader, "pngload_buffer");
    EXPECT_NEAR(px.r, 200, 8);  // red stays red: the BGR frame is reordered
    EXPECT_NEAR(px.b, 0, 8);
    EXPECT_NEAR(px.g, 4 * c.frame, 1.6);
  }
}

// A video whose header asks for its pictures to be turned or mirrored (a phone held upright, a mirrored
// camera) gives frames laid as ffmpeg shows them, for each of the eight ways.
TEST_F(FrameExtraction, FramesShowWhatTheVideoShows) {
  int i = 0;
  for (const auto& oriented : orva_test::oriented_videos()) {
    SCOPED_TRACE(oriented.name);
    const auto path =
        dir_->write("phone_" + std::to_string(i++) + ".mp4",
                    std::string_view(reinterpret_cast<const char*>(oriented.video.data()), oriented.video.size()));
    EXPECT_EQ(orva_test::picture_of(extract_video_frame_at_timestamp(path.string(), 0.5)), oriented.shown);
  }
  // Headers that hold the matrix further on, or in two parts, and quarter turns with a shear (which ffmpeg
  // shows as the turn, mirrored when the determinant is negative), as ffmpeg reads them.
  const auto& eight = orva_test::oriented_videos();
  const struct {
    const char* name;
    media_fixtures::Bytes video;
    orva_test::Layout shown;
  } headers[] = {
      {"a track header of version 1 (64-bit times)", orva_test::oriented_video({0, -1, -1, 0}, true), eight[7].shown},
      {"a quarter turn in the track header, then a mirror in the movie's",
       orva_test::oriented_video({0, 1, -1, 0}, false, {-1, 0, 0, 1}), eight[6].shown},
      {"a quarter turn with a shear", orva_test::oriented_video({0, 1, -1, 1}), eight[1].shown},
      {"a mirrored quarter turn with a shear", orva_test::oriented_video({0, 1, 1, 1}), eight[6].shown},
  };
  std::vector<std::span<const std::uint8_t>> videos;
  std::vector<orva_test::Layout> expected;
  for (const auto& header : headers) {
    videos.emplace_back(header.video);
    expected.push_back(header.shown);
  }
  ASSERT_EQ(orva_test::shown_pictures(videos), expected);  // ffmpeg reads the fixtures so
  for (const auto& header : headers) {
    SCOPED_TRACE(header.name);
    const auto path =
        dir_->write("phone_" + std::to_string(i++) + ".mp4",
                    std::string_view(reinterpret_cast<const char*>(header.video.data()), header.video.size()));
    EXPECT_EQ(orva_test::picture_of(extract_video_frame_at_timestamp(path.string(), 0.5)), header.shown);
  }
}

// Pictures seconds apart under sound: slides at one a second and one every five seconds that stop before the
// narration, and a podcast's cover (one picture of 0.04 s). Each time gives the picture ffmpeg decodes as on
// screen then (the last one that starts by then), also past the pictures' end, where a player holds the last.
TEST_F(FrameExtraction, PicturesUnderLongerSoundAreTheOnesOnScreen) {
  struct Case {
    const char* name;
    const media_fixtures::Bytes& video;
    std::vector<double> times;
  };
  const Case cases[] = {
      {"6 s at 1 fps under 29 s of sound", orva_test::slides_mp4("1", 6, 29), {0.0, 2.5, 5.0, 20.0}},
      {"6 slides at 0.2 fps under 60 s of narration",
       orva_test::slides_mp4("0.2", 30, 60),
       {0.0, 7.0, 24.9, 25.0, 50.0}},
      {"a podcast's cover under 20 s of sound", orva_test::cover_picture_mp4(20), {0.0, 6.0, 19.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_pictures_on_screen(dir_->write("talk.mp4", media_fixtures::to_string(c.video)), c.video, c.times);
  }
}

// 4 s of 160x120 testsrc2 at 30 pictures a second under AAC sound, as a recorder that drops pictures under load
// writes it (`-fps_mode vfr`, a key picture every 30 pictures, as phones write): every fifth picture missing and a
// freeze of a second from 1.33 s.
const media_fixtures::Bytes& dropped_pictures_mp4() {
  return orva_test::made_once("dropped pictures mp4, key picture every 30", [] {
    return orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=4", "-f", "lavfi", "-i",
                                     "sine=f=440:r=48000:d=4", "-vf",
                                     "select='not(eq(mod(n,5),2))*not(between(n,40,70))'", "-fps_mode", "vfr",
                                     "-c:v", "libx264", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                    "mp4");
  });
}

// A video written under `file` and the times at which it is asked for a frame.
struct ScreenCase {
  const char* name;
  const char* file;
  const media_fixtures::Bytes& video;
  std::vector<double> times;
  bool jumps = false;  // a transport stream whose clock jumps
};

void expect_cases_on_screen(const orva_test::TempDir& dir, std::span<const ScreenCase> cases) {
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_pictures_on_screen(dir.write(c.file, media_fixtures::to_string(c.video)), c.video, c.times, c.jumps);
  }
}

// A slide show's transport stream in MPEG-2 (a picture decoded a picture ahead of its time), pictures at 0, 1 and 2 s
// and then from 14 s on, under its sound or without; `container` "ts" or "m2ts".
const media_fixtures::Bytes& mpeg2_held_slide(const std::string& container, bool sound) {
  return orva_test::made_once("mpeg2 held slide " + container + (sound ? " mp2" : ""), [&] {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=1:d=20"};
    if (sound) arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=20", "-c:a", "mp2"});
    arguments.insert(arguments.end(), {"-vf", "select='lt(n,3)+gte(n,14)'", "-fps_mode", "vfr", "-c:v", "mpeg2video",
                                       "-g", "10", "-q:v", "4", "-pix_fmt", "yuv420p"});
    return orva_test::ffmpeg_output(arguments, container);
  });
}

// A screen recorder writes a picture only when the screen changes: each time gives the picture ffmpeg shows then,
// just before, at and just after a picture's start (Matroska starts them 21 ms later, behind the sound's priming),
// between changes seconds apart, after the last picture and past the end; so does a recording whose pictures come
// close together but not on its rate's grid (dropped pictures). Constant-rate videos, whose pictures a
// seek by picture number reaches, give theirs too: one from the start, and a phone's cut whose edit list starts
// its pictures 1.5 s into their media. So do AVI files, held pictures and B-pictures alike.
TEST_F(FrameExtraction, ChangeOnlyRecordingsGiveThePictureOnScreen) {
  const ScreenCase cases[] = {
      {"a change-only recording in MP4",
       "screen.mp4",
       orva_test::change_only_recording("mp4"),
       {0.0, 2.1, 2.15, 2.2, 9.0, 10.15, 12.99, 13.0, 16.5, 19.89, 19.9, 21.0, 30.0}},
      {"a change-only recording in Matroska",
       "screen.mkv",
       orva_test::change_only_recording("mkv"),
       {0.0, 2.15, 2.17, 2.171, 2.2, 10.17, 10.171, 13.02, 13.021, 16.5, 19.921, 21.0, 30.0}},
      {"dropped pictures at 30 a second",
       "drops.mp4",
       dropped_pictures_mp4(),
       {0.0, 0.07, 0.1, 1.0, 1.3, 1.31, 2.0, 2.4, 3.5}},
      {"testsrc2 at 10 pictures a second", "tone.mp4", orva_test::ffmpeg_tone_video("mp3.mp4"), {0.0, 0.95, 1.0, 2.34}},
      {"a phone's cut at 30 pictures a second", "cut.mp4", orva_test::edit_list_mp4(), {0.0, 0.5, 1.01, 3.4}},
      // A slide held 12 s is no join of two recordings: its pictures' clock steps on past 10 s, to the time of the
      // picture decoded before the step.
      {"an MPEG-2 slide held 12 s in a transport stream",
       "slides.ts",
       mpeg2_held_slide("ts", true),
       {1.5, 2.5, 13.9, 14.5, 16.0, 19.5}},
      {"the same without sound, in 192-byte packets",
       "slides.m2ts",
       mpeg2_held_slide("m2ts", false),
       {1.5, 2.5, 13.9, 14.5, 16.0, 19.5}},
      {"an H.264 slide held 12 s in a transport stream",
       "slides_h264.ts",
       orva_test::held_slide_transport_stream("12 s aac"),
       {1.5, 2.5, 13.9, 14.5, 17.0}},
      // AVI times its pictures by their place in decoding order, an empty chunk holding the picture before: the
      // decoder's own time lay as many pictures late as it holds back (the picture of 5 s came from 0 s, of 0.3 s
      // from 0.2 s).
      {"pictures held in a variable-rate AVI",
       "held.avi",
       orva_test::muted_screen_video("h264.avi", 3),
       {0.0, 0.5, 1.0, 5.0, 8.99, 9.0, 9.5, 12.0}},
      {"H.264 with B-pictures in AVI", "old.avi", orva_test::h264_b_frames_avi(), {0.0, 0.3, 1.0, 1.34, 3.9}},
      {"MPEG-2 with B-pictures in AVI", "dvd.avi", orva_test::mpeg2_b_frames_avi(), {0.0, 0.3, 0.35, 0.4, 1.0, 3.9}},
      {"an H.264 slide held 30 s under its sound in a transport stream",
       "slides_30s.ts",
       orva_test::held_slide_transport_stream("30 s aac"),
       {1.5, 2.5, 20.0, 31.9, 32.5, 36.0}},
  };
  expect_cases_on_screen(*dir_, cases);
}

// Two camcorder recordings (192-byte packets: a 4-byte arrival time before each) joined with `cat`: 10 s each of
// 160x120 testsrc2 at 25 fps, H.264 with a key picture a second, the second negated and its clock 1000 s earlier.
const media_fixtures::Bytes& joined_m2ts() {
  return orva_test::made_once("joined m2ts", [] {
    const auto recording = [](bool negated, const char* offset) {
      std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=10"};
      if (negated) arguments.insert(arguments.end(), {"-vf", "negate"});
      arguments.insert(arguments.end(),
                       {"-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-output_ts_offset", offset});
      return orva_test::ffmpeg_output(arguments, "m2ts");
    };
    media_fixtures::Bytes joined = recording(false, "2000");
    const media_fixtures::Bytes second = recording(true, "1000");
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
  });
}

// Two recordings joined with `cat`, long enough that the look for a join reads its clock in samples seconds apart
// and the join lies between two of them: `seconds` each of 320x240 testsrc2 at 25 fps, H.264 with a key picture a
// second and AAC sound, the second negated; their clocks start at `first` and `second` seconds; `container` "ts"
// or "m2ts".
const media_fixtures::Bytes& long_joined_recordings(const std::string& container, const std::string& seconds,
                                                    const std::string& first, const std::string& second) {
  return orva_test::made_once("long joined " + container + " " + seconds + " " + first + " " + second, [&] {
    const auto recording = [&](bool negated, const std::string& offset) {
      std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=" + seconds,
                                         "-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + seconds};
      if (negated) arguments.insert(arguments.end(), {"-vf", "negate"});
      arguments.insert(arguments.end(), {"-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                         "-output_ts_offset", offset});
      return orva_test::ffmpeg_output(arguments, container);
    };
    media_fixtures::Bytes joined = recording(false, first);
    const media_fixtures::Bytes next = recording(true, second);
    joined.insert(joined.end(), next.begin(), next.end());
    return joined;
  });
}

// A recorder that fetched a stretch of a stream twice (an HLS segment downloaded again) and wrote both: 50 s of
// 320x240 testsrc2 at 25 fps in a transport stream, H.264 with a key picture a second, whose packets from the one
// starting the key picture at 20 s to the one starting the key picture at 23 s come again after themselves, so
// that the pictures' clock steps 3 s back at 23 s and runs on.
const media_fixtures::Bytes& repeated_stretch_ts() {
  return orva_test::made_once("repeated stretch ts, pictures alone", [] {
    const media_fixtures::Bytes recording =
        orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=50", "-c:v", "libx264", "-g", "25",
                                  "-sc_threshold", "0", "-pix_fmt", "yuv420p"},
                                 "ts");
    // The packets of the pictures' PID (ffmpeg's first, 0x100) that start a PES packet flagged as a way in.
    std::vector<std::size_t> keys;
    for (std::size_t at = 0; at + 188 <= recording.size(); at += 188) {
      const std::uint8_t* packet = recording.data() + at;
      if (packet[0] != 0x47) throw std::runtime_error("the recording is not in 188-byte packets");
      const bool starts = (packet[1] & 0x40U) != 0;
      const unsigned pid = ((packet[1] & 0x1FU) << 8U) | packet[2];
      const bool adaptation = (packet[3] & 0x20U) != 0 && packet[4] > 0;
      if (starts && pid == 0x100 && adaptation && (packet[5] & 0x40U) != 0) keys.push_back(at);
    }
    if (keys.size() < 50) throw std::runtime_error("the recording has fewer key pictures than seconds");
    media_fixtures::Bytes repeated(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(keys[23]));
    repeated.insert(repeated.end(), recording.begin() + static_cast<std::ptrdiff_t>(keys[20]), recording.end());
    return repeated;
  });
}

// A seek lands on a key picture before the time and decodes on from there, as the index and the stream allow:
// 6 s of 160x120 H.264 at 25 pictures a second refreshed gradually (one IDR, then recovery points every 2 s, as
// low-latency encoders, game capture and IP cameras write it), where a picture decoded from a recovery point is
// whole only once the refresh is complete; and a transport stream whose pictures start 0.6 s after its sound
// (its clock starts at 1.4 s, and its seek goes by bytes), and a dashcam's of one picture a second, which carries
// one clock reference a second, also with a 33-bit clock that wraps (once looked up 2 s late, from 0 instead of
// the file's start), and recordings joined with `cat` (before the join, across it and after it; in 188-byte and in
// 192-byte packets, whose clock the lookup reads from the packets' headers; each from the same clock, wrapping or
// not, where a seek by time once landed in the second for a time of the first). Each time gives
// the whole picture on screen then, on the one timeline ffmpeg plays the file on.
TEST_F(FrameExtraction, SeeksGiveTheWholePictureOnScreen) {
  const ScreenCase cases[] = {
      {"intra refresh in MP4",
       "refresh.mp4",
       orva_test::made_once("intra refresh mp4",
                            [] {
                              return orva_test::ffmpeg_output(
                                  {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=6", "-f", "lavfi", "-i",
                                   "sine=f=440:r=48000:d=6", "-c:v", "libx264", "-x264-params",
                                   "keyint=50:intra-refresh=1", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                  "mp4");
                            }),
       {0.0, 2.1, 2.5, 3.3, 4.1, 5.9}},
      // Constrained baseline as x264's fastest preset writes it, without an index: past the third recovery point
      // too.
      {"intra refresh of x264's fastest preset in Matroska without Cues",
       "camera.mkv",
       orva_test::ultrafast_intra_refresh("mkv", 2),
       {2.1, 4.5, 6.3, 7.9}},
      {"a transport stream whose pictures start after its sound",
       "lead.ts",
       orva_test::made_once("video lead ts",
                            [] {
                              return orva_test::ffmpeg_output(
                                  {"-itsoffset", "0.6", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=4", "-f",
                                   "lavfi", "-i", "sine=f=440:r=48000:d=5", "-c:v", "libx264", "-g", "25", "-pix_fmt",
                                   "yuv420p", "-c:a", "aac"},
                                  "ts");
                            }),
       {0.0, 0.62, 1.0, 2.5, 4.6}},
      {"a transport stream of one picture a second",
       "dashcam.ts",
       orva_test::picture_a_second_transport_stream("ffmpeg aac"),
       {0.0, 2.5, 9.0, 13.2, 26.5, 29.5}},
      {"a transport stream of one picture a second whose clock wraps 2.3 s in",
       "wrapping.ts",
       orva_test::jumping_transport_stream("wrapping 1 fps"),
       {0.0, 1.0, 2.2, 2.5, 3.0, 9.0, 20.0, 29.5}},
      {"two recordings joined with cat, the second's clock 1000 s earlier",
       "joined.ts",
       orva_test::jumping_transport_stream("joined"),
       {1.0, 5.0, 9.99, 10.03, 10.5, 15.0, 19.9},
       true},
      {"two recordings joined with cat, each from the same clock",
       "joined_same.ts",
       orva_test::jumping_transport_stream("joined same clock"),
       {1.0, 5.0, 7.9, 8.5, 12.0},
       true},
      {"two recordings joined with cat, each from the same clock whose 33 bits wrap 1.3 s in",
       "joined_wrapping.ts",
       orva_test::jumping_transport_stream("joined wrapping"),
       {1.0, 1.5, 5.0, 7.9, 8.5, 9.5, 10.0, 15.0},
       true},
      {"one picture a second, two recordings joined with cat",
       "joined_dashcam.ts",
       orva_test::jumping_transport_stream("joined 1 fps"),
       {0.5, 7.0, 14.5, 15.0, 16.2, 29.5},
       true},
      {"two camcorder recordings of 192-byte packets joined with cat, the second's clock 1000 s earlier",
       "joined.m2ts",
       joined_m2ts(),
       {1.0, 9.99, 10.5, 15.0, 19.9},
       true},
      // Found between two of the clock's samples: a step back, and one on by 1000 s, which the packets between the
      // samples are read for.
      {"two recordings of 40 s joined with cat, the second's clock 1000 s earlier",
       "long_joined.ts",
       long_joined_recordings("ts", "40", "2000", "1000"),
       {1.0, 25.0, 39.99, 40.5, 55.0, 79.9},
       true},
      {"two camcorder recordings of 40 s joined with cat, the second's clock 1000 s later",
       "long_joined_later.m2ts",
       long_joined_recordings("m2ts", "40", "2000", "3040"),
       {1.0, 39.99, 40.5, 55.0, 79.9},
       true},
      // A step back of 3 s, shorter than the span between two samples and made up again by the next one; looked up
      // before the stretch and after its second showing, whose pictures are not the same as any other.
      {"a transport stream of 50 s with 3 s of its packets repeated at 23 s",
       "repeated.ts",
       repeated_stretch_ts(),
       {1.0, 19.5, 26.5, 30.0, 45.0, 52.5},
       true},
  };
  expect_cases_on_screen(*dir_, cases);
}

// 10 s of 160x120 testsrc2 at 25 pictures a second in a transport stream, as broadcast, cameras and drones write
// it: H.264 and HEVC with their encoders' defaults (one key picture in the 10 s, the parameter sets sent once, at
// the start), MPEG-2 with a key picture every 12 pictures; `container` "ts" or "m2ts" (Blu-ray's and AVCHD's).
const media_fixtures::Bytes& broadcast_stream(const std::string& codec, const std::string& container) {
  return orva_test::made_once("broadcast stream " + codec + " in " + container, [&] {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=10", "-c:v", codec};
    if (codec == "libx265") arguments.insert(arguments.end(), {"-x265-params", "log-level=error"});
    arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p"});
    return orva_test::ffmpeg_output(arguments, container);
  });
}

// A seek into a transport stream goes by bytes and times and lands among the pictures after a key picture: each
// time gives the picture on screen, for each codec the container carries, in either form.
TEST_F(FrameExtraction, TransportStreamsOfEachCodecGiveThePictureOnScreen) {
  for (const char* container : {"ts", "m2ts"}) {
    for (const char* codec : {"libx264", "libx265", "mpeg2video"}) {
      SCOPED_TRACE(std::string(codec) + " in " + container);
      const auto& video = broadcast_stream(codec, container);
      expect_pictures_on_screen(dir_->write(std::string("broadcast.") + container, media_fixtures::to_string(video)),
                                video, {0.0, 1.0, 5.02, 9.5, 9.99});
    }
  }
}

// A time-lapse camera's transport stream of one picture every two seconds under its sound, 24 s (`-preset veryfast
// -g 10`, AAC): past its end the last picture, however many threads decode it.
TEST_F(FrameExtraction, PastTheEndOfAPictureEveryTwoSecondsTransportStreamIsItsLastPicture) {
  for (const char* codec : {"libx264", "libx265"}) {
    SCOPED_TRACE(codec);
    const auto& video = orva_test::made_once(std::string("picture every two seconds ts with aac ") + codec, [&] {
      std::vector<std::string> arguments{"-f",      "lavfi",    "-i",   "testsrc2=s=160x120:r=0.5:d=24",
                                         "-f",      "lavfi",    "-i",   "sine=f=440:r=48000:d=24",
                                         "-c:a",    "aac",      "-c:v", codec,
                                         "-preset", "veryfast", "-g",   "10"};
      if (std::string_view(codec) == "libx265") arguments.insert(arguments.end(), {"-x265-params", "log-level=error"});
      arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p"});
      return orva_test::ffmpeg_output(arguments, "ts");
    });
    expect_pictures_on_screen(dir_->write("timelapse.ts", media_fixtures::to_string(video)), video,
                              {0.0, 13.0, 23.9, 25.0, 29.0, 120.0});
  }
}

// `mkv` with the Duration its header states (an 8-byte float in milliseconds) made `seconds` shorter, as a
// recorder leaves the header it wrote before its last clusters.
std::string with_shorter_stated_duration(const media_fixtures::Bytes& mkv, double seconds) {
  constexpr std::uint8_t kDuration[] = {0x44, 0x89, 0x88};
  const auto at = std::search(mkv.begin(), mkv.end(), std::begin(kDuration), std::end(kDuration));
  if (at == mkv.end()) throw std::runtime_error("the fixture states no Duration of 8 bytes");
  const auto value = static_cast<std::size_t>(at - mkv.begin()) + sizeof kDuration;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits = bits << 8U | mkv.at(value + i);
  double duration = std::bit_cast<double>(bits) - seconds * 1000.0;
  bits = std::bit_cast<std::uint64_t>(duration);
  media_fixtures::Bytes patched = mkv;
  for (std::size_t i = 0; i < 8; ++i) patched[value + 7 - i] = static_cast<std::uint8_t>(bits >> (8U * i));
  return media_fixtures::to_string(patched);
}

// Matroska whose header states 5 s less than its 11 s hold: the streams decide where it ends. Up to their end each
// time gives the picture on screen, and warns of nothing; past it, the last picture with the warning.
TEST_F(FrameExtraction, AMatroskaStatingTooShortALengthGivesThePicturesItHolds) {
  for (const char* codec : {"libx264", "libx265", "mpeg2video"}) {
    SCOPED_TRACE(codec);
    const auto& video = orva_test::made_once(std::string("11 s mkv ") + codec, [&] {
      std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=11", "-c:v", codec};
      if (std::string_view(codec) == "libx265") arguments.insert(arguments.end(), {"-x265-params", "log-level=error"});
      arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p"});
      return orva_test::ffmpeg_output(arguments, "mkv");
    });
    const fs::path path = dir_->write("short.mkv", with_shorter_stated_duration(video, 5.0));
    {
      orva_core::testing::LogCapture logs;
      expect_pictures_on_screen(path, video, {5.5, 7.0, 10.5, 10.96});
      EXPECT_EQ(logs.text().find("exceeds video duration"), std::string::npos) << logs.text();
    }
    orva_core::testing::LogCapture logs;
    expect_pictures_on_screen(path, video, {12.0});
    EXPECT_NE(logs.text().find("Timestamp 12.0s (frame 300) exceeds video duration. Using last frame (frame 274)."),
              std::string::npos)
        << logs.text();
  }
}

// A call made by a job whose caller was cancelled ends with the cancellation, never with a value error.
TEST_F(FrameExtraction, ACancelledJobEndsWithTheCancellation) {
  std::stop_source cancelled;
  cancelled.request_stop();
  const orva_core::ScopedStopToken job(cancelled.get_token());
  try {
    (void)extract_video_frame_at_timestamp(video_.string(), 0.5);
    FAIL() << "expected the cancellation";
  } catch (...) {
    EXPECT_TRUE(orva_core::is_cancellation(std::current_exception())) << orva_core::type_name(std::current_exception());
  }
}

TEST_F(FrameExtraction, PastTheEndUsesTheLastFrameWithAWarning) {
  struct Case {
    double timestamp;
    const char* warning;
  };
  const Case cases[] = {
      {10.0, "Timestamp 10.0s (frame 250) exceeds video duration. Using last frame (frame 59)."},
      {static_cast<double>(kFrames) / kFps,
       "Timestamp 2.4s (frame 60) exceeds video duration. Using last frame (frame 59)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    orva_core::testing::LogCapture logs;
    const Pixel px = centre_pixel(extract_video_frame_at_timestamp(video_.string(), c.timestamp));
    EXPECT_NEAR(px.g, 4 * (kFrames - 1), 1.6);
    bool found = false;
    for (const auto& r : logs.records()) {
      if (r.level == orva_core::LogLevel::warning && r.message == c.warning) found = true;
    }
    EXPECT_TRUE(found) << logs.text();
  }
}

// Past the end of a change-only recording the warning names the last picture, the one given, not the last frame
// its rate would have (Matroska's rate reads 20 a second over its 24 s).
TEST_F(FrameExtraction, PastTheEndOfAChangeOnlyRecordingNamesItsLastPicture) {
  const auto& video = orva_test::change_only_recording("mkv");
  const auto path = dir_->write("screen.mkv", media_fixtures::to_string(video));
  orva_core::testing::LogCapture logs;
  const auto ours = orva_test::FfmpegPictures(video).closest(extract_video_frame_at_timestamp(path.string(), 30.0));
  EXPECT_EQ(ours.index, 5U);
  std::vector<std::string> warnings;
  for (const auto& r : logs.records()) {
    if (r.level == orva_core::LogLevel::warning) warnings.push_back(r.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Timestamp 30.0s (frame 600) exceeds video duration. Using last frame (frame 5)."}));
}

// A phone that drops pictures holds fewer than its length times its nominal rate (71 pictures over 4 s at 30 a
// second): a time within the video warns of nothing, and one past its end names the frame by the pictures' average
// rate and the last picture as the stream counts them.
TEST_F(FrameExtraction, OnlyTimesPastTheEndOfAVideoThatDropsPicturesWarn) {
  const auto path = dir_->write("drops.mp4", media_fixtures::to_string(dropped_pictures_mp4()));
  struct Case {
    double timestamp;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {3.9, {}},
      {5.0, {"Timestamp 5.0s (frame 88) exceeds video duration. Using last frame (frame 70)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    orva_core::testing::LogCapture logs;
    (void)extract_video_frame_at_timestamp(path.string(), c.timestamp);
    std::vector<std::string> warnings;
    for (const auto& r : logs.records()) {
      if (r.level == orva_core::LogLevel::warning) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(FrameExtraction, LogsShowTheVideoWithoutItsFolder) {
  orva_core::testing::ScopedLogLevel debug_level("orva_multimodal.utils.video_utils", orva_core::LogLevel::debug);
  orva_core::testing::LogCapture logs;
  extract_video_frame_at_timestamp(video_.string(), 0.0);
  std::vector<std::string> debug;
  for (const auto& r : logs.records()) {
    if (r.level == orva_core::LogLevel::debug) debug.push_back(r.message);
  }
  EXPECT_EQ(debug, (std::vector<std::string>{"Extracting frame from clip.avi at timestamp 0.0s",
                                             "Successfully extracted frame at 0.0s"}));
  EXPECT_EQ(logs.text().find(dir_->path().string()), std::string::npos);
}

TEST_F(FrameExtraction, EncodesInTheNamedFormat) {
  EXPECT_EQ(centre_pixel(extract_video_frame_at_timestamp(video_.string(), 0.2, "JPEG")).loader, "jpegload_buffer");
  EXPECT_EQ(centre_pixel(extract_video_frame_at_timestamp(video_.string(), 0.2, "webp")).loader, "webpload_buffer");
  try {
    extract_video_frame_at_timestamp(video_.string(), 0.2, "NOPE");
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(message_of(e).rfind("Error extracting frame from video clip.avi at timestamp 0.2s: ", 0), 0U) << e.what();
    EXPECT_NE(nested_message(e).find("NOPE"), std::string::npos);
  }
}

TEST_F(FrameExtraction, InputChecksComeFirstAndAreNotWrapped) {
  const std::string missing = (dir_->path() / "missing.mp4").string();
  orva_multimodal::utils::detail::set_frame_reader_module((dir_->path() / "absent.so").string());
  try {
    extract_video_frame_at_timestamp(missing, -1.0);
    FAIL() << "expected FileNotFoundError";
  } catch (const orva_core::FileNotFoundError& e) {
    EXPECT_EQ(message_of(e).rfind("Video file not found: missing.mp4", 0), 0U) << e.what();
    EXPECT_EQ(message_of(e).find(dir_->path().string()), std::string::npos);
  }
  // A time that names no frame is refused before the decoder is even loaded (it is absent here).
  const std::pair<double, std::string> refused[] = {
      {-0.5, "Timestamp must be non-negative, got: -0.5"},
      {-std::numeric_limits<double>::infinity(), "Timestamp must be non-negative, got: -inf"},
      {std::numeric_limits<double>::quiet_NaN(), "Timestamp must be a finite number, got: nan"},
      {std::numeric_limits<double>::infinity(), "Timestamp must be a finite number, got: inf"},
  };
  for (const auto& [time, message] : refused) {
    const double timestamp = time;
    SCOPED_TRACE(message);
    EXPECT_EQ(orva_test::expect_plain_value_error(
                  [&] { (void)extract_video_frame_at_timestamp(video_.string(), timestamp); }),
              message);
  }
  orva_multimodal::utils::detail::set_frame_reader_module(std::nullopt);
}

TEST_F(FrameExtraction, MessagesShowTheFileNameOnly) {
  // Folders outside the usual roots (removable media, other users' homes) never show.
  try {
    extract_video_frame_at_timestamp("/media/alice/holiday/missing clip.mp4", 0.0);
    FAIL() << "expected FileNotFoundError";
  } catch (const orva_core::FileNotFoundError& e) {
    EXPECT_EQ(message_of(e).rfind("Video file not found: missing clip.mp4", 0), 0U) << e.what();
    EXPECT_EQ(message_of(e).find("alice"), std::string::npos) << e.what();
  }
}

TEST_F(FrameExtraction, PipesAndDevicesNeverReachTheDecoder) {
  // A FIFO without a writer once held the decoder's open() forever.
  const fs::path fifo = dir_->path() / "live.avi";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  (void)extract_video_frame_at_timestamp(video_.string(), 0.0);  // loads the decoder module first
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    try {
      extract_video_frame_at_timestamp(path, 0.0);
      FAIL() << "expected a value error";
    } catch (const std::invalid_argument& e) {
      const std::string name = fs::path(path).filename().string();
      EXPECT_EQ(message_of(e).rfind("Error extracting frame from video " + name + " at timestamp 0.0s: ", 0), 0U)
          << e.what();
      EXPECT_EQ(nested_message(e), "Failed to open video file: " + name);
    }
  }
  fs::remove(fifo);
}

TEST_F(FrameExtraction, MissingFrameReaderIsAnImportErrorNamingIt) {
  orva_multimodal::utils::detail::set_frame_reader_module(
      (dir_->path() / "liborva_multimodal_frame_reader.so").string());
  try {
    extract_video_frame_at_timestamp(video_.string(), 0.0);
    FAIL() << "expected ImportError";
  } catch (const orva_core::ImportError& e) {
    // Says the module is missing and where it is looked for, not that a library should be installed.
    EXPECT_NE(message_of(e).find("frame-reader module liborva_multimodal_frame_reader.so, which is missing"),
              std::string::npos)
        << message_of(e);
    EXPECT_NE(message_of(e).find("<library folder>/orva_multimodal/liborva_multimodal_frame_reader.so"),
              std::string::npos);
    EXPECT_EQ(message_of(e).find(dir_->path().string()), std::string::npos) << "no local folder in the message";
    EXPECT_NE(nested_message(e).find("no such file"), std::string::npos);
  }
  // A file that is no shared object: the loader's own text, without the folder.
  const fs::path garbage = dir_->write("liborva_multimodal_frame_reader.so", "not an ELF file");
  orva_multimodal::utils::detail::set_frame_reader_module(garbage.string());
  try {
    extract_video_frame_at_timestamp(video_.string(), 0.0);
    FAIL() << "expected ImportError";
  } catch (const orva_core::ImportError& e) {
    EXPECT_NE(nested_message(e).find("liborva_multimodal_frame_reader.so"), std::string::npos) << nested_message(e);
    EXPECT_EQ(nested_message(e).find(dir_->path().string()), std::string::npos) << nested_message(e);
  }
}

// A module of the ABI before the loader's is refused before any of its calls is made (each would fail otherwise):
// whether or not it exports the loader's newer call, its version decides.
TEST_F(FrameExtraction, AnOlderFrameReaderModuleIsRefused) {
  for (const char* module : {ORVA_OLD_FRAME_READER, ORVA_OLD_FRAME_READER_WITH_OPEN_DECODER}) {
    SCOPED_TRACE(module);
    orva_multimodal::utils::detail::set_frame_reader_module(std::string(module));
    try {
      extract_video_frame_at_timestamp(video_.string(), 0.0);
      FAIL() << "expected ImportError";
    } catch (const orva_core::ImportError& e) {
      EXPECT_EQ(nested_message(e), fs::path(module).filename().string() + ": not a compatible frame-reader module");
    }
  }
}

TEST_F(FrameExtraction, FilesThatAreNoVideoGiveTheWrappedOpenFailure) {
  const fs::path garbage = dir_->write("garbage.mp4", "this is not a video at all");
  const fs::path empty = dir_->write("empty.avi", "");
  std::string truncated_bytes;
  {
    std::ifstream in(video_, std::ios::binary);
    truncated_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  truncated_bytes.resize(200);
  const fs::path truncated = dir_->write("truncated.avi", truncated_bytes);
  for (const fs::path& p : {garbage, empty, truncated, dir_->path()}) {
    SCOPED_TRACE(p.string());
    try {
      extract_video_frame_at_timestamp(p.string(), 0.0);
      FAIL() << "expected a value error";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      const std::string prefix = "Error extracting frame from video " + p.filename().string() + " at timestamp 0.0s: ";
      EXPECT_EQ(text.rfind(prefix, 0), 0U) << text;
      EXPECT_EQ(text.find(dir_->path().string()), std::string::npos) << "no local folder in the message";
      EXPECT_EQ(nested_message(e).find(dir_->path().string()), std::string::npos) << "nor in its cause";
    }
  }
  try {
    extract_video_frame_at_timestamp(garbage.string(), 0.0);
  } catch (const std::invalid_argument& e) {
    const std::string text = e.what();
    const std::string tail = "Failed to open video file: garbage.mp4";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
  // Sound alone, and a song whose only picture is its cover (a picture stored as a video stream): no video.
  const struct {
    const char* file;
    media_fixtures::Bytes bytes;
  } sound_only[] = {
      {"song.m4a", orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:d=2", "-c:a", "aac"}, "m4a")},
      {"song.mp3",
       orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:d=2", "-f", "lavfi", "-i", "color=red:s=64x64:d=0.04",
                                 "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "mjpeg",
                                 "-disposition:v", "attached_pic", "-id3v2_version", "3"},
                                "mp3")},
  };
  for (const auto& sound : sound_only) {
    SCOPED_TRACE(sound.file);
    const fs::path path = dir_->write(sound.file, media_fixtures::to_string(sound.bytes));
    try {
      extract_video_frame_at_timestamp(path.string(), 0.5);
      FAIL() << "expected a value error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(nested_message(e), std::string("Failed to open video file: ") + sound.file);
    }
  }
}

// HEVC `video` in MP4, QuickTime or Matroska with the length of the first parameter set of its configuration record
// (the hvcC box of the sample description, or the track's CodecPrivate) made far longer than the record: FFmpeg
// demuxes the file and reads its size, but its decoder refuses to open ("Invalid NAL unit size in extradata").
media_fixtures::Bytes with_damaged_hevc_configuration(const media_fixtures::Bytes& video, std::string_view container) {
  const bool matroska = container == "mkv";
  const std::vector<std::uint8_t> name = matroska ? std::vector<std::uint8_t>{0x63, 0xA2}  // CodecPrivate's ID
                                                  : std::vector<std::uint8_t>{'h', 'v', 'c', 'C'};
  // The record: its version (1), 21 bytes of profile and flags, the number of arrays, then the first array (a VPS):
  // its NAL type, its count (2 bytes) and its first NAL unit's length (2 bytes).
  constexpr std::size_t kFirstLength = 22 + 1 + 3;
  for (auto at = video.begin(); (at = std::search(at, video.end(), name.begin(), name.end())) != video.end(); ++at) {
    std::size_t record = static_cast<std::size_t>(at - video.begin()) + name.size();
    // Matroska's element size is an EBML number: the leading zeros of its first byte say how many bytes follow.
    if (matroska && record < video.size()) record += static_cast<std::size_t>(std::countl_zero(video[record])) + 1;
    if (record + kFirstLength + 2 > video.size() || video[record] != 1 || (video[record + 23] & 0x3FU) != 32) continue;
    media_fixtures::Bytes damaged = video;
    damaged[record + kFirstLength] = 0xFF;
    damaged[record + kFirstLength + 1] = 0xF0;
    return damaged;
  }
  throw std::runtime_error("the fixture holds no HEVC configuration record");
}

// A video whose decoder refuses to open is no video the reader reads: the open fails, as for a file FFmpeg does not
// read, before the pictures are counted (a time past the end would count them) or any is decoded.
TEST_F(FrameExtraction, AVideoWhoseDecoderCannotOpenGivesTheWrappedOpenFailure) {
  for (const char* container : {"mp4", "mov", "mkv"}) {
    SCOPED_TRACE(container);
    const auto& video = orva_test::made_once(std::string("2 s hevc ") + container, [&] {
      return orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=2", "-c:v", "libx265",
                                       "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"},
                                      container);
    });
    const media_fixtures::Bytes damaged = with_damaged_hevc_configuration(video, container);
    // ffmpeg opens no decoder of it either.
    EXPECT_THROW((void)orva_test::ffmpeg_output({"-i", "{in}", "-f", "rawvideo"}, "rgb", damaged), std::runtime_error);
    const std::string name = std::string("damaged.") + container;
    const fs::path path = dir_->write(name, media_fixtures::to_string(damaged));
    for (const double time : {0.0, 1.0, 30.0}) {
      const std::string ts = orva_core::format_float(time);
      SCOPED_TRACE(ts);
      orva_core::testing::LogCapture logs;
      try {
        (void)extract_video_frame_at_timestamp(path.string(), time);
        FAIL() << "expected a value error";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(message_of(e), "Error extracting frame from video " + name + " at timestamp " + ts +
                                     "s: Failed to open video file: " + name);
        EXPECT_EQ(nested_message(e), "Failed to open video file: " + name);
      }
      EXPECT_FALSE(logs.contains("exceeds video duration")) << logs.text();
    }
  }
}

// Every width/height the fixture's headers and JPEG frames declare rewritten, as a crafted file would.
std::string with_declared_size(const fs::path& video, std::uint32_t side) {
  return media_fixtures::to_string(media_fixtures::with_declared_frame_size(orva_test::bytes_of_file(video), side));
}

TEST_F(FrameExtraction, FramesTooLargeToDecodeAreRefusedFromTheHeaders) {
  // 16000 x 16000 lies within FFmpeg's own limit but would need over a gigabyte for one decoded frame.
  const fs::path bomb = dir_->write("bomb.avi", with_declared_size(video_, 16000));
  try {
    extract_video_frame_at_timestamp(bomb.string(), 0.0);
    FAIL() << "expected a value error";
  } catch (const std::invalid_argument& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Video frame size 16000x16000 exceeds the limit of 89478485 pixels."), std::string::npos)
        << text;
    EXPECT_EQ(text.rfind("Error extracting frame from video bomb.avi at timestamp 0.0s: ", 0), 0U) << text;
  }
}

TEST_F(FrameExtraction, CallsMayRunSideBySide) {
  std::vector<std::future<Bytes>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(
        std::async(std::launch::async, [i] { return extract_video_frame_at_timestamp(video_.string(), 0.4 * i); }));
  }
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(centre_pixel(runs[static_cast<std::size_t>(i)].get()).g, 4 * 10 * i, 1.6);
}

}  // namespace
