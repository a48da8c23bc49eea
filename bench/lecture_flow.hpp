// bench/lecture_flow.hpp: the audio-driven hybrid flow on a generated slide lecture, as the benchmarks that
// run it set it up: the Gemini-style transcriber and the language-model video captioner, both talking to a
// loopback Gemini server (bench_gemini::ChildGeminiServer, its base URL in GOOGLE_GEMINI_BASE_URL) that answers
// the transcriber's model of a lecture with its transcript, a segment every 10 s.
//   const bench_gemini::ChildGeminiServer gemini(kCaption, {bench_lecture::transcriber_reply(60)});
//   bench_lecture::Flow flow(60);  auto result = orva_core::syncify(flow.run(Attachment::from_path(...)));
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "flow_vs_loop.hpp"
#include "media_clip.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/gst_backend.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_flows.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "orva_multimodal/schema/caption.hpp"

namespace bench_lecture {

namespace fs = std::filesystem;
namespace hybrid = orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption;

// A lecture of `minutes`: 320x180 slides at 1 fps (a new one every few seconds) over a stereo tone.
inline fs::path lecture_path(int minutes) {
  return bench_media::video_of(minutes * 60, 320, 180, 1, 0, bench_media::Picture::slides);
}

// The Gemini model whose answer is the transcript of a lecture of `minutes`.
inline std::string transcriber_model(int minutes) {
  return "bench-transcriber-" + std::to_string(minutes);
}

// The loopback server's entry for a lecture of `minutes`: its transcriber model and the transcript it answers,
// a segment every 10 s.
inline std::pair<const std::string, std::string> transcriber_reply(int minutes) {
  orva_core::Json list = orva_core::Json::array();
  for (int i = 0; i < minutes * 6; ++i) {
    list.push_back(orva_core::AudioTranscript{
        .text = "words " + std::to_string(i), .start_time = 10.0 * i, .end_time = 10.0 * i + 10.0}
                       .model_dump());
  }
  return {transcriber_model(minutes), orva_core::dump_json(orva_core::Json{{"audio_transcripts", list}})};
}

// The flow set up as a host holds it, its audio extractor metered in the flow's processor cache (the extracted
// sound's size is the extractor's output_bytes). `wrap` stands a processor the flow builds in its cache, such as
// a metered one.
class Flow {
 public:
  explicit Flow(int minutes) : minutes_(minutes) {
    orva_core::Kwargs transcriber_invoker{{"model_id", "google/" + transcriber_model(minutes)},
                                          {"credentials", "bench-key"},
                                          {"config", {{"retry_config", {{"timeout", 600}, {"max_retries", 0}}}}}};
    const auto transcriber =
        orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based::LMBasedAudioToTranscript::
            from_preset("default", &transcriber_invoker);
    orva_core::Kwargs captioner_invoker{{"credentials", "bench-key"},
                                        {"config", {{"retry_config", {{"timeout", 600}, {"max_retries", 0}}}}}};
    const auto captioner =
        orva_multimodal::modality_converter::video_to_text::video_to_caption::LMBasedVideoToCaption::from_preset(
            "default", &captioner_invoker, nullptr, orva_core::Kwargs{{"transform", nullptr}});
    flow_ = std::make_unique<hybrid::HybridVideoToCaption>(
        hybrid::HybridComponents{.video_captioner = captioner, .transcriber = transcriber},
        hybrid::PipelineMode::E2E_COMPREHENSIVE);
    ctx_ = flow_->_get_flow_context();
    extractor_ = orva_multimodal::media_toolkit::MediaToolkit::create<bench_flow::MeteredToolkit>(
        orva_multimodal::media_toolkit::processor::audio_extraction_processor::GstAudioExtractionProcessor::create(),
        extract_);
    ctx_->processors->get_or_build(hybrid::UTILITY_AUDIO_EXTRACTOR, [this] { return extractor_; });
  }

  // Stands `processor` where the flow looks `name` up; call before the first run.
  void stand_in(std::string_view name, orva_multimodal::media_toolkit::ToolkitPtr processor) {
    ctx_->processors->get_or_build(name, [&] { return processor; });
  }

  // One conversion of `video` (the flow its only holder, as the caption pipeline hands a video it read from a
  // path); std::runtime_error unless it gave a segment every 10 s.
  std::optional<hybrid::VideoCaptionMetadata> run(orva_inference::Attachment video) {
    auto result = orva_core::syncify(hybrid::flow_e2e_comprehensive(
        ctx_, std::move(video), caption_data_, orva_core::Kwargs{{"video_duration", minutes_ * 60.0}}));
    if (!result || result->segments.size() != static_cast<std::size_t>(minutes_ * 6)) {
      throw std::runtime_error("the flow gave " + std::to_string(result ? result->segments.size() : 0) + " segments");
    }
    return result;
  }

  // The extracted sound of the last run, in bytes.
  [[nodiscard]] std::size_t sound_bytes() const { return extractor_->output_bytes; }

 private:
  int minutes_;
  std::unique_ptr<hybrid::HybridVideoToCaption> flow_;
  hybrid::FlowContextPtr ctx_;
  bench_flow::Meter extract_{"extract"};
  std::shared_ptr<bench_flow::MeteredToolkit> extractor_;
  orva_multimodal::schema::Caption caption_data_ = orva_multimodal::schema::Caption::model_validate(orva_core::Kwargs{});
};

}  // namespace bench_lecture
