// caption_video VIDEO [--image-captioner]: captions a video and prints the result as JSON.
//   GOOGLE_API_KEY=... caption_video talk.mp4
//   GOOGLE_API_KEY=... GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:8080 caption_video https://example.com/clip.mp4
//   OPENAI_API_KEY=... DEFAULT_IMAGE_CAPTIONING_MODEL_ID=openai-chat-completions/http://127.0.0.1:8000/v1:my-vlm \
//     caption_video talk.mp4 --image-captioner
// VIDEO is anything the media loader takes: a path, an http(s) URL, an S3 URI, a Google Drive link or
// base64 text. By default the whole video goes to a language model in one request: the model is
// DEFAULT_VIDEO_CAPTIONING_MODEL_ID ("google/gemini-2.5-flash" when unset), the key GOOGLE_API_KEY, and the
// video is re-encoded at 1 frame per second before it is sent (when GStreamer is available).
// With --image-captioner the hybrid captioner captions the video frame by frame through an image captioner:
// one frame in ten, each a timed segment with its keyframe. Its model is DEFAULT_IMAGE_CAPTIONING_MODEL_ID
// (the image preset's own when unset); the key is GOOGLE_API_KEY for a "google/" model, else OPENAI_API_KEY.
// GOOGLE_GEMINI_BASE_URL, when set, replaces the Gemini API's address.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "media_files.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  const std::string_view flag = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 || (argc == 3 && flag != "--image-captioner")) {
    std::fprintf(stderr, "usage: %s VIDEO [--image-captioner]\n", argv[0]);
    return 2;
  }
  const bool frame_by_frame = argc == 3;
  try {
    std::shared_ptr<caption::BaseVideoToCaption> captioner;
    if (frame_by_frame) {
      const char* env = std::getenv(image::DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV);
      const std::string model_id = env != nullptr && *env != '\0'
                                       ? std::string(env)
                                       : std::string(image::PRESET_CONFIG().at(image::ImageCaptionPreset::DEFAULT).model_id);
      const char* key = provider_key(model_id);
      if (key == nullptr) return 2;
      orva_core::Kwargs invoker{{"credentials", std::string(key)}};
      captioner = std::make_shared<hybrid::HybridVideoToCaption>(
          hybrid::HybridComponents{.image_captioner = image::LMBasedImageToCaption::from_preset("default", &invoker)},
          hybrid::PipelineMode::DIRECT_LM_CAPTION);
    } else {
      const char* key = std::getenv("GOOGLE_API_KEY");
      if (key == nullptr || *key == '\0') {
        std::fprintf(stderr, "Set GOOGLE_API_KEY to the API key of the Gemini API.\n");
        return 2;
      }
      orva_core::Kwargs invoker{{"credentials", std::string(key)}};
      captioner = caption::LMBasedVideoToCaption::from_preset("default", &invoker);
    }
    const auto result = orva_core::syncify(captioner->convert(std::string(argv[1])));
    std::puts(media_files::pretty(result.model_dump()).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n", media_files::pretty(e.to_safe_dict()).c_str());
    return 1;
  }
}
