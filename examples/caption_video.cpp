// caption_video VIDEO [--image-captioner] [--preset NAME [--transcriber-model ID]]: captions a video and
// prints the result as JSON.
//   GOOGLE_API_KEY=... caption_video talk.mp4
//   GOOGLE_API_KEY=... GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:8080 caption_video https://example.com/clip.mp4
//   OPENAI_API_KEY=... DEFAULT_IMAGE_CAPTIONING_MODEL_ID=openai-chat-completions/http://127.0.0.1:8000/v1:my-vlm \
//     caption_video talk.mp4 --image-captioner
//   OPENAI_API_KEY=... GOOGLE_API_KEY=... caption_video talk.mp4 --preset e2e_audio_driven \
//     --transcriber-model openai/whisper-1 --image-captioner
// VIDEO is anything the media loader takes: a path, an http(s) URL, an S3 URI, a Google Drive link or
// base64 text. By default the whole video goes to a language model in one request: the model is
// DEFAULT_VIDEO_CAPTIONING_MODEL_ID ("google/gemini-2.5-flash" when unset), the key GOOGLE_API_KEY, and the
// video is re-encoded at 1 frame per second before it is sent (when GStreamer is available).
// With --image-captioner the hybrid captioner captions the video frame by frame through an image captioner:
// the last of every ten frames and the video's last frame, each a timed segment with its keyframe, the last
// one ending with the video. Its model is DEFAULT_IMAGE_CAPTIONING_MODEL_ID
// (the image preset's own when unset); the key is GOOGLE_API_KEY for a "google/" model, else OPENAI_API_KEY.
// With --preset the hybrid captioner is built from that preset ("e2e_lm_only", "e2e_audio_driven",
// "pelkin_e2e_audio_driven"): --transcriber-model is the audio-driven presets' transcriber (else
// DEFAULT_TRANSCRIBER_MODEL_ID; an "openai/" model gets the key OPENAI_API_KEY, a "google/" one GOOGLE_API_KEY), and
// --image-captioner adds the image captioner above to it.
// GOOGLE_GEMINI_BASE_URL, when set, replaces the Gemini API's address.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"

namespace caption = orva_multimodal::modality_converter::video_to_text::video_to_caption;
namespace hybrid = caption::hybrid_video_to_caption;
namespace image = orva_multimodal::modality_converter::image_to_text::image_to_caption;

namespace {

// The key variable of `model_id`'s provider, or null when it is not set (after saying which one to set).
const char* provider_key(const std::string& model_id) {
  const char* variable = model_id.rfind("google/", 0) == 0 ? "GOOGLE_API_KEY" : "OPENAI_API_KEY";
  const char* key = std::getenv(variable);
  if (key == nullptr || *key == '\0') {
    std::fprintf(stderr, "Set %s to the API key of the model provider (model: %s).\n", variable, model_id.c_str());
    return nullptr;
  }
  return key;
}

// GOOGLE_API_KEY, or null when it is not set (after saying so).
const char* gemini_key() {
  const char* key = std::getenv("GOOGLE_API_KEY");
  if (key == nullptr || *key == '\0') {
    std::fprintf(stderr, "Set GOOGLE_API_KEY to the API key of the Gemini API.\n");
    return nullptr;
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view video;
  bool frame_by_frame = false;
  std::optional<std::string> preset;
  std::optional<std::string> transcriber_model;
  bool usage_error = argc < 2;
  for (int i = 1; i < argc && !usage_error; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--image-captioner" && !frame_by_frame) {
      frame_by_frame = true;
    } else if ((arg == "--preset" || arg == "--transcriber-model") && i + 1 < argc) {
      auto& slot = arg == "--preset" ? preset : transcriber_model;
      usage_error = slot.has_value();
      slot = argv[++i];
    } else if (video.empty() && !arg.starts_with("--")) {
      video = arg;
    } else {
      usage_error = true;
    }
  }
  if (usage_error || video.empty() || (transcriber_model && !preset)) {
    std::fprintf(stderr, "usage: %s VIDEO [--image-captioner] [--preset NAME [--transcriber-model ID]]\n", argv[0]);
    return 2;
  }
  try {
    std::shared_ptr<image::LMBasedImageToCaption> image_captioner;
    if (frame_by_frame) {
      const char* env = std::getenv(image::DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV);
      const std::string model_id =
          env != nullptr && *env != '\0'
              ? std::string(env)
              : std::string(image::PRESET_CONFIG().at(image::ImageCaptionPreset::DEFAULT).model_id);
      const char* key = provider_key(model_id);
      if (key == nullptr) return 2;
      orva_core::Kwargs invoker{{"credentials", std::string(key)}};
      image_captioner = image::LMBasedImageToCaption::from_preset("default", &invoker);
    }
    std::shared_ptr<caption::BaseVideoToCaption> captioner;
    if (preset) {
      orva_core::Kwargs options;
      if (transcriber_model) {
        orva_core::Json transcriber{{"model_id", *transcriber_model}};
        if (transcriber_model->starts_with("openai/") || transcriber_model->starts_with("google/")) {
          const char* key = provider_key(*transcriber_model);
          if (key == nullptr) return 2;
          transcriber["api_key"] = key;
        }
        options.set("transcriber_kwargs", std::move(transcriber));
      }
      if (*preset == "e2e_lm_only" && gemini_key() == nullptr) return 2;
      options.set_object("image_captioner", image_captioner);
      captioner = hybrid::HybridVideoToCaption::from_preset(*preset, std::move(options));
    } else if (image_captioner) {
      captioner = std::make_shared<hybrid::HybridVideoToCaption>(
          hybrid::HybridComponents{.image_captioner = image_captioner}, hybrid::PipelineMode::DIRECT_LM_CAPTION);
    } else {
      const char* key = gemini_key();
      if (key == nullptr) return 2;
      orva_core::Kwargs invoker{{"credentials", std::string(key)}};
      captioner = caption::LMBasedVideoToCaption::from_preset("default", &invoker);
    }
    const auto result = orva_core::syncify(captioner->convert(std::string(video)));
    std::puts(media_files::pretty(result.model_dump()).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n", media_files::pretty(e.to_safe_dict()).c_str());
    return 1;
  }
}
