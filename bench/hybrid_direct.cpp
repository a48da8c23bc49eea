// The hybrid captioner's direct flow with only an image captioner, beside what a user would write instead.
//   build/release/bench/bench_hybrid_direct
// FrameDecoder: the flow's frame decoder (JPEG frames of the 1 fps sample, a stride of ten at a time) against
// `ffmpeg -i sample.mp4 -q:v 3 f%05d.jpg`, interleaved, on the 1 fps sample of a 20-minute 640x360 video.
// FramePath/<minutes>: the direct flow of a HybridVideoToCaption with only an image captioner (the flow itself,
// from the loaded video attachment on: the conversion's own checks before it are the caption pipeline's, shared
// by every video captioner) on a 2- and a 20-minute 640x360 H.264/AAC video against a hand-written loop that calls the same frame sampler, frame decoder and image captioner (the same requests:
// the last frame of each stride of ten, the nine before it and the earlier captions as context), interleaved.
// The image captioner talks to a loopback chat-completions server in a child process that answers at once.
// Counters: flow_s and loop_s (mean wall time), flow_vs_loop, work_s (the loop's pipelines and requests),
// own_pct (the flow's wall time beyond that work, in percent of its wall time), requests per conversion, and
// peak_beyond_MB (the largest growth of the resident set during one flow conversion beyond its 1 fps sample;
// the source is resident before). One flow conversion of each length runs first, uncounted: the first one in a
// process pays what a process pays once (plugin loading, the threads' allocator arenas), not per video.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat_server.hpp"
#include "flow_vs_loop.hpp"
#include "media_clip.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/gst_backend.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_flows.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_frame_decoder.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/schema/caption.hpp"

namespace {

namespace fs = std::filesystem;
namespace hybrid = orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption;
namespace image = orva_multimodal::modality_converter::image_to_text::image_to_caption;
namespace sampling = orva_multimodal::media_toolkit::processor::frame_sampling_processor;
using orva_core::Json;
using orva_core::Kwargs;
using orva_inference::Attachment;
using orva_inference::SharedBytes;
using bench_flow::Clock;
using bench_flow::seconds_since;

const char* kReply =
    R"({"id": "c", "object": "chat.completion", "choices": [{"index": 0, "message": {"role": "assistant", "content": "{\"captions\": [\"A test pattern.\"]}"}, "finish_reason": "stop"}]})";

// A 640x360 H.264/AAC MP4 of `minutes` (x264 ultrafast at 10 fps, AAC stereo), generated once.
const Attachment& video(int minutes) {
  static std::map<int, Attachment> cache;
  if (auto it = cache.find(minutes); it != cache.end()) return it->second;
  gst_init(nullptr, nullptr);
  const fs::path out = bench_media::folder() / ("in_" + std::to_string(minutes) + ".mp4");
  const int seconds = minutes * 60;
  const std::string description =
      "videotestsrc num-buffers=" + std::to_string(seconds * 10) +
      " ! video/x-raw,format=I420,width=640,height=360,framerate=10/1 ! x264enc speed-preset=ultrafast ! h264parse "
      "! mp4mux name=mux ! filesink location=" +
      out.string() + " audiotestsrc num-buffers=" + std::to_string(seconds * 44100 / 1024) +
      " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! voaacenc ! mux.";
  bench_media::run_to_end(description, "video generation failed");
  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cache.emplace(minutes, Attachment::from_bytes(SharedBytes(std::move(bytes)), out.filename().string()))
      .first->second;
}

std::shared_ptr<orva_multimodal::media_toolkit::MediaToolkit> sampler() {
  static const auto s = sampling::GstFrameSamplingProcessor::create(1);
  return s;
}

// The 1 fps sample of `minutes`, made once, also written to a file for ffmpeg.
const Attachment& sample(int minutes) {
  static std::map<int, Attachment> cache;
  if (auto it = cache.find(minutes); it != cache.end()) return it->second;
  Attachment a = orva_core::syncify(sampler()->process(video(minutes))).as_attachment();
  std::ofstream(bench_media::folder() / ("sample_" + std::to_string(minutes) + ".mp4"), std::ios::binary)
      .write(reinterpret_cast<const char*>(a.data.data()), static_cast<std::streamsize>(a.data.size()));
  return cache.emplace(minutes, std::move(a)).first->second;
}

void BM_FrameDecoder(benchmark::State& state) {
  const Attachment& sampled = sample(20);
  const fs::path sample_path = bench_media::folder() / "sample_20.mp4";
  const fs::path frames = bench_media::folder() / "ffmpeg_frames";
  bench_media::interleave(
      state,
      [&] {
        hybrid::detail::JpegFrameStream stream(sampled);
        std::size_t bytes = 0;
        for (;;) {
          const auto stride = orva_core::syncify(stream.next(10));
          if (stride.empty()) break;
          for (const auto& f : stride) bytes += f.data.size();
        }
        return bytes;
      },
      "ffmpeg",
      [&] {
        fs::create_directories(frames);
        bench_media::run_command({"ffmpeg", "-loglevel", "error", "-y", "-i", sample_path.string(), "-q:v", "3",
                                  (frames / "f%05d.jpg").string()});
        std::size_t bytes = 0;
        for (const auto& e : fs::directory_iterator(frames)) bytes += fs::file_size(e.path());
        fs::remove_all(frames);
        return bytes;
      });
}

std::shared_ptr<image::LMBasedImageToCaption> captioner() {
  Kwargs invoker{{"credentials", "bench-key"}, {"config", {{"retry_config", {{"timeout", 600}, {"max_retries", 0}}}}}};
  return image::LMBasedImageToCaption::from_preset("default", &invoker);
}

// What a user would write: sample, decode, and caption the last frame of every stride of ten with the nine
// before it and the earlier captions. Adds the pipelines' and requests' time to `work` and returns the calls.
std::size_t hand_written(const Attachment& source, image::LMBasedImageToCaption& cap, double& work) {
  auto start = Clock::now();
  const Attachment sampled = orva_core::syncify(sampler()->process(source)).as_attachment();
  work += seconds_since(start);
  hybrid::detail::JpegFrameStream stream(sampled);
  std::vector<std::string> captions;
  std::size_t calls = 0;
  for (bool first = true;; first = false) {
    start = Clock::now();
    const auto stride = orva_core::syncify(stream.next(10));
    work += seconds_since(start);
    if (stride.empty() || (stride.size() < 10 && !first)) break;
    auto context = std::make_shared<orva_multimodal::schema::MultimodalContext>();
    for (std::size_t i = 0; i + 1 < stride.size(); ++i) context->items.emplace_back(stride[i]);
    if (!captions.empty()) {
      const std::vector<std::string> window(captions.end() - std::min<std::ptrdiff_t>(10, captions.size()), captions.end());
      const Json doc{{"description", "Captions generated for the preceding video frames."}, {"captions", window}};
      context->items.emplace_back(Attachment::from_bytes(SharedBytes::copy_of(std::string_view(doc.dump(2))),
                                                         "previous_captions.json"));
    }
    Kwargs options;
    options.set_object("multimodal_context", context);
    start = Clock::now();
    const auto out = orva_core::syncify(cap.convert(stride.back().data.to_vector(), std::move(options)));
    work += seconds_since(start);
    captions.push_back(out.result);
    ++calls;
    if (stride.size() < 10) break;
  }
  return calls;
}

void BM_FramePath(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const Attachment& source = video(minutes);
  const std::size_t sample_bytes = sample(minutes).data.size();
  auto cap = captioner();
  hybrid::HybridVideoToCaption flow({.image_captioner = cap});
  const hybrid::FlowContextPtr ctx = flow._get_flow_context();
  const auto caption = orva_multimodal::schema::Caption::model_validate(Kwargs{});
  bench_flow::FlowVsLoop runs;
  std::size_t calls = 0;
  (void)orva_core::syncify(hybrid::flow_direct_lm_caption(ctx, source, caption, Kwargs{{"video_duration", nullptr}}));
  for (auto _ : state) {
    runs.round(
        [&] {
          const auto result = orva_core::syncify(
              hybrid::flow_direct_lm_caption(ctx, source, caption, Kwargs{{"video_duration", nullptr}}));
          if (!result || result->video_summary.empty()) state.SkipWithError("no caption");
        },
        [&](double& work) { calls = hand_written(source, *cap, work); });
  }
  // The source is resident before the flow starts; the sample is made during it.
  runs.report(state, sample_bytes);
  state.counters["requests"] = static_cast<double>(calls);
  state.counters["source_MB"] = static_cast<double>(source.data.size()) / 1e6;
  state.counters["sample_MB"] = static_cast<double>(sample_bytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_FrameDecoder)->Name("FrameDecoder")->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_FramePath)->Name("FramePath")->Arg(2)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_FramePath)->Name("FramePath")->Arg(20)->Iterations(2)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  const bench_chat::ChildChatServer server(kReply);
  ::setenv("DEFAULT_IMAGE_CAPTIONING_MODEL_ID",
           ("openai-chat-completions/http://127.0.0.1:" + std::to_string(server.port()) + "/v1:bench-vlm").c_str(), 1);
  return bench_media::run_and_clean_up(argc, argv);
}
