// The recipe's video decoding plan: how idle cores shape it, and that every plan decodes the same
// pictures as decodebin left alone, with openh264dec taking only constrained-baseline H.264 up to level 5.2
// and libav decoding what openh264 cannot (Main/High with B-frames and CABAC, interlaced, 8K).
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/handles/gst.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_multimodal::media_toolkit::processor::backends;

TEST(VideoDecodePlan, EachIdleCoreBuysAFrameThreadAndABusyOrSingleCoreProcessDecodesOnOneThread) {
  const struct {
    double spare;
    int usable;
    VideoDecodePlan plan;
  } cases[] = {
      {16.0, 16, {.libav_threads = 16, .prefer_openh264 = false}},
      {7.6, 8, {.libav_threads = 7, .prefer_openh264 = false}},
      {16.0, 8, {.libav_threads = 8, .prefer_openh264 = false}},
      {3.7, 8, {.libav_threads = 3, .prefer_openh264 = false}},
      {2.0, 8, {.libav_threads = 2, .prefer_openh264 = false}},
      {1.0, 8, {.libav_threads = 2, .prefer_openh264 = false}},
      {3.0, 3, {.libav_threads = 3, .prefer_openh264 = false}},
      {2.0, 2, {.libav_threads = 2, .prefer_openh264 = false}},
      {1.2, 2, {.libav_threads = 2, .prefer_openh264 = false}},
      {0.8, 2, {.libav_threads = 1, .prefer_openh264 = true}},
      {1.0, 1, {.libav_threads = 1, .prefer_openh264 = true}},
      {0.99, 8, {.libav_threads = 1, .prefer_openh264 = true}},
      {-12.0, 8, {.libav_threads = 1, .prefer_openh264 = true}},
      {std::numeric_limits<double>::quiet_NaN(), 8, {.libav_threads = 1, .prefer_openh264 = true}},
      {std::numeric_limits<double>::infinity(), 8, {.libav_threads = 8, .prefer_openh264 = false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_video_decoding(c.spare, c.usable), c.plan) << c.spare << " of " << c.usable;
}

// A burst that has just ended leaves the 1-minute average high while nothing runs: the machine is idle
// again. Sustained work keeps both high.
TEST(VideoDecodePlan, BusyCoresTrustTheAverageOnlyWhileWorkStillRuns) {
  const struct {
    const char* loadavg;
    double busy;
  } cases[] = {
      {"7.52 3.10 1.20 1/412 9876\n", 0.0},     // the caller alone runs, after a burst
      {"7.52 3.10 1.20 4/412 9876\n", 3.0},     // three others run now
      {"13.07 12.1 9.8 19/297 1234\n", 13.07},  // sustained: the average
      {"0.40 0.30 0.20 6/300 1234\n", 0.40},    // a momentary crowd on a quiet machine
      {"2.50", 2.50},                           // no count: the average
      {"2.50 1.0 1.0 0/10 1\n", 2.50},          // a count without the caller is no count
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(busy_cores(c.loadavg), c.busy) << c.loadavg;
  for (const char* unreadable : {"", "busy", "-1.0 0 0 1/1 1"})
    EXPECT_TRUE(std::isnan(busy_cores(unreadable))) << unreadable;
  // An unreadable text leaves the plan to the busy case, never to a guess of idle cores.
  EXPECT_EQ(plan_video_decoding(8.0 - busy_cores("garbage"), 8),
            (VideoDecodePlan{.libav_threads = 1, .prefer_openh264 = true}));
}

// A process pinned to some processors carries its part of the machine's load, not all of it: two pinned
// cores of an 8-core machine at load 2 have one and a half idle, enough for frame threads.
TEST(VideoDecodePlan, APinnedProcessCountsItsShareOfTheLoad) {
  const struct {
    double busy;
    int usable;
    int online;
    double share;
  } cases[] = {
      {2.0, 2, 8, 0.5},    // pinned to a quarter of the machine
      {2.0, 8, 8, 2.0},    // may run anywhere
      {2.0, 8, 4, 2.0},    // more usable than online (a count read mid-change): the whole load
      {13.0, 2, 8, 3.25},  // loaded beyond its cores: still busy on the pinned ones
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(busy_share(c.busy, c.usable, c.online), c.share) << c.busy << " on " << c.usable;
  }
  EXPECT_TRUE(std::isnan(busy_share(std::numeric_limits<double>::quiet_NaN(), 2, 8)));
  EXPECT_EQ(plan_video_decoding(2.0 - busy_share(2.0, 2, 8), 2),
            (VideoDecodePlan{.libav_threads = 2, .prefer_openh264 = false}));
  EXPECT_EQ(plan_video_decoding(2.0 - busy_share(13.0, 2, 8), 2),
            (VideoDecodePlan{.libav_threads = 1, .prefer_openh264 = true}));
}

// What one decode of a file gave: the decoders decodebin plugged, libav's thread setting and a digest
// of every picture's visible samples.
struct Decoded {
  std::vector<std::string> decoders;
  int libav_threads = 0;
  std::vector<std::size_t> pictures;
};

struct Capture {
  std::mutex mutex;
  Decoded decoded;
};

void on_added(GstBin* /*bin*/, GstElement* element, gpointer data) {
  auto& capture = *static_cast<Capture*>(data);
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const GstElementFactory* f = factory;
  const char* klass = gst_element_factory_get_metadata(const_cast<GstElementFactory*>(f), GST_ELEMENT_METADATA_KLASS);
  if (klass == nullptr || std::string_view(klass).find("Decoder") == std::string_view::npos) return;
  const std::lock_guard lock(capture.mutex);
  capture.decoded.decoders.emplace_back(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)));
  // The plan's handler ran first (connected first); decodebin drops its children when it stops.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads") != nullptr) {
    g_object_get(element, "max-threads", &capture.decoded.libav_threads, nullptr);
  }
}

void on_picture(GstElement* /*sink*/, GstBuffer* buffer, GstPad* pad, gpointer data) {
  auto& capture = *static_cast<Capture*>(data);
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  GstVideoInfo info;
  GstVideoFrame frame;
  if (!caps || gst_video_info_from_caps(&info, caps.get()) == FALSE ||
      gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ) == FALSE) {
    return;
  }
  std::string samples;
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
    const auto* data_p = static_cast<const char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    const int width = GST_VIDEO_FRAME_COMP_WIDTH(&frame, p) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, p);
    for (int row = 0; row < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p); ++row) samples.append(data_p + row * stride, width);
  }
  gst_video_frame_unmap(&frame);
  const std::lock_guard lock(capture.mutex);
  capture.decoded.pictures.push_back(std::hash<std::string>{}(samples));
}

// Decodes `file` through a decodebin with `plan` applied (none: decodebin's own choice).
Decoded decode(const std::filesystem::path& file, const std::optional<VideoDecodePlan>& plan) {
  Capture capture;
  auto pipeline = orva_core::GstPipelineGuard::launch(
      "filesrc name=src ! decodebin name=dbin ! videoconvert ! video/x-raw,format=I420 ! "
      "fakesink name=sink signal-handoffs=true sync=false");
  g_object_set(pipeline.by_name("src").get(), "location", file.c_str(), nullptr);
  const auto dbin = pipeline.by_name("dbin");
  if (plan) apply_video_decode_plan(dbin.get(), *plan, nullptr);
  g_signal_connect(dbin.get(), "element-added", G_CALLBACK(on_added), &capture);
  g_signal_connect(pipeline.by_name("sink").get(), "handoff", G_CALLBACK(on_picture), &capture);
  pipeline.play_to_end(60 * GST_SECOND);
  pipeline.stop();
  return capture.decoded;
}

bool has_factory(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

TEST(VideoDecodePlan, EveryPlanDecodesTheSamePicturesAndOpenh264TakesOnlyConstrainedBaseline) {
  gst_init(nullptr, nullptr);
  const bool openh264 = has_factory("openh264dec");
  const auto source = [](const char* size) {
    return std::string("videotestsrc pattern=ball num-buffers=30 ! video/x-raw,format=I420,") + size +
           ",framerate=25/1 ! ";
  };
  const struct {
    const char* name;
    const char* size;
    std::string encode;
    bool openh264_decodes;
  } streams[] = {
      {"constrained baseline", "width=160,height=120", "x264enc speed-preset=ultrafast", true},
      // Level 6.0, as 8K needs (the width alone asks for it): openh264 drops every picture without an error.
      {"constrained baseline at level 6.0", "width=8704,height=32", "x264enc speed-preset=ultrafast", false},
      // CABAC, 8x8 transform and B-frames: what cameras and phones record.
      {"high", "width=160,height=120", "x264enc speed-preset=fast bframes=3", false},
      {"main", "width=160,height=120", "x264enc speed-preset=fast bframes=2 ! video/x-h264,profile=main", false},
      {"interlaced high", "width=160,height=120", "interlace field-pattern=1:1 ! x264enc interlaced=true bframes=2",
       false},
  };
  const orva_test::TempDir dir;
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream.name);
    const auto bytes = media_fixtures::run_gst_pipeline(
        source(stream.size) + stream.encode + " ! h264parse ! mp4mux ! filesink location={out}", ".mp4");
    const auto file =
        dir.write("clip.mp4", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    const Decoded reference = decode(file, std::nullopt);
    ASSERT_FALSE(reference.pictures.empty());
    const Decoded busy = decode(file, VideoDecodePlan{.libav_threads = 1, .prefer_openh264 = true});
    const Decoded idle = decode(file, VideoDecodePlan{.libav_threads = 4, .prefer_openh264 = false});

    EXPECT_EQ(busy.pictures, reference.pictures);
    EXPECT_EQ(idle.pictures, reference.pictures);
    const bool takes_openh264 = openh264 && stream.openh264_decodes;
    EXPECT_EQ(busy.decoders, std::vector<std::string>{takes_openh264 ? "openh264dec" : "avdec_h264"});
    if (!takes_openh264) EXPECT_EQ(busy.libav_threads, 1);
    EXPECT_EQ(idle.decoders, std::vector<std::string>{"avdec_h264"});
    EXPECT_EQ(idle.libav_threads, 4);
  }
}

// VP9 with an alpha channel (WebM alpha_mode=1) decodes to its colour pictures through the plain VP9 decoder,
// as ffmpeg decodes it, under every plan: the alpha decoder bin, whose combiner crashed the host when a window's
// cut reached its two decoders out of step, is never plugged.
TEST(VideoDecodePlan, VideoWithAlphaDecodesToItsColourPicturesAsFfmpegDoes) {
  gst_init(nullptr, nullptr);
  const auto& webm = orva_test::alpha_vp9_webm();
  const auto raw =
      orva_test::ffmpeg_output({"-i", "{in}", "-f", "rawvideo", "-pix_fmt", "yuv420p"}, "yuv", webm);
  constexpr std::size_t kPictureBytes = 160 * 120 * 3 / 2;
  ASSERT_EQ(raw.size() % kPictureBytes, 0U);
  std::vector<std::size_t> ffmpeg_pictures;
  for (std::size_t at = 0; at < raw.size(); at += kPictureBytes) {
    ffmpeg_pictures.push_back(
        std::hash<std::string>{}(std::string(reinterpret_cast<const char*>(raw.data() + at), kPictureBytes)));
  }
  ASSERT_FALSE(ffmpeg_pictures.empty());
  const orva_test::TempDir dir;
  const auto file = orva_test::write_bytes(dir, "overlay.webm", webm);
  for (const VideoDecodePlan& plan : {VideoDecodePlan{.libav_threads = 1, .prefer_openh264 = true},
                                      VideoDecodePlan{.libav_threads = 4, .prefer_openh264 = false}}) {
    SCOPED_TRACE(plan.libav_threads);
    const Decoded decoded = decode(file, plan);
    // Beside the sound's decoder, the plain VP9 decoder and no alpha bin.
    const auto& decoders = decoded.decoders;
    EXPECT_NE(std::find(decoders.begin(), decoders.end(), "vp9dec"), decoders.end());
    EXPECT_EQ(std::find(decoders.begin(), decoders.end(), "vp9alphadecodebin"), decoders.end());
    EXPECT_EQ(decoded.pictures, ffmpeg_pictures);
  }
}

}  // namespace
