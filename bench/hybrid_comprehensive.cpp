// The hybrid captioner's comprehensive flow beside what a user would write instead.
//   build/release/bench/bench_hybrid_comprehensive
// Comprehensive/<minutes>: the comprehensive flow of a HybridVideoToCaption with a Whisper-style transcriber and
// the language-model video captioner (the flow itself, from the loaded video attachment on) on a 5- and a
// 20-minute 640x360 H.264/AAC video whose transcript has a segment every 10 s, against a hand-written loop
// with the same components: extract the sound, transcribe it with the file name as prompt context, cut one
// clip per transcript segment in one clipper call, caption each clip with its transcript and the earlier
// captions as JSON context, then caption the whole video. Interleaved. The transcriber and the captioner
// talk to loopback OpenAI-compatible and Gemini servers in child processes that answer at once.
// Counters: flow_s and loop_s (mean wall time), flow_vs_loop, work_s (the loop's media processors and
// requests), own_pct (the flow's wall time beyond that work, in percent of its wall time), chunks, and
// peak_beyond_MB (the largest growth of the resident set during one flow conversion beyond its clips, from
// the resident size once the allocator has given back what earlier runs freed; the source is resident
// before). One untimed run of each comes first.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat_server.hpp"
#include "flow_vs_loop.hpp"
#include "gemini_server.hpp"
#include "media_clip.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/gst_backend.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_flows.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "orva_multimodal/schema/caption.hpp"

namespace {

namespace hybrid = orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption;
namespace caption = orva_multimodal::modality_converter::video_to_text::video_to_caption;
namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr;
namespace audio = orva_multimodal::media_toolkit::processor::audio_extraction_processor;
namespace clip = orva_multimodal::media_toolkit::processor::video_clip_processor;
using bench_flow::Clock;
using bench_flow::seconds_since;
using orva_core::Json;
using orva_core::Kwargs;
using orva_inference::Attachment;
using orva_inference::SharedBytes;

const char* kCaption = R"({"video_summary": "A test pattern with a tone.", "segments": []})";
const char* kChat = R"({"id": "c", "object": "chat.completion", "choices": []})";

// The loopback transcription servers, one per length: their answer holds a segment every 10 s.
std::map<int, int>& whisper_ports() {
  static std::map<int, int> ports;
  return ports;
}

std::string whisper_answer(int minutes) {
  Json segments = Json::array();
  for (int i = 0; i < minutes * 6; ++i) {
    segments.push_back(
        {{"id", i}, {"start", 10.0 * i}, {"end", 10.0 * i + 10.0}, {"text", "words " + std::to_string(i)}});
  }
  return Json{{"task", "transcribe"},
              {"language", "english"},
              {"duration", minutes * 60.0},
              {"text", "words"},
              {"segments", segments}}
      .dump();
}

// The 640x360 video of `minutes` as a caller holds it (10 fps, 300 kbit/s picture).
const Attachment& video(int minutes) {
  static std::map<int, Attachment> held;
  if (auto it = held.find(minutes); it != held.end()) return it->second;
  return held.emplace(minutes, Attachment::from_path(bench_media::video_of(minutes * 60, 640, 360, 10, 300)))
      .first->second;
}

std::shared_ptr<asr::ASRBasedOpenAIAudioToText> transcriber(int minutes) {
  asr::WhisperOptions options;
  options.api_key = "bench-key";
  options.base_url = "http://127.0.0.1:" + std::to_string(whisper_ports().at(minutes)) + "/v1";
  options.prompt = std::make_shared<const orva_inference::PromptBuilder>(std::nullopt, "Talk {clean_filename}");
  return std::make_shared<asr::ASRBasedOpenAIAudioToText>(std::move(options));
}

std::shared_ptr<caption::LMBasedVideoToCaption> video_captioner() {
  Kwargs invoker{{"credentials", "bench-key"}, {"config", {{"retry_config", {{"timeout", 600}, {"max_retries", 0}}}}}};
  return caption::LMBasedVideoToCaption::from_preset("default", &invoker, nullptr, Kwargs{{"transform", nullptr}});
}

// A JSON document attachment, as a user would attach context.
Attachment document(const Json& value, const std::string& name) {
  return Attachment::from_bytes(SharedBytes::copy_of(std::string_view(value.dump(2))), name);
}

struct LoopRun {
  std::size_t chunks = 0;
  std::size_t clip_bytes = 0;
};

// What a user would write with the same components. Adds the processors' and requests' time to `work`.
LoopRun hand_written(const Attachment& source, asr::ASRBasedOpenAIAudioToText& whisper,
                     caption::LMBasedVideoToCaption& captioner, double& work) {
  static const auto extractor = audio::GstAudioExtractionProcessor::create();
  static const auto clipper = clip::GstVideoClipProcessor::create();
  auto start = Clock::now();
  const Attachment sound = orva_core::syncify(extractor->process(source)).as_attachment();
  const std::string name = source.filename.value_or("");
  whisper.set_prompt_context(Json{{"filename", name}, {"clean_filename", name.substr(0, name.rfind('.'))}});
  const auto transcripts = orva_core::syncify(whisper.convert(sound.data.to_vector()));
  work += seconds_since(start);
  std::vector<clip::ClipWindow> windows;
  for (const auto& t : transcripts) windows.emplace_back(t.start_time, t.end_time);
  Kwargs options;
  options.set_object("process_config", std::make_shared<const clip::GstVideoClipProcessConfig>(windows));
  start = Clock::now();
  const auto clips = orva_core::syncify(clipper->process(source, std::move(options))).as_list();
  work += seconds_since(start);
  LoopRun run;
  std::vector<std::string> captions;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const Attachment& piece = clips[i].as_attachment();
    run.clip_bytes += piece.data.size();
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
    start = Clock::now();
    const auto out = orva_core::syncify(captioner.convert(piece.data.to_vector(), std::move(request)));
    work += seconds_since(start);
    captions.push_back(out.result);
  }
  start = Clock::now();
  (void)orva_core::syncify(captioner.convert(source.data.to_vector(), Kwargs{}));
  work += seconds_since(start);
  run.chunks = clips.size();
  return run;
}

void BM_Comprehensive(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const Attachment& source = video(minutes);
  const auto whisper = transcriber(minutes);
  const auto captioner = video_captioner();
  hybrid::HybridVideoToCaption flow({.video_captioner = captioner, .transcriber = whisper},
                                    hybrid::PipelineMode::E2E_COMPREHENSIVE);
  const hybrid::FlowContextPtr ctx = flow._get_flow_context();
  const auto caption_data = orva_multimodal::schema::Caption::model_validate(Kwargs{});
  bench_flow::FlowVsLoop runs;
  LoopRun loop;
  // One untimed run of each first: the encoders, the plugin registry and the connections are warm for both.
  (void)orva_core::syncify(
      hybrid::flow_e2e_comprehensive(ctx, source, caption_data, Kwargs{{"video_duration", minutes * 60.0}}));
  {
    double ignored = 0;
    loop = hand_written(source, *whisper, *captioner, ignored);
  }
  for (auto _ : state) {
    runs.round(
        [&] {
          const auto result = orva_core::syncify(
              hybrid::flow_e2e_comprehensive(ctx, source, caption_data, Kwargs{{"video_duration", minutes * 60.0}}));
          if (!result || result->segments.size() != static_cast<std::size_t>(minutes * 6)) {
            state.SkipWithError("unexpected segments");
          }
        },
        [&](double& work) { loop = hand_written(source, *whisper, *captioner, work); });
  }
  runs.report(state, loop.clip_bytes);
  state.counters["chunks"] = static_cast<double>(loop.chunks);
  state.counters["source_MB"] = static_cast<double>(source.data.size()) / 1e6;
  state.counters["clips_MB"] = static_cast<double>(loop.clip_bytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_Comprehensive)->Name("Comprehensive")->Arg(5)->Iterations(4)->Unit(benchmark::kSecond);
BENCHMARK(BM_Comprehensive)->Name("Comprehensive")->Arg(20)->Iterations(2)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  const bench_chat::ChildChatServer five(kChat, whisper_answer(5));
  const bench_chat::ChildChatServer twenty(kChat, whisper_answer(20));
  whisper_ports() = {{5, five.port()}, {20, twenty.port()}};
  const bench_gemini::ChildGeminiServer gemini(kCaption);
  ::setenv("GOOGLE_GEMINI_BASE_URL", gemini.base_url().c_str(), 1);
  return bench_media::run_and_clean_up(argc, argv);
}
