// caption_video VIDEO: captions a video in one language-model request and prints the result as JSON.
//   GOOGLE_API_KEY=... caption_video talk.mp4
//   GOOGLE_API_KEY=... GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:8080 caption_video https://example.com/clip.mp4
// VIDEO is anything the media loader takes: a path, an http(s) URL, an S3 URI, a Google Drive link or
// base64 text. The model is DEFAULT_VIDEO_CAPTIONING_MODEL_ID ("google/gemini-2.5-flash" when unset); the
// key is GOOGLE_API_KEY; GOOGLE_GEMINI_BASE_URL, when set, replaces the Gemini API's address. The video is
// re-encoded at 1 frame per second before it is sent (when GStreamer is available).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"

namespace caption = orva_multimodal::modality_converter::video_to_text::video_to_caption;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s VIDEO\n", argv[0]);
    return 2;
  }
  const char* key = std::getenv("GOOGLE_API_KEY");
  if (key == nullptr || *key == '\0') {
    std::fprintf(stderr, "Set GOOGLE_API_KEY to the API key of the Gemini API.\n");
    return 2;
  }
  try {
    orva_core::Kwargs invoker{{"credentials", std::string(key)}};
    auto captioner = caption::LMBasedVideoToCaption::from_preset("default", &invoker);
    const auto result = orva_core::syncify(captioner->convert(std::string(argv[1])));
    std::puts(result.model_dump().dump(2, ' ', false, orva_core::Json::error_handler_t::replace).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n",
                 e.to_safe_dict().dump(2, ' ', false, orva_core::Json::error_handler_t::replace).c_str());
    return 1;
  }
}
