// bench/profile_media.cpp: cost of profiling with rich metadata as media grows.
//   build/release/bench/bench_profile_media
// Videos of about 10, 60 and 100 MiB (motion JPEG in QuickTime, index at the end) and JPEGs of 1 and 24
// megapixels are generated once with GStreamer and libvips. Only headers are read, so the cost should not
// follow the size. Inputs above 64 MiB are profiled without the rich probe, by design.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <vips/vips.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "orva_multimodal/utils/media_profiler.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes run_pipeline(const std::string& description, const fs::path& out) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err);
  if (err || !p) {
    const std::string message = err ? err->message : "cannot build the pipeline";
    if (err) g_error_free(err);
    if (p) gst_object_unref(p);
    throw std::runtime_error(message);
  }
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(p);
  // Bounded, so a stuck encoder fails the benchmark instead of hanging it.
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  if (!ok) throw std::runtime_error("pipeline failed");
  std::ifstream in(out, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(out);
  return bytes;
}

// Motion JPEG of noise at 1280x720 in QuickTime (mp4mux takes no JPEG): about 1.3 MiB a frame, so the
// frame count sets the size.
Bytes make_video(int frames) {
  const fs::path out = fs::temp_directory_path() / ("orva_bench_" + std::to_string(frames) + ".mov");
  return run_pipeline("videotestsrc pattern=snow num-buffers=" + std::to_string(frames) +
                          " ! video/x-raw,width=1280,height=720,framerate=25/1 ! jpegenc quality=95 ! qtmux ! "
                          "filesink location=" +
                          out.string(),
                      out);
}

Bytes make_video_of_size(std::size_t target) {
  const auto probe = make_video(4);
  const double per_frame = static_cast<double>(probe.size()) / 4.0;
  return make_video(std::max(1, static_cast<int>(static_cast<double>(target) / per_frame)));
}

Bytes make_jpeg(int width, int height) {
  VipsImage* noise = nullptr;
  if (vips_gaussnoise(&noise, width, height, nullptr) != 0) throw std::runtime_error("vips_gaussnoise");
  void* buf = nullptr;
  size_t len = 0;
  const int rc = vips_jpegsave_buffer(noise, &buf, &len, "Q", 90, nullptr);
  g_object_unref(noise);
  if (rc != 0) throw std::runtime_error("vips_jpegsave_buffer");
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

const Bytes& fixture(const std::string& name) {
  static std::map<std::string, Bytes> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  constexpr std::size_t MiB = 1024 * 1024;
  Bytes b;
  if (name == "video_10MiB") b = make_video_of_size(10 * MiB);
  if (name == "video_60MiB") b = make_video_of_size(60 * MiB);
  if (name == "video_100MiB") b = make_video_of_size(100 * MiB);
  if (name == "jpeg_1MP") b = make_jpeg(1000, 1000);
  if (name == "jpeg_24MP") b = make_jpeg(6000, 4000);
  return cache.emplace(name, std::move(b)).first->second;
}

void profile(benchmark::State& state, const std::string& name, bool rich) {
  const Bytes& bytes = fixture(name);
  for (auto _ : state) {
    auto p = orva_multimodal::utils::profile_media(bytes, rich);
    benchmark::DoNotOptimize(p);
  }
  state.counters["MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
  const auto p = orva_multimodal::utils::profile_media(bytes, rich);
  state.SetLabel(p->to_debug_info(true).dump());
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (VIPS_INIT(argv[0]) != 0) return 1;
  for (const char* name : {"video_10MiB", "video_60MiB", "video_100MiB", "jpeg_1MP", "jpeg_24MP"}) {
    benchmark::RegisterBenchmark((std::string("rich/") + name).c_str(), [n = std::string(name)](benchmark::State& s) {
      profile(s, n, true);
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("sniff_only/video_100MiB", [](benchmark::State& s) {
    profile(s, "video_100MiB", false);
  })->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
