// The hybrid captioner's comprehensive flow beside what a user would write instead.
//   build/release/bench/bench_hybrid_comprehensive
// Comprehensive/<minutes>: the comprehensive flow of a HybridVideoToCaption with a Whisper-style transcriber and
// the language-model video captioner (the flow itself, from the loaded video attachment on) on a 5- and a
// 20-minute 640x360 H.264/AAC video whose transcript has a segment every 10 s, against a hand-written loop
// with the same components: extract the sound, transcribe it with the file name as prompt context, cut one
// clip per transcript segment in one clipper call, caption each clip with its transcript and the earlier
// captions as JSON context, then caption the whole video. Interleaved. The transcriber and the captioner
// talk to loopback OpenAI-compatible and Gemini servers in child processes that answer at once.
// Both sides use the same metered components: the sound extractor and the clipper stand in the flow
// context's processor cache (where the flow looks them up), the transcriber's conversion and the
// captioner's conversion hook are timed by subclasses. So each run's own time is its wall time minus the
// media processors and awaited requests of that same run. Counters are described at BM_Comprehensive.
// The peaks are taken in fresh processes (`<self> --peak flow|loop MINUTES VIDEO PORT`): within one
// process the allocator keeps some of each run's freed memory in the arena of whichever thread freed it,
// so the growth of a later run depends on the runs before it.
// ComprehensivePeak/<5|20|60|120>: the flow's whole-process peak on videos of the same kind up to two hours
// long against ffmpeg's extraction of their sound (see measure_peak); the long ones take a while:
//   build/release/bench/bench_hybrid_comprehensive --benchmark_filter=ComprehensivePeak/60
// LecturePeak/minutes:<60|120|240>/fixed_threshold:<0|1>: the audio-driven flow (the Gemini-style transcriber and
// the language-model video captioner, over the loopback Gemini server) on a 1 fps slide lecture of one, two and
// four hours, its peak beyond the video and the extracted sound (see measure_lecture_peak): what it holds beyond them
// should not grow with the hour. The second figure runs the child with glibc's mapping threshold fixed, as a
// host may: the difference is freed memory the allocator keeps in its threads' arenas.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat_server.hpp"
#include "flow_vs_loop.hpp"
#include "gemini_server.hpp"
#include "lecture_flow.hpp"
#include "media_clip.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/gst_backend.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_flows.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "orva_multimodal/schema/caption.hpp"

namespace {

namespace fs = std::filesystem;
namespace hybrid = orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption;
namespace caption = orva_multimodal::modality_converter::video_to_text::video_to_caption;
namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr;
namespace audio = orva_multimodal::media_toolkit::processor::audio_extraction_processor;
namespace clip = orva_multimodal::media_toolkit::processor::video_clip_processor;
using bench_flow::Clock;
using bench_flow::Meter;
using bench_flow::MeteredCall;
using bench_flow::seconds_since;
using orva_core::Json;
using orva_core::Kwargs;
using orva_inference::Attachment;
using orva_inference::SharedBytes;
using orva_multimodal::media_toolkit::MediaToolkit;
using orva_multimodal::media_toolkit::MediaValue;
using orva_multimodal::modality_converter::ConverterSource;

const char* kCaption = R"({"video_summary": "A test pattern with a tone.", "segments": []})";
const char* kChat = R"({"id": "c", "object": "chat.completion", "choices": []})";

std::string whisper_answer(int minutes) {
  Json segments = Json::array();
  for (int i = 0; i < minutes * 6; ++i) {
    segments.push_back(
        {{"id", i}, {"start", 10.0 * i}, {"end", 10.0 * i + 10.0}, {"text", "words " + std::to_string(i)}});
  }
  return orva_core::dump_json(Json{{"task", "transcribe"},
                                   {"language", "english"},
                                   {"duration", minutes * 60.0},
                                   {"text", "words"},
                                   {"segments", segments}});
}

// The loopback transcription servers' ports, one per length: their answer holds a segment every 10 s.
std::map<int, int>& whisper_ports() {
  static std::map<int, int> ports;
  return ports;
}

// The 640x360 video of `minutes` (10 fps, 300 kbit/s picture), generated once.
fs::path video_path(int minutes) {
  return bench_media::video_of(minutes * 60, 640, 360, 10, 300);
}

// The time of each metered component of a run; reset before each run.
struct Meters {
  Meter extract{"extract"};
  Meter transcribe{"transcribe"};
  Meter clip{"clip"};
  Meter caption{"caption"};
  Meter summary{"summary"};

  [[nodiscard]] std::vector<const Meter*> all() const { return {&extract, &transcribe, &clip, &caption, &summary}; }
  void reset() {
    for (Meter* m : {&extract, &transcribe, &clip, &caption, &summary}) m->seconds = 0;
  }
  [[nodiscard]] double work() const {
    double sum = 0;
    for (const Meter* m : all()) sum += m->seconds;
    return sum;
  }
};

// The Whisper-style transcriber, its conversions metered.
class MeteredWhisper : public asr::ASRBasedOpenAIAudioToText {
 public:
  MeteredWhisper(asr::WhisperOptions options, Meter& meter)
      : asr::ASRBasedOpenAIAudioToText(std::move(options)), meter_(meter) {}

  orva_core::Task<orva_multimodal::modality_converter::audio_to_text::Transcripts> convert(
      std::optional<ConverterSource> audio_source = std::nullopt, Kwargs kwargs = {}) override {
    const MeteredCall call(meter_);
    co_return co_await asr::ASRBasedOpenAIAudioToText::convert(std::move(audio_source), std::move(kwargs));
  }

 private:
  Meter& meter_;
};

// The language-model video captioner, its conversion hook metered (everything after the input's check):
// a call on the whole video is the summary.
class MeteredCaptioner : public caption::LMBasedVideoToCaption {
 public:
  MeteredCaptioner(const caption::LMBasedVideoToCaption& preset, std::size_t whole_bytes, Meter& chunks, Meter& summary)
      : caption::LMBasedVideoToCaption(preset.lm_request_processor, std::nullopt, preset.max_retries),
        whole_bytes_(whole_bytes),
        chunks_(chunks),
        summary_(summary) {}

 protected:
  orva_core::Task<orva_multimodal::schema::TextResult> _convert(
      orva_multimodal::modality_converter::video_to_text::VideoSource source, Kwargs kwargs) override {
    const auto* value = std::get_if<MediaValue>(&source);
    const bool whole =
        value != nullptr && value->attachment() != nullptr && value->attachment()->data.size() == whole_bytes_;
    const MeteredCall call(whole ? summary_ : chunks_);
    co_return co_await caption::LMBasedVideoToCaption::_convert(std::move(source), std::move(kwargs));
  }

 private:
  std::size_t whole_bytes_;
  Meter& chunks_;
  Meter& summary_;
};

// A JSON document attachment, as a user would attach context.
Attachment document(const Json& value, const std::string& name) {
  return Attachment::from_bytes(SharedBytes::copy_of(std::string_view(orva_core::dump_json(value, 2))), name);
}

// The components both sides use, metered, and the flow set up as a host holds it.
class Setup {
 public:
  Setup(const Attachment& source, int minutes, int whisper_port) : source_(source), minutes_(minutes) {
    asr::WhisperOptions options;
    options.api_key = "bench-key";
    options.base_url = "http://127.0.0.1:" + std::to_string(whisper_port) + "/v1";
    options.prompt = std::make_shared<const orva_inference::PromptBuilder>(std::nullopt, "Talk {clean_filename}");
    whisper_ = std::make_shared<MeteredWhisper>(std::move(options), meters.transcribe);
    Kwargs invoker{{"credentials", "bench-key"},
                   {"config", {{"retry_config", {{"timeout", 600}, {"max_retries", 0}}}}}};
    const auto preset =
        caption::LMBasedVideoToCaption::from_preset("default", &invoker, nullptr, Kwargs{{"transform", nullptr}});
    captioner_ = std::make_shared<MeteredCaptioner>(*preset, source.data.size(), meters.caption, meters.summary);
    extractor_ =
        MediaToolkit::create<bench_flow::MeteredToolkit>(audio::GstAudioExtractionProcessor::create(), meters.extract);
    clipper_ = MediaToolkit::create<bench_flow::MeteredToolkit>(clip::GstVideoClipProcessor::create(), meters.clip);
    flow_ = std::make_unique<hybrid::HybridVideoToCaption>(
        hybrid::HybridComponents{.video_captioner = captioner_, .transcriber = whisper_},
        hybrid::PipelineMode::E2E_COMPREHENSIVE);
    ctx_ = flow_->_get_flow_context();
    // The processors the flow would build, in its cache before its first look-up.
    ctx_->processors->get_or_build(hybrid::UTILITY_AUDIO_EXTRACTOR, [this] { return extractor_; });
    ctx_->processors->get_or_build(hybrid::UTILITY_VIDEO_CLIPPER, [this] { return clipper_; });
  }

  // One conversion through the flow; its metered work in seconds.
  double flow_run() {
    meters.reset();
    const auto result = orva_core::syncify(
        hybrid::flow_e2e_comprehensive(ctx_, source_, caption_data_, Kwargs{{"video_duration", minutes_ * 60.0}}));
    if (!result || result->segments.size() != static_cast<std::size_t>(minutes_ * 6)) {
      throw std::runtime_error("the flow gave " + std::to_string(result ? result->segments.size() : 0) + " segments");
    }
    result_bytes = orva_core::dump_json(result->model_dump()).size();
    return meters.work();
  }

  // What a user would write with the same components; its metered work in seconds.
  double loop_run() {
    meters.reset();
    double captioner_calls = 0;
    const Attachment sound = orva_core::syncify(extractor_->process(source_)).as_attachment();
    const std::string name = source_.filename.value_or("");
    whisper_->set_prompt_context(Json{{"filename", name}, {"clean_filename", name.substr(0, name.rfind('.'))}});
    const auto transcripts = orva_core::syncify(whisper_->convert(sound.data.to_vector()));
    std::vector<clip::ClipWindow> windows;
    for (const auto& t : transcripts) windows.emplace_back(t.start_time, t.end_time);
    Kwargs options;
    options.set_object("process_config", std::make_shared<const clip::GstVideoClipProcessConfig>(windows));
    const auto clips = orva_core::syncify(clipper_->process(source_, std::move(options))).as_list();
    clip_bytes = 0;
    std::vector<std::string> captions;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const Attachment& piece = clips[i].as_attachment();
      clip_bytes += piece.data.size();
      auto context = std::make_shared<orva_multimodal::schema::MultimodalContext>();
      context->items.emplace_back(document(Json::array({transcripts[i].model_dump()}), "transcripts.json"));
      if (!captions.empty()) {
        const auto from = captions.size() > 10 ? captions.end() - 10 : captions.begin();
        context->items.emplace_back(document(Json{{"description", "Captions of the preceding segments."},
                                                  {"captions", std::vector<std::string>(from, captions.end())}},
                                             "previous_segment_captions.json"));
      }
      Kwargs request;
      request.set_object("multimodal_context", context);
      std::vector<std::uint8_t> bytes = piece.data.to_vector();
      const auto start = Clock::now();
      captions.push_back(orva_core::syncify(captioner_->convert(std::move(bytes), std::move(request))).result);
      captioner_calls += seconds_since(start);
    }
    std::vector<std::uint8_t> whole = source_.data.to_vector();
    const auto start = Clock::now();
    (void)orva_core::syncify(captioner_->convert(std::move(whole), Kwargs{}));
    captioner_calls += seconds_since(start);
    chunks = clips.size();
    input_checks_s = captioner_calls - meters.caption.seconds - meters.summary.seconds;
    return meters.work();
  }

  Meters meters;
  std::size_t result_bytes = 0;  // of the last flow run: the result as JSON text
  std::size_t chunks = 0;        // of the last loop run
  std::size_t clip_bytes = 0;    // of the last loop run
  double input_checks_s = 0;     // the last loop run's captioner calls beyond their conversion hooks

 private:
  const Attachment& source_;
  int minutes_;
  std::shared_ptr<MeteredWhisper> whisper_;
  std::shared_ptr<MeteredCaptioner> captioner_;
  std::shared_ptr<bench_flow::MeteredToolkit> extractor_;
  std::shared_ptr<bench_flow::MeteredToolkit> clipper_;
  std::unique_ptr<hybrid::HybridVideoToCaption> flow_;
  hybrid::FlowContextPtr ctx_;
  orva_multimodal::schema::Caption caption_data_ = orva_multimodal::schema::Caption::model_validate(Kwargs{});
};

// `<self> --peak flow|loop MINUTES VIDEO PORT`: one conversion of VIDEO in a fresh process (the video read and
// the components set up first), its peak resident growth recorded phase by phase; writes "whole KiB" (the
// growth), "process KiB" (the process's peak resident size: the growth over what it held before), for the flow
// "result KiB" (its result as JSON text) and one "PHASE KiB" line per metered phase.
bool run_peak_if_asked(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "--peak") != 0) return false;
  const bool flow = std::strcmp(argv[2], "flow") == 0;
  gst_init(nullptr, nullptr);
  const Attachment source = Attachment::from_path(argv[4]);
  Setup setup(source, std::stoi(argv[3]), std::stoi(argv[5]));
  bench_flow::PhasePeaks peaks;
  bench_flow::PhasePeaks::active() = &peaks;
  const long resident_kib = bench_memory::status_kib("VmRSS:");
  peaks.start();
  (void)(flow ? setup.flow_run() : setup.loop_run());
  const long whole_kib = peaks.finish();
  std::printf("whole %ld\n", whole_kib);
  std::printf("process %ld\n", resident_kib + whole_kib);
  if (flow) std::printf("result %ld\n", static_cast<long>(setup.result_bytes / 1024));
  for (const auto& [phase, kib] : peaks.phases()) std::printf("%s %ld\n", phase.c_str(), kib);
  bench_flow::PhasePeaks::active() = nullptr;
  return true;
}

// `<self> --lecture-peak MINUTES VIDEO`: one conversion of the lecture VIDEO through the audio-driven flow in a
// fresh process (the video read and the captioner set up first, the video handed to the flow as the caption
// pipeline hands a video it read from a path: the flow its only holder); writes "whole KiB" (the resident growth),
// "held KiB" (the live heap's peak growth, bench_memory::LiveHeapPeak), "result KiB" (the result as JSON text) and
// "sound KiB" (the extracted sound the transcriber uploads).
bool run_lecture_peak_if_asked(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "--lecture-peak") != 0) return false;
  gst_init(nullptr, nullptr);
  Attachment source = Attachment::from_path(argv[3]);
  bench_lecture::Flow flow(std::stoi(argv[2]));
  bench_flow::PhasePeaks peaks;
  peaks.start();
  bench_memory::LiveHeapPeak held;
  const auto result = flow.run(std::move(source));
  const long held_kib = held.finish();
  const long whole_kib = peaks.finish();
  std::printf("whole %ld\n", whole_kib);
  std::printf("held %ld\n", held_kib);
  std::printf("result %ld\n", static_cast<long>(orva_core::dump_json(result->model_dump()).size() / 1024));
  std::printf("sound %ld\n", static_cast<long>(flow.sound_bytes() / 1024));
  return true;
}

// The median, over `runs` fresh processes, of each figure `<self> --peak SIDE ...` writes, in MB.
std::map<std::string, double> fresh_process_peaks(const std::string& side, int minutes, int runs) {
  std::map<std::string, std::vector<double>> figures;
  for (int i = 0; i < runs; ++i) {
    const std::string command = fs::read_symlink("/proc/self/exe").string() + " --peak " + side + " " +
                                std::to_string(minutes) + " " + video_path(minutes).string() + " " +
                                std::to_string(whisper_ports().at(minutes));
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("the measuring process did not start");
    char name[64];
    long kib = 0;
    while (std::fscanf(pipe, "%63s %ld", name, &kib) == 2) figures[name].push_back(kib * 1024.0 / 1e6);
    if (::pclose(pipe) != 0 || !figures.contains("whole")) throw std::runtime_error("the measuring process failed");
  }
  std::map<std::string, double> out;
  for (const auto& [name, values] : figures) out[name] = bench_media::median(values);
  return out;
}

// Flow and loop interleaved, their order swapped every round, after one uncounted run of each in the
// process (its first conversion pays plugin loading and the threads' allocator arenas, not a video's
// cost). Counters: flow_s, loop_s, flow_vs_loop, medians_ratio, work_s, loop_work_s, own_pct and loop_own_pct (medians
// over the rounds, see bench_flow::FlowVsLoop; the work is each run's own extraction, transcription, clipping and
// captioner conversions), check_s (the loop's captioner calls beyond their conversion hooks: the captioner's input
// check, which the own time of both sides holds), the medians of each metered component's time, the flow's (extract_s,
// transcribe_s, clip_s, caption_s, summary_s) and the loop's (loop_extract_s ...), chunks, source_MB, clips_MB; then
// peak_beyond_MB: the median over three fresh processes of the resident growth during one flow conversion
// beyond its result (the source is resident before it starts, and the clips wait on disk for their turn, so
// nothing else is the flow's to hold; the growth includes what a first conversion maps once, the plugins'
// code), and the same medians phase by phase, each the growth over the resident size
// before the conversion: peak_extract_MB, peak_transcribe_MB, peak_clip_MB, peak_caption_MB (the largest
// chunk call) and peak_summary_MB.
void measure(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const Attachment source = Attachment::from_path(video_path(minutes));
  Setup setup(source, minutes, whisper_ports().at(minutes));
  bench_flow::FlowVsLoop runs;
  std::vector<double> checks;
  static bool warmed = false;
  if (!warmed) {
    (void)setup.flow_run();
    (void)setup.loop_run();
    warmed = true;
  }
  // Each side's time per metered component, so that a difference in work shows where it is.
  std::map<std::string, std::vector<double>> phase_s;
  const auto keep_phases = [&](const std::string& side) {
    for (const Meter* m : setup.meters.all()) phase_s[side + m->phase + "_s"].push_back(m->seconds);
  };
  for (auto _ : state) {
    runs.round(
        [&] {
          const double work = setup.flow_run();
          keep_phases("");
          return work;
        },
        [&] {
          const double work = setup.loop_run();
          keep_phases("loop_");
          checks.push_back(setup.input_checks_s);
          return work;
        });
  }
  runs.report(state);
  for (const auto& [name, values] : phase_s) state.counters[name] = bench_media::median(values);
  state.counters["check_s"] = bench_media::median(checks);
  state.counters["chunks"] = static_cast<double>(setup.chunks);
  state.counters["source_MB"] = static_cast<double>(source.data.size()) / 1e6;
  const double clips_mb = static_cast<double>(setup.clip_bytes) / 1e6;
  state.counters["clips_MB"] = clips_mb;
  const auto peaks = fresh_process_peaks("flow", minutes, 3);
  state.counters["peak_beyond_MB"] = peaks.at("whole") - peaks.at("result");
  for (const auto& [phase, mb] : peaks) {
    if (phase != "whole" && phase != "result" && phase != "process") state.counters["peak_" + phase + "_MB"] = mb;
  }
}

// ComprehensivePeak/<minutes>: the flow's whole-process peak on a video of 5 to 120 minutes against
// ffmpeg's on the extraction of the same file's sound to MP3 (`ffmpeg -i in.mp4 -vn -c:a libmp3lame out.mp3`:
// the flow's extractor writes MP3 by default), the two interleaved, one run of each per iteration (two
// iterations, one at 120 minutes). Counters: flow_peak_MB (the process's peak resident size, the video read
// whole before the flow starts), ffmpeg_peak_MB, source_MB, sound_MB (ffmpeg's MP3), peak_beyond_MB and the
// phases' peaks as for Comprehensive, medians over the iterations.
void measure_peak(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const fs::path video = video_path(minutes);
  const std::string sound = (bench_media::folder() / "extracted.mp3").string();
  std::map<std::string, std::vector<double>> figures;
  std::vector<double> ffmpeg_peaks;
  std::size_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        for (const auto& [name, mb] : fresh_process_peaks("flow", minutes, 1)) figures[name].push_back(mb);
      } else {
        ffmpeg_peaks.push_back(bench_memory::measure_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                                              video.string(), "-vn", "-c:a", "libmp3lame", sound})
                                   .peak_mib *
                               1048576.0 / 1e6);
      }
    }
    ++round;
  }
  state.counters["flow_peak_MB"] = bench_media::median(figures.at("process"));
  state.counters["ffmpeg_peak_MB"] = bench_media::median(ffmpeg_peaks);
  state.counters["source_MB"] = static_cast<double>(fs::file_size(video)) / 1e6;
  state.counters["sound_MB"] = static_cast<double>(fs::file_size(sound)) / 1e6;
  state.counters["peak_beyond_MB"] =
      bench_media::median(figures.at("whole")) - bench_media::median(figures.at("result"));
  for (const auto& [phase, values] : figures) {
    if (phase != "whole" && phase != "result" && phase != "process") {
      state.counters["peak_" + phase + "_MB"] = bench_media::median(values);
    }
  }
}

// LecturePeak/minutes:<m>/fixed_threshold:<0|1>: one conversion of the lecture per iteration, each in a fresh
// process, under the allocator as it comes (0) or with its mapping threshold fixed (1, bench_memory::Allocator). Counters
// (medians over the iterations): peak_beyond_MB, the resident growth during the conversion beyond its result
// and the extracted sound (the video is resident before it starts; the growth includes what a first
// conversion maps once, the plugins' code); held_beyond_MB, the live heap's peak growth beyond the same two
// (bench_memory::LiveHeapPeak: what the flow and the libraries under it hold in allocated blocks; the rest of
// peak_beyond_MB is freed memory the allocator keeps, and code and stacks); growth_MB (the whole growth),
// sound_MB, source_MB, segments.
void measure_lecture_peak(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const fs::path video = bench_lecture::lecture_path(minutes);
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    const std::string command =
        bench_memory::allocator_prefix(static_cast<bench_memory::Allocator>(state.range(1))) +
        fs::read_symlink("/proc/self/exe").string() + " --lecture-peak " + std::to_string(minutes) + " " +
        video.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("the measuring process did not start");
    char name[64];
    long kib = 0;
    std::map<std::string, double> run;
    while (std::fscanf(pipe, "%63s %ld", name, &kib) == 2) run[name] = kib * 1024.0 / 1e6;
    if (::pclose(pipe) != 0 || run.size() != 4) throw std::runtime_error("the measuring process failed");
    for (const auto& [figure, mb] : run) figures[figure].push_back(mb);
  }
  const double whole = bench_media::median(figures.at("whole"));
  const double sound = bench_media::median(figures.at("sound"));
  state.counters["peak_beyond_MB"] = whole - bench_media::median(figures.at("result")) - sound;
  state.counters["held_beyond_MB"] =
      bench_media::median(figures.at("held")) - bench_media::median(figures.at("result")) - sound;
  state.counters["growth_MB"] = whole;
  state.counters["sound_MB"] = sound;
  state.counters["source_MB"] = static_cast<double>(fs::file_size(video)) / 1e6;
  state.counters["segments"] = minutes * 6;
}

// A failure (a conversion that went wrong, a measuring process that failed) ends this benchmark with its
// reason, and the program goes on to the next one and stops its servers.
template <void (*Measure)(benchmark::State&)>
void guarded(benchmark::State& state) {
  try {
    Measure(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
void BM_Comprehensive(benchmark::State& state) {
  guarded<measure>(state);
}
void BM_ComprehensivePeak(benchmark::State& state) {
  guarded<measure_peak>(state);
}
void BM_LecturePeak(benchmark::State& state) {
  guarded<measure_lecture_peak>(state);
}

}  // namespace

BENCHMARK(BM_Comprehensive)->Name("Comprehensive")->Arg(5)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_Comprehensive)->Name("Comprehensive")->Arg(20)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_ComprehensivePeak)
    ->Name("ComprehensivePeak")
    ->Arg(5)
    ->Arg(20)
    ->Arg(60)
    ->Iterations(2)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ComprehensivePeak)->Name("ComprehensivePeak")->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LecturePeak)->Name("LecturePeak")->Apply(bench_flow::lecture_peak_rows);

int main(int argc, char** argv) {
  if (bench_memory::run_measure_mode_if_asked(argc, argv) || run_peak_if_asked(argc, argv)) return 0;
  if (argc == 4 && std::strcmp(argv[1], "--lecture-peak") == 0) return run_lecture_peak_if_asked(argc, argv) ? 0 : 1;
  // Google Benchmark ends the process on --help before any destructor runs: no servers for it.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return bench_media::run_and_clean_up(argc, argv);
  }
  const bench_chat::ChildChatServer five(kChat, whisper_answer(5));
  const bench_chat::ChildChatServer twenty(kChat, whisper_answer(20));
  const bench_chat::ChildChatServer hour(kChat, whisper_answer(60));
  const bench_chat::ChildChatServer two_hours(kChat, whisper_answer(120));
  whisper_ports() = {{5, five.port()}, {20, twenty.port()}, {60, hour.port()}, {120, two_hours.port()}};
  const bench_gemini::ChildGeminiServer gemini(
      kCaption, {bench_lecture::transcriber_reply(60), bench_lecture::transcriber_reply(120),
                 bench_lecture::transcriber_reply(240)});
  ::setenv("GOOGLE_GEMINI_BASE_URL", gemini.base_url().c_str(), 1);
  return bench_media::run_and_clean_up(argc, argv);
}
