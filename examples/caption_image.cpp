// caption_image SOURCE [PRESET] [--language NAME] [--captions N]: captions an image and prints the result as
// JSON.
//   GOOGLE_API_KEY=... caption_image photo.jpg
//   OPENAI_API_KEY=... DEFAULT_IMAGE_CAPTIONING_MODEL_ID=openai-chat-completions/http://127.0.0.1:8000/v1:my-vlm \
//     caption_image https://example.com/cat.png structured --language English --captions 3
// SOURCE is anything the media loader takes: a path, an http(s) URL, an S3 URI, a Google Drive link or
// base64 text. PRESET is "default", "structured", "pelkin-eng-svlm" or "keyframe_captioning". Captions are in
// Indonesian, five of them, unless --language and --captions say otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"

namespace caption = orva_multimodal::modality_converter::image_to_text::image_to_caption;

namespace {

media_files::Usage usage_text() {
  media_files::Usage text{
      .synopsis = "SOURCE [PRESET] [--language NAME] [--captions N]",
      .summary = "Captions an image with a language model and prints the result as JSON.",
      .arguments = {{"SOURCE", "a path, an http(s) URL, an S3 URI, a Google Drive link or base64 text"},
                    {"PRESET", "default (the default), structured, pelkin-eng-svlm or keyframe_captioning",
                     media_files::one_of<caption::ImageCaptionPreset>(), media_files::Count::optional}},
      .options = media_files::caption_usage(),
      .environment = {
          {"DEFAULT_IMAGE_CAPTIONING_MODEL_ID",
           "the model instead of the preset's (openai-chat-completions/<address>:<model> for any "
           "OpenAI-compatible server)"},
      }};
  text.environment = media_files::joined(
      {text.environment, media_files::provider_usage(), media_files::source_usage(), media_files::log_usage()});
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = media_files::read_arguments(argc, argv, usage_text());
  if (args.status) return *args.status;
  const std::string& source = args.positional[0];
  const std::string preset = args.positional.size() == 2 ? args.positional[1] : "default";

  // The model the preset will use, to know which key it needs.
  const std::string model_id =
      orva_core::env_value(caption::DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV)
          .value_or(std::string(
              caption::PRESET_CONFIG().at(orva_multimodal::from_string<caption::ImageCaptionPreset>(preset)).model_id));
  if (auto status = media_files::check_keys({model_id})) return *status;

  try {
    orva_core::Kwargs invoker;
    if (auto key = media_files::key_for(model_id)) invoker.set("credentials", *key);
    auto captioner = caption::LMBasedImageToCaption::from_preset(preset, &invoker);
    const auto result = orva_core::syncify(
        captioner->convert(source, orva_core::Kwargs::from_json(media_files::caption_options_json(args))));
    std::puts(media_files::pretty(result.model_dump()).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n", media_files::pretty(e.to_safe_dict()).c_str());
    return 1;
  }
}
