// bench/profile_media.cpp: profile_media with rich metadata against what a user would call directly on the
// same bytes, in the same run, interleaved:
//   - libmediainfo fed as the library feeds it (ParseSpeed 0, from memory, blocks of 4 KiB doubling up to
//     1 MiB, jumping where it asks), reading the same six facts;
//   - for images, a header reader: libmagic on a kept handle plus libvips opening the buffer (header only).
//   build/release/bench/bench_profile_media [iterations, default 200]
// Inputs, generated once with GStreamer and libvips: H.264 MP4s of 60 s and 6 min (the index grows with the
// duration), the 300 s 720p H.264/AAC clip of the media benchmarks (about 81 MB, above the rich probe's
// 64 MiB input bound, so its profile holds no rich facts), a 60 s MP3 and JPEGs of 1 and 24 megapixels. For
// each: minimum and median of every column and both ratios of the medians; the floor that applies is
// libmediainfo for audio and video, the header reader for images. The profile also identifies the format
// with libmagic, which the direct call does not; "sniff" shows that part alone. Below each video row: its
// size, the duration, frame rate and picture size libmediainfo reads from the bytes, and the rise of the
// process's peak resident memory during one profile and during one libmediainfo read.
#include <MediaInfo/MediaInfo.h>
#include <magic.h>
#include <gst/gst.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "media_clip.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes run_pipeline(const std::string& description, const fs::path& out) {
  // Bounded, so a stuck encoder fails the benchmark instead of hanging it.
  orva_core::GstPipelineGuard::launch(description).play_to_end(600 * GST_SECOND);
  std::ifstream in(out, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(out);
  return bytes;
}

Bytes make_media(const std::string& name, const std::string& encode) {
  const fs::path out = fs::temp_directory_path() / ("orva_bench_" + name);
  return run_pipeline(encode + " ! filesink location=" + out.string(), out);
}

// H.264 at 320x240, 25 fps, 200 kbit/s: a small picture, so the index (entries per frame) dominates its
// growth, and both stay below the rich probe's input bound (64 MiB).
Bytes make_h264(int seconds) {
  return make_media("h264_" + std::to_string(seconds) + ".mp4",
                    "videotestsrc num-buffers=" + std::to_string(seconds * 25) +
                        " ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc speed-preset=ultrafast "
                        "bitrate=200 key-int-max=50 ! mp4mux");
}

Bytes make_mp3(int seconds) {
  return make_media("audio.mp3", "audiotestsrc num-buffers=" + std::to_string(seconds * 44100 / 1024) +
                                     " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! "
                                     "id3v2mux");
}

Bytes make_jpeg(int width, int height) {
  VipsImage* noise = nullptr;
  if (vips_gaussnoise(&noise, width, height, nullptr) != 0) throw std::runtime_error("vips_gaussnoise");
  void* buf = nullptr;
  size_t len = 0;
  const int rc = vips_jpegsave_buffer(noise, &buf, &len, "Q", 90, nullptr);
  g_object_unref(noise);
  const orva_core::CHandle<void, g_free> owned(buf);
  if (rc != 0) throw std::runtime_error("vips_jpegsave_buffer");
  return Bytes(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
}

// libmediainfo on the same bytes, fed block by block as the library feeds it (a first block of 4 KiB,
// doubling up to 1 MiB, back to 4 KiB after a jump), reading the same six facts; `facts`, when given,
// receives the duration, frame rate and picture size as text.
std::size_t mediainfo_direct(const Bytes& bytes, std::string* facts = nullptr) {
  MediaInfoLib::MediaInfo mi;
  mi.Option(L"ParseSpeed", L"0");
  const auto total = static_cast<ZenLib::int64u>(bytes.size());
  mi.Open_Buffer_Init(total, 0);
  std::size_t pos = 0;
  std::size_t block = 4 * 1024;
  while (pos < bytes.size()) {
    const std::size_t n = std::min(block, bytes.size() - pos);
    const std::size_t status = mi.Open_Buffer_Continue(bytes.data() + pos, n);
    pos += n;
    block = std::min<std::size_t>(block * 2, 1024 * 1024);
    if ((status & 0x08) != 0) break;
    const ZenLib::int64u next = mi.Open_Buffer_Continue_GoTo_Get();
    if (next != static_cast<ZenLib::int64u>(-1)) {
      if (next >= total) break;
      pos = static_cast<std::size_t>(next);
      block = 4 * 1024;
      mi.Open_Buffer_Init(total, next);
    }
  }
  mi.Open_Buffer_Finalize();
  std::size_t seen = 0;
  using namespace MediaInfoLib;
  seen += mi.Get(Stream_General, 0, L"Duration").size();
  seen += mi.Get(Stream_Video, 0, L"Width").size() + mi.Get(Stream_Video, 0, L"Height").size();
  seen += mi.Get(Stream_Video, 0, L"FrameRate").size();
  seen += mi.Get(Stream_Audio, 0, L"SamplingRate").size() + mi.Get(Stream_Audio, 0, L"Channel(s)").size();
  seen += mi.Get(Stream_Image, 0, L"Width").size();
  if (facts != nullptr) {
    const auto text = [&](stream_t kind, const wchar_t* field) {
      const std::wstring value = mi.Get(kind, 0, field);
      return std::string(value.begin(), value.end());
    };
    *facts = "duration " + text(Stream_General, L"Duration") + " ms, " + text(Stream_Video, L"FrameRate") + " fps, " +
             text(Stream_Video, L"Width") + "x" + text(Stream_Video, L"Height");
  }
  return seen;
}

// The header reader a user would write for an image: the type from libmagic (a handle kept across calls),
// the size from libvips opening the buffer, which reads the header and decodes no pixel.
std::size_t header_direct(magic_t cookie, const Bytes& bytes) {
  const char* type = magic_buffer(cookie, bytes.data(), bytes.size());
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return type != nullptr ? 1 : 0;
  }
  const std::size_t seen = static_cast<std::size_t>(vips_image_get_width(image) + vips_image_get_height(image));
  g_object_unref(image);
  return seen + (type != nullptr ? 1 : 0);
}

struct Stats {
  double min_ms;
  double median_ms;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// How far one run of `f` raises the process's peak resident memory above what is resident before it, MiB.
template <class F>
double peak_rise_mib(F&& f) {
  bench_memory::reset_peak();
  const long before = bench_memory::status_kib("VmRSS:");
  f();
  return static_cast<double>(bench_memory::status_kib("VmHWM:") - before) / 1024.0;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const int iterations = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"h264_60s.mp4", make_h264(60)},          {"h264_6min.mp4", make_h264(360)},
      {"clip_720p_300s.mp4", read_file(bench_media::clip())},
      {"audio_60s.mp3", make_mp3(60)},          {"jpeg_1MP.jpg", make_jpeg(1000, 1000)},
      {"jpeg_24MP.jpg", make_jpeg(6000, 4000)},
  };
  magic_t cookie = magic_open(MAGIC_MIME_TYPE);
  if (cookie == nullptr || magic_load(cookie, nullptr) != 0) return 1;
  std::printf("%-15s %9s | %-20s | %-20s | %-20s | %-20s | %s\n", "input", "KiB", "profile min/med ms",
              "libmediainfo min/med", "header min/med", "sniff min/med", "ratio vs mediainfo / vs header (medians)");
  for (const auto& input : inputs) {
    const std::string& name = input.first;
    const Bytes& bytes = input.second;
    // Warm-up: first-use set-up (libmagic's database per thread, MediaInfo's tables) is not the steady cost.
    auto profile = orva_multimodal::utils::profile_media(bytes, true);
    std::size_t sink = mediainfo_direct(bytes) + header_direct(cookie, bytes);
    std::vector<double> ours, direct, header, sniff;
    for (int i = 0; i < iterations; ++i) {
      ours.push_back(time_ms([&] { profile = orva_multimodal::utils::profile_media(bytes, true); }));
      direct.push_back(time_ms([&] { sink += mediainfo_direct(bytes); }));
      header.push_back(time_ms([&] { sink += header_direct(cookie, bytes); }));
      sniff.push_back(time_ms([&] { sink += orva_inference::sniff_mime_type(bytes).size(); }));
    }
    const auto a = stats(ours);
    const auto b = stats(direct);
    const auto h = stats(header);
    const auto c = stats(sniff);
    std::printf("%-15s %9zu | %8.3f / %-9.3f | %8.3f / %-9.3f | %8.3f / %-9.3f | %8.3f / %-9.3f | %.2f / %.2f  %s\n",
                name.c_str(), bytes.size() / 1024, a.min_ms, a.median_ms, b.min_ms, b.median_ms, h.min_ms, h.median_ms,
                c.min_ms, c.median_ms, a.median_ms / b.median_ms, a.median_ms / h.median_ms,
                orva_core::dump_json(profile->to_debug_info(true)).c_str());
    if (sink == 0) std::puts("(the direct readers found nothing)");
    if (profile->modality() == "video") {
      std::string facts;
      const double ours_mib = peak_rise_mib([&] { profile = orva_multimodal::utils::profile_media(bytes, true); });
      const double direct_mib = peak_rise_mib([&] { sink += mediainfo_direct(bytes, &facts); });
      std::printf("  %.1f MB; libmediainfo reads %s; peak rise: profile %.1f MiB, libmediainfo %.1f MiB\n",
                  static_cast<double>(bytes.size()) / 1e6, facts.c_str(), ours_mib, direct_mib);
    }
  }
  magic_close(cookie);
  fs::remove_all(bench_media::folder());
  return 0;
}
