// The hybrid captioner's direct flow with only an image captioner, beside what a user would write instead.
//   build/release/bench/bench_hybrid_direct
// FrameDecoder: the flow's frame decoder (JPEG frames of the 1 fps sample, a stride of ten at a time) against
// `ffmpeg -i sample.mp4 -q:v 3 f%05d.jpg`, interleaved, on the 1 fps sample of a 20-minute 640x360 video.
// FramePath/<minutes>: the direct flow of a HybridVideoToCaption with only an image captioner (the flow itself,
// from the loaded video attachment on: the conversion's own checks before it are the caption pipeline's, shared
// by every video captioner) on a 2- and a 20-minute 640x360 H.264/AAC video against a hand-written loop that
// calls the same frame sampler, frame decoder and image captioner (the same requests: the last frame of each
// stride of ten, the nine before it and the earlier captions as context), interleaved.
// The image captioner talks to a loopback chat-completions server in a child process that answers at once.
// The sampler's run varies by 5-20 % from run to run on its own (the same in the flow, in the loop and called
// bare), and it is most of both sides' time: each flow run's sampler time is therefore taken in that run (not
// from the loop's), the flow is compared with the loop run beside it in the same round (so that a change of
// the machine's load between rounds falls on both), and every figure is a median over the rounds. Counters
// are described at BM_FramePath. On more than two usable cores the pipelines' decoders take as many threads
// as the process's own cores were idle just before (/proc/stat), so that a run's sampler time also depends on
// the load at its start: the plan each run started under is counted, so that a figure shows whether both sides
// ran alike.
// The peak is taken in fresh processes
// (`<self> --flow-peak VIDEO`): within one process the allocator keeps some of each run's freed memory in
// the arena of whichever thread freed it, so the growth of a later run depends on the runs before it.
// LecturePeak/minutes:<60|120|240>/fixed_threshold:<0|1>: the direct flow's peak on a 1 fps slide lecture of one,
// two and four hours (320x180 slides over a stereo tone), in fresh processes, under the allocator as it comes and
// with its mapping threshold fixed: what the flow holds beyond the video and its sample should not grow with the
// hour.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat_server.hpp"
#include "flow_vs_loop.hpp"
#include "media_clip.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"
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
namespace decoding = orva_multimodal::media_toolkit::processor::backends;
using bench_flow::Clock;
using bench_flow::seconds_since;
using orva_core::Json;
using orva_core::Kwargs;
using orva_inference::Attachment;
using orva_inference::SharedBytes;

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
  // Built as the flow builds its own: the sample holds the pictures alone.
  static const auto s = sampling::GstFrameSamplingProcessor::create(1, Json{{"keep_audio", false}});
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

// The times of one run of the hand-written loop: the whole, and its sampler, decoder and requests.
struct LoopTimes {
  double wall = 0;
  double sampler = 0;
  double decoder = 0;
  double requests = 0;
  std::size_t calls = 0;
};

// What a user would write: sample, decode, and caption the last frame of every stride of ten (and of the
// shorter one at the end) with the frames before it in its stride and the earlier captions.
LoopTimes hand_written(const Attachment& source, image::LMBasedImageToCaption& cap) {
  LoopTimes t;
  const auto begin = Clock::now();
  auto start = begin;
  const Attachment sampled = orva_core::syncify(sampler()->process(source)).as_attachment();
  t.sampler = seconds_since(start);
  hybrid::detail::JpegFrameStream stream(sampled);
  std::vector<std::string> captions;
  for (;;) {
    start = Clock::now();
    const auto stride = orva_core::syncify(stream.next(10));
    t.decoder += seconds_since(start);
    if (stride.empty()) break;
    auto context = std::make_shared<orva_multimodal::schema::MultimodalContext>();
    for (std::size_t i = 0; i + 1 < stride.size(); ++i) context->items.emplace_back(stride[i]);
    if (!captions.empty()) {
      const std::vector<std::string> window(captions.end() - std::min<std::ptrdiff_t>(10, captions.size()),
                                            captions.end());
      const Json doc{{"description", "Captions generated for the preceding video frames."}, {"captions", window}};
      context->items.emplace_back(Attachment::from_bytes(
          SharedBytes::copy_of(std::string_view(orva_core::dump_json(doc, 2))), "previous_captions.json"));
    }
    Kwargs options;
    options.set_object("multimodal_context", context);
    start = Clock::now();
    const auto out = orva_core::syncify(cap.convert(stride.back().data.to_vector(), std::move(options)));
    t.requests += seconds_since(start);
    captions.push_back(out.result);
    ++t.calls;
    if (stride.size() < 10) break;
  }
  t.wall = seconds_since(begin);
  return t;
}

// A captioner set up as a host holds it: the image captioner, the hybrid captioner and its flow context,
// the flow's sampler timed.
struct FlowSetup {
  std::shared_ptr<image::LMBasedImageToCaption> cap = captioner();
  hybrid::HybridVideoToCaption flow{{.image_captioner = cap}};
  hybrid::FlowContextPtr ctx = flow._get_flow_context();
  // The sampler the flow builds, metered where the flow looks it up (its processor cache), so that each flow
  // run's sampling time is known: the pipeline's time varies from run to run by far more than the flow's work.
  bench_flow::Meter sampler_meter{"sample"};
  std::shared_ptr<bench_flow::MeteredToolkit> timed =
      orva_multimodal::media_toolkit::MediaToolkit::create<bench_flow::MeteredToolkit>(sampler(), sampler_meter);
  orva_multimodal::schema::Caption caption = orva_multimodal::schema::Caption::model_validate(Kwargs{});

  FlowSetup() {
    ctx->processors->get_or_build(hybrid::UTILITY_FRAME_SAMPLER, [this] { return timed; });
  }

  std::string run(const Attachment& source) {
    const auto result =
        orva_core::syncify(hybrid::flow_direct_lm_caption(ctx, source, caption, Kwargs{{"video_duration", nullptr}}));
    if (!result || result->video_summary.empty()) throw std::runtime_error("the flow gave no caption");
    return result->video_summary;
  }
};

// `<self> --flow-peak VIDEO`: one flow conversion of VIDEO in a fresh process (the video read and the
// captioner set up first); writes "RSS-before HWM-after sample held" in KiB (sample: the sampler's 1 fps video;
// held: the live heap's peak growth, bench_memory::LiveHeapPeak).
bool run_flow_peak_if_asked(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--flow-peak") return false;
  gst_init(nullptr, nullptr);
  const Attachment source = Attachment::from_path(argv[2]);
  FlowSetup setup;
  bench_memory::reset_peak();
  const long before = bench_memory::status_kib("VmRSS:");
  bench_memory::LiveHeapPeak held;
  (void)setup.run(source);
  const long held_kib = held.finish();
  std::printf("%ld %ld %ld %ld\n", before, bench_memory::status_kib("VmHWM:"),
              static_cast<long>(setup.timed->output_bytes / 1024), held_kib);
  return true;
}

// The resident growth of one flow conversion of `minutes` in a fresh process, in KiB: each process starts
// from the same state, so that the lengths compare (in a process that ran conversions before, the growth
// depends on what the allocator kept of them).
double fresh_process_growth_kib(const fs::path& video, double* sample_kib = nullptr,
                                bench_memory::Allocator allocator = bench_memory::Allocator::as_it_comes,
                                double* held_kib = nullptr) {
  const std::string command = bench_memory::allocator_prefix(allocator) + fs::read_symlink("/proc/self/exe").string() +
                              " --flow-peak " + video.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("the measuring process did not start");
  long before = 0;
  long peak = 0;
  long sample = 0;
  long held = 0;
  const int read = std::fscanf(pipe, "%ld %ld %ld %ld", &before, &peak, &sample, &held);
  if (::pclose(pipe) != 0 || read != 4) throw std::runtime_error("the measuring process failed");
  if (sample_kib != nullptr) *sample_kib = static_cast<double>(sample);
  if (held_kib != nullptr) *held_kib = static_cast<double>(held);
  return static_cast<double>(peak - before);
}

// Flow and loop interleaved, their order swapped every round (an even number of rounds: each side goes first
// equally often), after one uncounted run of each (a process's first conversion pays plugin loading and the
// threads' allocator arenas, not a video's cost). Counters (medians over the rounds): flow_s and loop_s;
// flow_vs_loop, each round's flow wall time over the same round's loop wall time (medians_ratio: flow_s over
// loop_s, which a drift of the machine's load between rounds moves); sampler_ratio and rest_ratio, the same
// per-round ratio split into the sampler and everything after it; work_s (the pipelines and the awaited
// requests: the flow run's own sampler time plus the decoder and request time of the same round's loop),
// own_pct (each round's flow wall time minus its work, in percent of flow_s; loop_own_pct the same for the
// loop: its calls' own overhead beyond the three steps), sampler_s and loop_sampler_s (each side's sampler),
// requests per conversion; flow_plan_threads and loop_plan_threads (the decoder threads of the decoding
// plan at each run's start, averaged over the rounds) and plan_differs_rounds (rounds whose two runs
// started under different plans); then peak_beyond_MB: the median, over three
// fresh processes, of the resident growth during one flow conversion beyond its 1 fps sample (the source is
// resident before it starts; the growth includes what a first conversion maps once, the plugins' code).
void BM_FramePath(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const Attachment& source = video(minutes);
  const std::size_t sample_bytes = sample(minutes).data.size();
  FlowSetup setup;
  std::vector<double> flow_s, loop_s, own_s, work_s, sampler_s, loop_sampler_s, loop_own_s;
  std::vector<double> ratio, sampler_ratio, rest_ratio;
  double flow_threads = 0;
  double loop_threads = 0;
  int plan_differs = 0;
  std::size_t calls = 0;
  std::size_t round = 0;
  (void)setup.run(source);
  (void)hand_written(source, *setup.cap);
  for (auto _ : state) {
    double flow = 0;
    double flow_sampler = 0;
    LoopTimes loop;
    decoding::VideoDecodePlan flow_plan;
    decoding::VideoDecodePlan loop_plan;
    for (int k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        flow_plan = decoding::current_video_decode_plan();
        setup.sampler_meter.seconds = 0;
        const auto start = Clock::now();
        (void)setup.run(source);
        flow = seconds_since(start);
        flow_sampler = setup.sampler_meter.seconds;
      } else {
        loop_plan = decoding::current_video_decode_plan();
        loop = hand_written(source, *setup.cap);
      }
    }
    flow_threads += flow_plan.libav_threads;
    loop_threads += loop_plan.libav_threads;
    if (!(flow_plan == loop_plan)) ++plan_differs;
    const double work = flow_sampler + loop.decoder + loop.requests;
    flow_s.push_back(flow);
    loop_s.push_back(loop.wall);
    work_s.push_back(work);
    own_s.push_back(flow - work);
    sampler_s.push_back(flow_sampler);
    loop_sampler_s.push_back(loop.sampler);
    loop_own_s.push_back(loop.wall - loop.sampler - loop.decoder - loop.requests);
    ratio.push_back(flow / loop.wall);
    sampler_ratio.push_back(flow_sampler / loop.sampler);
    rest_ratio.push_back((flow - flow_sampler) / (loop.wall - loop.sampler));
    calls = loop.calls;
    ++round;
  }
  std::vector<double> growth;
  for (int i = 0; i < 3; ++i) {
    growth.push_back(fresh_process_growth_kib(bench_media::folder() / ("in_" + std::to_string(minutes) + ".mp4")));
  }
  const double flow = bench_media::median(flow_s);
  state.counters["flow_s"] = flow;
  state.counters["loop_s"] = bench_media::median(loop_s);
  state.counters["flow_vs_loop"] = bench_media::median(ratio);
  state.counters["medians_ratio"] = flow / bench_media::median(loop_s);
  state.counters["sampler_ratio"] = bench_media::median(sampler_ratio);
  state.counters["rest_ratio"] = bench_media::median(rest_ratio);
  state.counters["work_s"] = bench_media::median(work_s);
  state.counters["own_pct"] = 100.0 * bench_media::median(own_s) / flow;
  state.counters["sampler_s"] = bench_media::median(sampler_s);
  state.counters["loop_sampler_s"] = bench_media::median(loop_sampler_s);
  state.counters["loop_own_pct"] = 100.0 * bench_media::median(loop_own_s) / bench_media::median(loop_s);
  state.counters["requests"] = static_cast<double>(calls);
  state.counters["flow_plan_threads"] = flow_threads / static_cast<double>(round);
  state.counters["loop_plan_threads"] = loop_threads / static_cast<double>(round);
  state.counters["plan_differs_rounds"] = plan_differs;
  state.counters["peak_beyond_MB"] = (bench_media::median(growth) * 1024.0 - static_cast<double>(sample_bytes)) / 1e6;
  state.counters["source_MB"] = static_cast<double>(source.data.size()) / 1e6;
  state.counters["sample_MB"] = static_cast<double>(sample_bytes) / 1e6;
}

// LecturePeak/minutes:<m>/fixed_threshold:<0|1>: one flow conversion of the lecture per iteration, each in a fresh
// process, under the allocator as it comes (0) or with its mapping threshold fixed (1, bench_memory::Allocator). Counters
// (medians over the iterations): peak_beyond_MB, the resident growth during the conversion (the video is
// resident before it starts; the growth includes what a first conversion maps once, the plugins' code);
// sample_MB, the sampler's 1 fps video, which the flow holds whole while it decodes it (it grows with the hour);
// beyond_sample_MB, the growth beyond it, which should not; held_beyond_sample_MB, the live heap's peak growth
// beyond the sample (bench_memory::LiveHeapPeak: what the flow and the libraries under it hold in allocated
// blocks; the rest of beyond_sample_MB is freed memory the allocator keeps, and the code and stacks a first
// conversion maps); source_MB; requests (one per ten seconds).
void BM_LecturePeak(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const fs::path lecture = bench_media::video_of(minutes * 60, 320, 180, 1, 0, bench_media::Picture::slides);
  std::vector<double> growth;
  std::vector<double> sample;
  std::vector<double> held;
  for (auto _ : state) {
    double sample_kib = 0;
    double held_kib = 0;
    growth.push_back(fresh_process_growth_kib(lecture, &sample_kib,
                                              static_cast<bench_memory::Allocator>(state.range(1)), &held_kib) *
                     1024.0 / 1e6);
    sample.push_back(sample_kib * 1024.0 / 1e6);
    held.push_back(held_kib * 1024.0 / 1e6);
  }
  state.counters["peak_beyond_MB"] = bench_media::median(growth);
  state.counters["sample_MB"] = bench_media::median(sample);
  state.counters["beyond_sample_MB"] = bench_media::median(growth) - bench_media::median(sample);
  state.counters["held_beyond_sample_MB"] = bench_media::median(held) - bench_media::median(sample);
  state.counters["source_MB"] = static_cast<double>(fs::file_size(lecture)) / 1e6;
  state.counters["requests"] = minutes * 6;
}

}  // namespace

BENCHMARK(BM_FrameDecoder)->Name("FrameDecoder")->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_FramePath)->Name("FramePath")->Arg(2)->Iterations(16)->Unit(benchmark::kSecond);
// At 20 minutes one round's flow/loop ratio spreads by about 5 % either way (the sampler's transcode), so
// the median of twelve rounds still moved by 2-3 % between runs; 24 rounds (about 5 minutes) narrow that by
// about a third.
BENCHMARK(BM_FramePath)->Name("FramePath")->Arg(20)->Iterations(24)->Unit(benchmark::kSecond);
BENCHMARK(BM_LecturePeak)->Name("LecturePeak")->Apply(bench_flow::lecture_peak_rows);

int main(int argc, char** argv) {
  if (run_flow_peak_if_asked(argc, argv)) return 0;
  const bench_chat::ChildChatServer server(kReply);
  ::setenv("DEFAULT_IMAGE_CAPTIONING_MODEL_ID",
           ("openai-chat-completions/http://127.0.0.1:" + std::to_string(server.port()) + "/v1:bench-vlm").c_str(), 1);
  return bench_media::run_and_clean_up(argc, argv);
}
