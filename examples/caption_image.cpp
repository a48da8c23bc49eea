// caption_image SOURCE [PRESET]: captions an image and prints the result as JSON.
//   GOOGLE_API_KEY=... caption_image photo.jpg
//   OPENAI_API_KEY=... DEFAULT_IMAGE_CAPTIONING_MODEL_ID=openai-chat-completions/http://127.0.0.1:8000/v1:my-vlm \
//     caption_image https://example.com/cat.png structured
// SOURCE is anything the media loader takes: a path, an http(s) URL, an S3 URI, a Google Drive link or
// base64 text. PRESET is "default", "structured", "pelkin-eng-svlm" or "keyframe_captioning".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "media_files.hpp"

namespace caption = orva_multimodal::modality_converter::image_to_text::image_to_caption;

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    std::printf("usage: %s SOURCE [PRESET]\n", argv[0]);
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s SOURCE [PRESET]\n", argv[0]);
    return 2;
  }
  const std::string source = argv[1];
  const std::string preset = argc == 3 ? argv[2] : "default";

  // The model the preset will use, to know which key it needs.
  std::string model_id;
  if (const char* env = std::getenv(caption::DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV)) {
    model_id = env;
  } else if (auto member = orva_multimodal::try_from_string<caption::ImageCaptionPreset>(preset)) {
    model_id = std::string(caption::PRESET_CONFIG().at(*member).model_id);
  }
  const bool google = model_id.rfind("google/", 0) == 0;
  const char* key_variable = google ? "GOOGLE_API_KEY" : "OPENAI_API_KEY";
  const char* key = std::getenv(key_variable);
  if (!model_id.empty() && (key == nullptr || *key == '\0')) {
    std::fprintf(stderr, "Set %s to the API key of the model provider (model: %s).\n", key_variable, model_id.c_str());
    return 2;
  }

  try {
    orva_core::Kwargs invoker;
    if (key != nullptr) invoker.set("credentials", std::string(key));
    auto captioner = caption::LMBasedImageToCaption::from_preset(preset, &invoker);
    const auto result = orva_core::syncify(captioner->convert(source));
    std::puts(media_files::pretty(result.model_dump()).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n", media_files::pretty(e.to_safe_dict()).c_str());
    return 1;
  }
}
