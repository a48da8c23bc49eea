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
// DEFAULT_TRANSCRIBER_MODEL_ID), and --image-captioner adds the image captioner above to it.
// Each model's key comes from its provider's variable (media_files::provider_key); captions are in Indonesian,
// five of them, unless --language and --captions say otherwise.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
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

media_files::Usage usage_text() {
  std::vector<media_files::UsageEntry> options{
      {"--image-captioner",
       "caption frame by frame through an image captioner (one frame in ten), or add it to --preset"},
      {"--preset NAME", "a hybrid preset: e2e_lm_only, e2e_audio_driven or pelkin_e2e_audio_driven"},
      {"--transcriber-model ID",
       "the audio-driven presets' transcriber, such as openai/whisper-1 (default: DEFAULT_TRANSCRIBER_MODEL_ID)"}};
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
  for (auto& entry : media_files::provider_usage()) text.environment.push_back(std::move(entry));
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
  if (media_files::wants_help(argc, argv)) return media_files::usage(argv[0], usage_text(), true);
  std::string_view video;
  bool frame_by_frame = false;
  std::optional<std::string> preset;
  std::optional<std::string> transcriber_model;
  media_files::CaptionOptions caption_options;
  bool usage_error = argc < 2;
  for (int i = 1; i < argc && !usage_error; ++i) {
    const std::string_view arg = argv[i];
    if (media_files::read_caption_option(argc, argv, i, caption_options, usage_error)) continue;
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
  if (usage_error || video.empty() || (transcriber_model && !preset)) return media_files::usage(argv[0], usage_text());

  // The models this run will use, and so the keys it needs.
  std::vector<std::string> models;
  if (frame_by_frame) models.push_back(image_model());
  if (!preset && !frame_by_frame) models.push_back(video_model());
  if (preset && *preset == "e2e_lm_only") models.push_back(video_model());
  if (!transcriber_model && preset && *preset != "e2e_lm_only") {
    transcriber_model = orva_core::env_value(hybrid::DEFAULT_TRANSCRIBER_MODEL_ID_ENV);
  }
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
        if (auto key = media_files::key_for(*transcriber_model)) transcriber["api_key"] = *key;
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
    const auto result = orva_core::syncify(captioner->convert(
        std::string(video), orva_core::Kwargs::from_json(media_files::caption_options_json(caption_options))));
    std::puts(media_files::pretty(result.model_dump()).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n", media_files::pretty(e.to_safe_dict()).c_str());
    return 1;
  }
}
