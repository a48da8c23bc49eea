// caption_video VIDEO [--image-captioner] [--preset NAME [--transcriber-model ID]] [--language NAME]
// [--captions N]: captions a video and prints the result as JSON.
//   GOOGLE_API_KEY=... caption_video talk.mp4
//   GOOGLE_API_KEY=... GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:8080 caption_video https://example.com/clip.mp4
//   OPENAI_API_KEY=... DEFAULT_IMAGE_CAPTIONING_MODEL_ID=openai-chat-completions/http://127.0.0.1:8000/v1:my-vlm \
//     caption_video talk.mp4 --image-captioner
//   OPENAI_API_KEY=... GOOGLE_API_KEY=... caption_video talk.mp4 --preset e2e_audio_driven \
//     --transcriber-model openai/whisper-1 --image-captioner
// VIDEO is anything the media loader takes: a path, an http(s) URL, an S3 URI, a Google Drive link or
// base64 text. By default the whole video goes to a language model in one request: the model is
// DEFAULT_VIDEO_CAPTIONING_MODEL_ID ("google/gemini-2.5-flash" when unset), and the video is re-encoded at
// 1 frame per second before it is sent (when GStreamer is available).
// With --image-captioner the hybrid captioner captions the video frame by frame through an image captioner:
// the last of every ten frames and the video's last frame, each a timed segment with its keyframe, the last
// one ending with the video. Its model is DEFAULT_IMAGE_CAPTIONING_MODEL_ID
// (the image preset's own when unset).
// With --preset the hybrid captioner is built from that preset ("e2e_lm_only", "e2e_audio_driven",
// "pelkin_e2e_audio_driven"): --transcriber-model is the audio-driven presets' transcriber (else
// DEFAULT_TRANSCRIBER_MODEL_ID), and --image-captioner adds the image captioner above to it. Without a
// transcriber, or with one that is no provider/model of a transcription provider, the program says so in
// the terms of its options (and exits with 2) before the presets would in theirs (transcriber_kwargs).
// Each model's key comes from its provider's variable (media_files::provider_key); captions are in Indonesian,
// five of them, unless --language and --captions say otherwise.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/preset.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/preset_video_to_caption.hpp"

namespace caption = orva_multimodal::modality_converter::video_to_text::video_to_caption;
namespace hybrid = caption::hybrid_video_to_caption;
namespace image = orva_multimodal::modality_converter::image_to_text::image_to_caption;

namespace {

// What --transcriber-model (and DEFAULT_TRANSCRIBER_MODEL_ID) accepts: a model ID of a transcription
// provider. Said here in the option's terms, before the presets refuse it in theirs (transcriber_kwargs).
media_files::Accepts transcriber_model_id() {
  return {"provider/model, such as openai/whisper-1", [](std::string_view value) -> std::optional<std::string> {
            orva_inference::ModelId id;
            try {
              id = orva_inference::ModelId::from_string(value);
            } catch (const std::invalid_argument&) {
              return "";
            }
            try {
              (void)orva_multimodal::builder::helper::determine_transcript_approach(id);
            } catch (const std::invalid_argument&) {
              return "no transcriber of provider " + id.provider;
            }
            return std::nullopt;
          }};
}

media_files::Usage usage_text() {
  std::vector<media_files::UsageEntry> options{
      {"--image-captioner",
       "caption frame by frame through an image captioner (one frame in ten), or add it to --preset"},
      {"--preset NAME", "a hybrid preset: e2e_lm_only, e2e_audio_driven or pelkin_e2e_audio_driven",
       media_files::one_of<hybrid::HybridPreset>()},
      {"--transcriber-model ID",
       "the audio-driven presets' transcriber, such as openai/whisper-1 (default: DEFAULT_TRANSCRIBER_MODEL_ID)",
       transcriber_model_id()}};
  for (auto& entry : media_files::caption_usage("segment of the video")) options.push_back(std::move(entry));
  media_files::Usage text{
      .synopsis =
          "VIDEO [--image-captioner] [--preset NAME [--transcriber-model ID]] [--language NAME] "
          "[--captions N]",
      .summary =
          "Captions a video and prints the result as JSON: by default the whole video goes to a "
          "language model in one request, re-encoded at 1 frame per second.",
      .arguments = {{"VIDEO", "a path, an http(s) URL, an S3 URI, a Google Drive link or base64 text"}},
      .options = std::move(options),
      .environment = {
          {"DEFAULT_VIDEO_CAPTIONING_MODEL_ID", "the video captioner's model (default: google/gemini-2.5-flash)"},
          {"DEFAULT_IMAGE_CAPTIONING_MODEL_ID",
           "the image captioner's model (default: the image preset's, google/gemini-2.5-flash)"},
          {"DEFAULT_TRANSCRIBER_MODEL_ID",
           "the audio-driven presets' transcriber when --transcriber-model is "
           "left out (no default)"},
      }};
  text.environment = media_files::joined({text.environment, media_files::provider_usage(), media_files::source_usage(),
                                          media_files::gstreamer_usage(), media_files::log_usage()});
  return text;
}

// The model of the image captioner the examples build: DEFAULT_IMAGE_CAPTIONING_MODEL_ID, else the preset's.
std::string image_model() {
  return orva_core::env_value(image::DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV)
      .value_or(std::string(image::PRESET_CONFIG().at(image::ImageCaptionPreset::DEFAULT).model_id));
}

// The model of the language-model video captioner: DEFAULT_VIDEO_CAPTIONING_MODEL_ID, else the preset's.
std::string video_model() {
  return orva_core::env_value(caption::DEFAULT_VIDEO_CAPTIONING_MODEL_ID_ENV)
      .value_or(std::string(caption::DEFAULT_VIDEO_CAPTIONING_MODEL));
}

// Invoker options carrying the key of `model_id`'s provider, when it is set.
orva_core::Kwargs invoker_for(const std::string& model_id) {
  orva_core::Kwargs invoker;
  if (auto key = media_files::key_for(model_id)) invoker.set("credentials", *key);
  return invoker;
}

}  // namespace

int main(int argc, char** argv) {
  const media_files::Usage usage = usage_text();
  const auto args = media_files::read_arguments(argc, argv, usage);
  if (args.status) return *args.status;
  const std::string& video = args.positional[0];
  const bool frame_by_frame = args.has("--image-captioner");
  const std::optional<std::string> preset = args.value("--preset");
  std::optional<std::string> transcriber_model = args.value("--transcriber-model");
  const bool audio_driven = preset && *preset != orva_multimodal::to_string(hybrid::HybridPreset::E2E_LM_ONLY);
  if (transcriber_model && !audio_driven) {
    return media_files::bad_argument(argv[0], usage,
                                     "--transcriber-model " + media_files::in_quotes(*transcriber_model) +
                                         " needs an audio-driven --preset: e2e_audio_driven or "
                                         "pelkin_e2e_audio_driven.");
  }
  if (audio_driven && !transcriber_model) {
    // The presets' own fallback, said here in the terms of this program's options.
    transcriber_model = orva_core::env_value(hybrid::DEFAULT_TRANSCRIBER_MODEL_ID_ENV);
    if (!transcriber_model) {
      return media_files::bad_argument(argv[0], usage,
                                       "--preset " + *preset +
                                           " needs a transcriber: give --transcriber-model provider/model, such "
                                           "as openai/whisper-1, or set DEFAULT_TRANSCRIBER_MODEL_ID.");
    }
    if (auto line = media_files::refusal(hybrid::DEFAULT_TRANSCRIBER_MODEL_ID_ENV, transcriber_model_id(),
                                         *transcriber_model)) {
      return media_files::bad_argument(argv[0], usage, *line);
    }
  }

  // The models this run will use, and so the keys it needs.
  std::vector<std::string> models;
  if (frame_by_frame) models.push_back(image_model());
  if (!preset && !frame_by_frame) models.push_back(video_model());
  if (preset && *preset == "e2e_lm_only") models.push_back(video_model());
  if (transcriber_model) models.push_back(*transcriber_model);
  if (auto status = media_files::check_keys(models)) return *status;

  try {
    std::shared_ptr<image::LMBasedImageToCaption> image_captioner;
    if (frame_by_frame) {
      orva_core::Kwargs invoker = invoker_for(image_model());
      image_captioner = image::LMBasedImageToCaption::from_preset("default", &invoker);
    }
    std::shared_ptr<caption::BaseVideoToCaption> captioner;
    if (preset) {
      orva_core::Kwargs options;
      if (transcriber_model) {
        orva_core::Json transcriber{{"model_id", *transcriber_model}};
        if (auto key = media_files::transcriber_key(*transcriber_model)) transcriber["api_key"] = *key;
        options.set("transcriber_kwargs", std::move(transcriber));
      }
      // "e2e_lm_only": the video captioner's invoker reads its provider's key from the environment.
      options.set_object("image_captioner", image_captioner);
      captioner = hybrid::HybridVideoToCaption::from_preset(*preset, std::move(options));
    } else if (image_captioner) {
      captioner = std::make_shared<hybrid::HybridVideoToCaption>(
          hybrid::HybridComponents{.image_captioner = image_captioner}, hybrid::PipelineMode::DIRECT_LM_CAPTION);
    } else {
      orva_core::Kwargs invoker = invoker_for(video_model());
      captioner = caption::LMBasedVideoToCaption::from_preset("default", &invoker);
    }
    const auto result = orva_core::syncify(
        captioner->convert(video, orva_core::Kwargs::from_json(media_files::caption_options_json(args))));
    std::puts(media_files::pretty(result.model_dump()).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n", media_files::pretty(e.to_safe_dict()).c_str());
    return 1;
  }
}
