// A host application that calls the full library alone: it builds and drops the transcribers over an
// endpoint of its own (which own the service clients), a captioner and an audio-driven video captioner,
// handing them options as the README does (orva_core::Kwargs, flat and nested), then extracts one video frame.
// A test double of the host raises the library's own errors, caught by their family and by their standard kind.
// `consumer_frames <video>` prints "transcribers ok", "errors ok" and "frame ok <bytes>", or the error and its
// cause, and exits non-zero.
#include <cstdio>
#include <exception>
#include <orva_multimodal/exceptions.hpp>
#include <orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp>
#include <orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp>
#include <orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp>
#include <orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp>
#include <orva_multimodal/utils/video_utils.hpp>
#include <string>
#include <system_error>

namespace {

namespace ex = orva_multimodal::exceptions;

// What a host's test double of a converter does: refuses its settings, or fails to find its source.
[[noreturn]] void test_double(bool settings) {
  if (settings) throw ex::ComponentConfigError({.component = "Test double", .parameter = "model", .next_step = "Fix."});
  throw ex::MediaSourceNotFoundError({.source_path = "clip.mp4"});
}

// Whether each error is caught as the README says, by its family and by its standard kind, and copied.
bool errors_caught() {
  bool ok = true;
  try {
    test_double(true);
  } catch (const ex::MultimodalError& e) {
    ok = ok && e.class_name() == "ComponentConfigError" && e.to_safe_dict()["code"] == "ORVA-MM-INVALID-CONFIG";
  }
  try {
    test_double(true);
  } catch (const ex::ComponentConfigError& e) {
    const ex::ComponentConfigError copy = e;
    ok = ok && std::string(copy.what()) == e.what() && copy.verbose().find("Test double") != std::string::npos;
  }
  try {
    test_double(false);
  } catch (const std::system_error& e) {
    ok = ok && std::string(e.what()).find("clip.mp4") != std::string::npos;
  }
  return ok;
}

void print_chain(const std::exception& e) {
  std::printf("error: %s\n", e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    print_chain(cause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    namespace transcript = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript;
    {
      transcript::asr::ASRBasedOpenAIAudioToText whisper({.api_key = "NOKEY", .base_url = "http://127.0.0.1:9/v1"});
      transcript::asr::ASRBasedQwenAudioToText qwen({.base_url = "http://127.0.0.1:9/v1"});
      const orva_core::Kwargs transcriber_invoker{{"credentials", "NOKEY"}};
      const auto lm = transcript::lm_based::LMBasedAudioToTranscript::from_preset("default", &transcriber_invoker);
      namespace caption = orva_multimodal::modality_converter::image_to_text::image_to_caption;
      orva_core::Kwargs captioner_invoker;
      captioner_invoker.set("credentials", "NOKEY");
      captioner_invoker.set("config", {{"retry_config", {{"timeout", 30}}}});
      const auto captioner = caption::LMBasedImageToCaption::from_preset("default", &captioner_invoker);
      // Nested options: JSON objects built, copied and read in the host.
      namespace hybrid = orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption;
      orva_core::Kwargs options{
          {"transcriber_kwargs",
           {{"model_id", "openai/whisper-1"}, {"api_key", "NOKEY"}, {"base_url", "http://127.0.0.1:9/v1"}}}};
      options.set_object("image_captioner", captioner);
      const auto video = hybrid::HybridVideoToCaption::from_preset(hybrid::HybridPreset::E2E_AUDIO_DRIVEN, options);
    }
    std::printf("transcribers ok\n");
    if (!errors_caught()) return 1;
    std::printf("errors ok\n");
    const auto png = orva_multimodal::utils::extract_video_frame_at_timestamp(argv[1], 0.0);
    std::printf("frame ok %zu\n", png.size());
    return png.empty() ? 1 : 0;
  } catch (const std::exception& e) {
    print_chain(e);
    return 1;
  }
}
