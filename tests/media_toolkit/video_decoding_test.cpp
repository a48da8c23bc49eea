// The recipe's video decoding plan: how the idle processors the process may run on shape its threads, and that
// every plan decodes the same pictures with the same decoder as decodebin left alone.
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/mpeg_video_rate.hpp"
#include "../../src/orva_multimodal/utils/detail/processor_load.hpp"
#include "orva_core/handles/gst.hpp"
#include "support/child_check.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_multimodal::media_toolkit::processor::backends;
using orva_multimodal::utils::detail::busy_between;
using orva_multimodal::utils::detail::processor_times;
using orva_multimodal::utils::detail::ProcessorTime;

TEST(VideoDecodePlan, EachIdleCoreBuysAFrameThreadAndABusyOrSingleCoreProcessDecodesOnOneThread) {
  const struct {
    double spare;
    int usable;
    int threads;
  } cases[] = {
      {16.0, 16, 16},
      {7.6, 8, 7},
      {16.0, 8, 8},
      {3.7, 8, 3},
      {2.0, 8, 2},
      {1.0, 8, 2},
      {3.0, 3, 3},
      {2.0, 2, 2},
      {1.2, 2, 2},
      {0.8, 2, 1},
      {1.0, 1, 1},
      {0.99, 8, 1},
      {-12.0, 8, 1},
      {std::numeric_limits<double>::quiet_NaN(), 8, 1},
      {std::numeric_limits<double>::infinity(), 8, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_video_decoding(c.spare, c.usable), VideoDecodePlan{.libav_threads = c.threads})
        << c.spare << " of " << c.usable;
  }
}

// /proc/stat as Linux writes it: the whole machine's line first, then one line a processor (user nice system idle
// iowait irq softirq steal guest guest_nice), then the other counts.
TEST(VideoDecodePlan, ProcessorTimesAreReadFromEachProcessorsLine) {
  const struct {
    const char* name;
    const char* stat;
    std::vector<ProcessorTime> times;
  } cases[] = {
      {"a kernel of today",
       "cpu  900 10 300 5000 40 5 5 0 0 0\ncpu0 400 5 100 2500 20 2 3 0 0 0\ncpu1 500 5 200 2500 20 3 2 7 0 0\n"
       "intr 12345 0 1 2\nctxt 99\n",
       {{.cpu = 0, .busy = 510, .total = 3030}, {.cpu = 1, .busy = 717, .total = 3237}}},
      // Processors taken offline leave gaps in the numbering.
      {"processors 2 and 5",
       "cpu  1 1 1 1\ncpu2 10 0 10 80\ncpu5 0 0 0 100 0 0 0\n",
       {{.cpu = 2, .busy = 20, .total = 100}, {.cpu = 5, .busy = 0, .total = 100}}},
      // An old kernel writes four counts only.
      {"four counts", "cpu0 1 2 3 4\n", {{.cpu = 0, .busy = 6, .total = 10}}},
      {"a line cut short", "cpu0 1 2 3\ncpu1 1 2 3 4 5\n", {{.cpu = 1, .busy = 6, .total = 15}}},
      {"the processors' lines after other counts", "intr 1 2\ncpu3 5 0 5 10\n", {{.cpu = 3, .busy = 10, .total = 20}}},
      {"no processor line", "cpu  1 2 3 4\nintr 5\n", {}},
      {"a count that is not a number", "cpu0 1 x 3 4 5\ncpuX 1 2 3 4\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processor_times(c.stat), c.times);
  }
}

// How busy the processors a process may run on were between two readings: each one's part of the time spent busy,
// added up. Work on the machine's other processors does not count.
TEST(VideoDecodePlan, BusyCoresAreThoseOfTheProcessorsTheProcessMayRunOn) {
  const std::vector<ProcessorTime> before{{.cpu = 0, .busy = 100, .total = 1000},
                                          {.cpu = 1, .busy = 100, .total = 1000},
                                          {.cpu = 2, .busy = 100, .total = 1000},
                                          {.cpu = 3, .busy = 100, .total = 1000}};
  // Over 100 ticks each: processor 0 idle, 1 busy throughout, 2 busy half the time, 3 not read again.
  const std::vector<ProcessorTime> after{{.cpu = 0, .busy = 100, .total = 1100},
                                         {.cpu = 1, .busy = 200, .total = 1100},
                                         {.cpu = 2, .busy = 150, .total = 1100}};
  const struct {
    const char* name;
    std::vector<int> cpus;
    double busy;
  } cases[] = {
      {"two idle processors' share of a busy machine", {0}, 0.0},
      {"one idle, one busy", {0, 1}, 1.0},
      {"the machine's three", {0, 1, 2}, 1.5},
      {"one busy, one not read again: as busy as the other", {1, 3}, 2.0},
      {"half busy", {2}, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(busy_between(before, after, c.cpus), c.busy);
  }
  // Nothing to go by: none of the processors read twice, no time between, counts that went back.
  EXPECT_TRUE(std::isnan(busy_between(before, after, std::vector<int>{3})));
  EXPECT_TRUE(std::isnan(busy_between(before, after, std::vector<int>{7})));
  EXPECT_TRUE(std::isnan(busy_between(before, before, std::vector<int>{0, 1})));
  EXPECT_TRUE(std::isnan(busy_between(after, before, std::vector<int>{0, 1})));
  // Two pinned processors, idle while the machine's others are busy, decode on both.
  const std::vector<int> pinned{0, 2};
  EXPECT_EQ(plan_video_decoding(2.0 - busy_between(before, after, pinned), 2), VideoDecodePlan{.libav_threads = 2});
  // Both busy: one thread.
  const std::vector<ProcessorTime> loaded{{.cpu = 0, .busy = 190, .total = 1100},
                                          {.cpu = 2, .busy = 200, .total = 1100}};
  EXPECT_EQ(plan_video_decoding(2.0 - busy_between(before, loaded, pinned), 2), VideoDecodePlan{.libav_threads = 1});
}

// A container's CPU quota, as cgroup v2 (`cpu.max`: quota and period, "max" for none) and v1 (`cpu.cfs_quota_us`,
// -1 for none, and `cpu.cfs_period_us`) state it, in the process's cgroup or one above it: the tightest holds.
TEST(VideoDecodePlan, AContainersCpuQuotaBoundsTheThreads) {
  using orva_multimodal::utils::detail::cfs_quota;
  using orva_multimodal::utils::detail::cgroup_cpu_quota;
  using orva_multimodal::utils::detail::cpu_max_quota;
  EXPECT_EQ(cpu_max_quota("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpu_max_quota("200000 100000\n"), 2.0);
  EXPECT_EQ(cpu_max_quota("150000 100000"), 1.5);
  for (const char* refused : {"", "max", "0 100000", "-1 100000", "200000 0", "2e5 100000", "200000 100000 7"}) {
    EXPECT_EQ(cpu_max_quota(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_quota("400000\n", "100000\n"), 4.0);
  EXPECT_EQ(cfs_quota("", "100000"), std::nullopt);

  const orva_test::TempDir root;
  const auto put = [&root](const std::string& file, const std::string& text) {
    std::filesystem::create_directories((root.path() / file).parent_path());
    (void)root.write(file, text);
  };
  put("cpu.max", "max 100000\n");
  put("kube/cpu.max", "300000 100000\n");
  put("kube/pod/cpu.max", "max 100000\n");
  put("kube/pod/job/cpu.max", "200000 100000\n");
  put("wide/cpu.max", "max 100000\n");
  put("cpu,cpuacct/docker/cpu.cfs_quota_us", "150000\n");
  put("cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n");
  put("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  put("unified/batch/cpu.max", "400000 100000\n");
  const struct {
    const char* name;
    const char* self;
    std::optional<double> quota;
  } cases[] = {
      {"v2: the job's own", "0::/kube/pod/job\n", 2.0},
      {"v2: one above it", "0::/kube/pod\n", 3.0},
      {"v2: none on the way up", "0::/wide\n", std::nullopt},
      {"v2: a cgroup namespace's root", "0::/\n", std::nullopt},
      {"v2: a path that climbs out of the mount", "0::/../../etc\n", std::nullopt},
      {"v1: the cpu controller's hierarchy", "12:memory:/docker\n4:cpu,cpuacct:/docker\n1:name=systemd:/x\n", 1.5},
      {"v1 and v2 side by side", "4:cpu,cpuacct:/docker\n0::/kube/pod/job\n", 1.5},
      {"v2 beside v1, mounted as unified", "1:cpu:/\n0::/batch\n", 4.0},
      {"no cgroup", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroup_cpu_quota(root.path(), c.self), c.quota);
  }
  // A process allowed two processors of a wide mask decodes on two threads at most, one for a part of one.
  const struct {
    int affinity;
    double busy;
    std::optional<double> quota;
    int threads;
  } shares[] = {
      {15, 0.0, 2.0, 2},  {15, 0.0, std::nullopt, 15}, {15, 0.0, 1.5, 2}, {15, 0.0, 0.5, 1},
      {15, 14.5, 2.0, 1}, {15, 12.0, 8.0, 3},          {2, 0.0, 16.0, 2}, {15, std::nan(""), 4.0, 4},
  };
  for (const auto& share : shares) {
    EXPECT_EQ(orva_multimodal::utils::detail::decoder_threads_within(share.affinity, share.busy, share.quota),
              share.threads)
        << share.affinity << " processors, " << share.busy << " busy, quota " << share.quota.value_or(-1);
  }
  // The plan reads the quota where the process's cgroup text places it: half a processor decodes on one thread,
  // however idle the machine.
  put("half/cpu.max", "50000 100000\n");
  EXPECT_EQ(orva_multimodal::utils::detail::decoder_threads_now(
                {.cgroup_root = root.path(), .self_cgroup = std::string_view("0::/half\n")}),
            1);
}

// A process held to two processors that its own threads keep busy decodes on one thread; the plan reads the
// processors it may run on, whatever the rest of the machine does. So it does from a reading taken just before
// (a frame lookup's, whose file opened in a few milliseconds): the counters tick every 10 ms, and a span too short
// for them to move is never read as idle.
TEST(VideoDecodePlan, TwoProcessorsKeptBusyDecodeOnOneThread) {
  // Each run is a process of its own, in which no reading was taken before.
  const auto expect_one_thread = [](bool reading_just_taken) {
    orva_test::expect_clean_exit_in_child(
        [reading_just_taken] {
          cpu_set_t allowed;
          CPU_ZERO(&allowed);
          (void)::sched_getaffinity(0, sizeof allowed, &allowed);
          cpu_set_t two;
          CPU_ZERO(&two);
          int held = 0;
          for (int cpu = 0; cpu < CPU_SETSIZE && held < 2; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
              CPU_SET(cpu, &two);
              ++held;
            }
          }
          if (held < 2) return;  // one processor: the single-processor case of the table above
          orva_test::check_in_child(::sched_setaffinity(0, sizeof two, &two) == 0, 2, "the process was not pinned");
          std::atomic<bool> stop{false};
          std::vector<std::thread> spinners;
          for (int i = 0; i < 4; ++i) {
            spinners.emplace_back([&stop] {
              // At the lowest priority the spinners never hold the plan's thread off the processors between its
              // readings, which a fast open leaves microseconds apart.
              (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
              while (!stop.load(std::memory_order_relaxed)) {
              }
            });
          }
          int threads = 0;
          if (reading_just_taken) {
            orva_multimodal::utils::detail::take_processor_reading();
            threads = orva_multimodal::utils::detail::decoder_threads_now();
          } else {
            threads = orva_multimodal::utils::detail::decoder_threads_now({.longest_span = {}});  // a span of its own
          }
          stop.store(true);
          for (auto& spinner : spinners) spinner.join();
          orva_test::check_in_child(threads == 1, 3,
                                    "two busy processors decode on " + std::to_string(threads) + " threads");
        },
        60);
  };
  expect_one_thread(false);
  // A span microseconds long may still see a counter move (another process switched in on those processors), so
  // that one run could read them busy by chance.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("from a reading just taken, run " + std::to_string(run));
    expect_one_thread(true);
  }
}

// What one decode of a file gave: the decoders decodebin plugged, libav's thread setting and a digest
// of every picture's visible samples.
struct Decoded {
  std::vector<std::string> decoders;
  int libav_threads = 0;
  std::vector<std::size_t> pictures;
  std::vector<GstClockTime> durations;  // each picture's
  PictureRate rate{0, 1};               // the pictures' caps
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
  capture.decoded.durations.push_back(GST_BUFFER_DURATION(buffer));
  capture.decoded.rate = {GST_VIDEO_INFO_FPS_N(&info), GST_VIDEO_INFO_FPS_D(&info)};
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

// Constrained baseline (what browsers, IP cameras and x264's ultrafast write, intra refresh included), 8K's level
// 6.0, Main and High with CABAC and B-frames, interlaced: one decoder, libav's, under every plan.
TEST(VideoDecodePlan, EveryPlanDecodesTheSamePicturesWithTheSameDecoder) {
  gst_init(nullptr, nullptr);
  const auto source = [](const char* size) {
    return std::string("videotestsrc pattern=ball num-buffers=30 ! video/x-raw,format=I420,") + size +
           ",framerate=25/1 ! ";
  };
  const struct {
    const char* name;
    const char* size;
    std::string encode;
  } streams[] = {
      {"constrained baseline", "width=160,height=120", "x264enc speed-preset=ultrafast"},
      {"constrained baseline, intra refresh", "width=160,height=120",
       "x264enc speed-preset=ultrafast key-int-max=10 intra-refresh=true"},
      {"constrained baseline at level 6.0", "width=8704,height=32", "x264enc speed-preset=ultrafast"},
      // CABAC, 8x8 transform and B-frames: what cameras and phones record.
      {"high", "width=160,height=120", "x264enc speed-preset=fast bframes=3"},
      {"main", "width=160,height=120", "x264enc speed-preset=fast bframes=2 ! video/x-h264,profile=main"},
      {"interlaced high", "width=160,height=120", "interlace field-pattern=1:1 ! x264enc interlaced=true bframes=2"},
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
    for (const int threads : {1, 2, 4}) {
      SCOPED_TRACE(threads);
      const Decoded planned = decode(file, VideoDecodePlan{.libav_threads = threads});
      EXPECT_EQ(planned.pictures, reference.pictures);
      EXPECT_EQ(planned.decoders, std::vector<std::string>{"avdec_h264"});
      EXPECT_EQ(planned.libav_threads, threads);
    }
  }
}

// VP9 with an alpha channel (WebM alpha_mode=1) decodes to its colour pictures through the plain VP9 decoder,
// as ffmpeg decodes it, under every plan: the alpha decoder bin, whose combiner crashed the host when a window's
// cut reached its two decoders out of step, is never plugged.
TEST(VideoDecodePlan, VideoWithAlphaDecodesToItsColourPicturesAsFfmpegDoes) {
  gst_init(nullptr, nullptr);
  const auto& webm = orva_test::alpha_vp9_webm();
  const auto raw = orva_test::ffmpeg_output({"-i", "{in}", "-f", "rawvideo", "-pix_fmt", "yuv420p"}, "yuv", webm);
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
  for (const VideoDecodePlan& plan : {VideoDecodePlan{.libav_threads = 1}, VideoDecodePlan{.libav_threads = 4}}) {
    SCOPED_TRACE(plan.libav_threads);
    const Decoded decoded = decode(file, plan);
    // Beside the sound's decoder, the plain VP9 decoder and no alpha bin.
    const auto& decoders = decoded.decoders;
    EXPECT_NE(std::find(decoders.begin(), decoders.end(), "vp9dec"), decoders.end());
    EXPECT_EQ(std::find(decoders.begin(), decoders.end(), "vp9alphadecodebin"), decoders.end());
    EXPECT_EQ(decoded.pictures, ffmpeg_pictures);
  }
}

// The picture rate of MPEG-2, as its sequence header (a rate code) and its sequence extension (a fraction of that
// rate, n of two bits and d of five) state it, and as mpegvideoparse reads it (two bits of d).
TEST(VideoDecodePlan, Mpeg2StatesItsRateByItsHeaderAndExtension) {
  // A sequence header of 160x120 whose fourth byte holds the aspect ratio and `code`, then a sequence extension
  // whose sixth byte holds `rate`.
  const auto config = [](std::uint8_t code, std::optional<std::uint8_t> rate) {
    std::vector<std::uint8_t> bytes{0,    0,    1,    0xB3, 0x0A, 0x00, 0x78, static_cast<std::uint8_t>(0x20U | code),
                                    0xFF, 0xFF, 0xE0, 0x18};
    if (rate) bytes.insert(bytes.end(), {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, *rate});
    return bytes;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> config;
    std::optional<PictureRate> stated;
    PictureRate misread;
  } cases[] = {
      {"1 fps as ffmpeg writes it (24 x 1/24)", config(2, 0x17), PictureRate{1, 1}, {8, 1}},
      {"2 fps (24 x 1/12)", config(2, 0x0B), PictureRate{2, 1}, {12, 1}},
      {"below 1 fps (23.976 x 1/32)", config(1, 0x1F), PictureRate{750, 1001}, {6000, 1001}},
      {"25 fps, no fraction", config(3, 0x00), PictureRate{25, 1}, {25, 1}},
      {"60 fps x 2/4 (n 1, d 3)", config(8, 0x23), PictureRate{30, 1}, {120, 1}},
      {"low delay set", config(2, 0x97), PictureRate{1, 1}, {8, 1}},
      {"MPEG-1: no extension", config(3, std::nullopt), std::nullopt, {}},
      {"a reserved rate code", config(9, 0x00), std::nullopt, {}},
      {"rate code 0", config(0, 0x00), std::nullopt, {}},
      {"an extension cut short", {0, 0, 1, 0xB3, 0x0A, 0x00, 0x78, 0x22, 0, 0, 1, 0xB5, 0x14}, std::nullopt, {}},
      {"no sequence header", {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x17}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rate = mpeg2_rate_of(c.config);
    ASSERT_EQ(rate.has_value(), c.stated.has_value());
    if (!rate) continue;
    EXPECT_TRUE(rate->stated.same_as(*c.stated)) << rate->stated.n << "/" << rate->stated.d;
    EXPECT_TRUE(rate->misread.same_as(c.misread)) << rate->misread.n << "/" << rate->misread.d;
  }
}

// Whether a coded picture is an I picture, by the coding type of its first picture header (after its sequence
// header and group of pictures), however its parser flagged it: I, P and B, a header cut short, none, and one
// further in than a picture's headers go.
TEST(VideoDecodePlan, AnMpegPictureIsIntraByItsPictureHeader) {
  // A sequence header and a group of pictures, then a picture header of `type` and a slice's start.
  const auto picture = [](std::uint8_t type) {
    return std::vector<std::uint8_t>{
        0,    0,    1,    0xB3, 0x0A, 0x00, 0x78, 0x22, 0xFF, 0xFF, 0xE0, 0x18, 0,
        0,    1,    0xB8, 0x00, 0x08, 0x00, 0x40, 0,    0,    1,    0x00, 0x00, static_cast<std::uint8_t>(type << 3U),
        0xFF, 0xF8, 0,    0,    1,    0x01};
  };
  std::vector<std::uint8_t> far(kPictureHeaderSearchBytes, 0xFF);
  const auto i_picture = picture(1);
  far.insert(far.end(), i_picture.begin() + 20, i_picture.end());
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool intra;
  } cases[] = {
      {"I", picture(1), true},
      {"P", picture(2), false},
      {"B", picture(3), false},
      {"the header cut after its start code", {0, 0, 1, 0xB3, 0x0A, 0, 0, 1, 0x00, 0x00}, false},
      {"no picture header", {0, 0, 1, 0xB3, 0x0A, 0x00, 0x78, 0x22, 0, 0, 1, 0x01, 0x0F}, false},
      {"the header past the picture's headers", far, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intra_picture(c.bytes), c.intra);
  }
}

// MPEG-2 in a transport stream, whose container states no rate, decodes at the rate its stream states, each
// picture lasting one frame of it, as ffmpeg decodes it: a picture a second (which mpegvideoparse reads as 8 a
// second), two a second, and the 0.749 a second ffmpeg writes for a slower source.
TEST(VideoDecodePlan, Mpeg2DecodesAtTheRateItsStreamStates) {
  gst_init(nullptr, nullptr);
  const struct {
    const char* source_rate;
    PictureRate stated;
  } cases[] = {
      {"1", {1, 1}},
      {"2", {2, 1}},
      {"0.5", {750, 1001}},
      {"25", {25, 1}},
  };
  const orva_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_rate);
    const auto file = orva_test::write_bytes(
        dir, "slides.ts",
        orva_test::ffmpeg_output({"-f", "lavfi", "-i", std::string("testsrc2=s=160x120:d=6:r=") + c.source_rate, "-c:v",
                                  "mpeg2video", "-g", "10", "-q:v", "4"},
                                 "ts"));
    const Decoded decoded = decode(file, VideoDecodePlan{.libav_threads = 1});
    ASSERT_FALSE(decoded.pictures.empty());
    EXPECT_TRUE(decoded.rate.same_as(c.stated)) << decoded.rate.n << "/" << decoded.rate.d;
    const GstClockTime frame =
        gst_util_uint64_scale(GST_SECOND, static_cast<guint64>(c.stated.d), static_cast<guint64>(c.stated.n));
    for (const GstClockTime duration : decoded.durations) {
      EXPECT_NEAR(static_cast<double>(duration), static_cast<double>(frame), 1e3);
    }
  }
}

}  // namespace
