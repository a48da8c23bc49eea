// convert: builds a converter with build_modality_converter and converts one source, printing the
// TextResult as JSON (an audio transcript's segments are in its metadata).
//   convert SOURCE_MODALITY TARGET_MODALITY [--task T] [--approach A] [--preset P] [--model-id M]
//           [--strategy S] [--option name=value]... [--language NAME] [--captions N] SOURCE
//   GOOGLE_API_KEY=... convert image text --task captioning --approach lm_based --preset default photo.jpg
//   OPENAI_API_KEY=... convert audio text --task transcript --approach asr --model-id openai/whisper-1 talk.mp3
//   convert image text --task captioning --approach lm_based --preset default \
//     --option 'lm_invoker_kwargs={"credentials": "..."}' photo.jpg
// The parameters are the factory's, with the same names and texts. An option's value is read as JSON when it
// is JSON (numbers, true, {"a": 1}, ...) and as text otherwise. Failures print the library's safe error
// (code, message, reference id) and exit 1; a usage error exits 2. --language and --captions are the caption
// options of the conversion (Indonesian and five captions unless given).
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace {

using orva_core::Json;

media_files::Usage usage_text() {
  std::vector<media_files::UsageEntry> options{
      {"--task T", "captioning, mermaid, transcript or auto (the default)"},
      {"--approach A", "lm_based, asr, transcript_fetch, or a provider's approach (whisper, qwen, prosa, ...)"},
      {"--preset P", "a converter preset, such as default or structured"},
      {"--model-id M", "a provider-qualified model ID, such as openai/whisper-1 or google/gemini-2.5-flash"},
      {"--strategy S", "preset, lmrp or kwargs (default: chosen from the other arguments)"},
      {"--option name=value", "a converter option; the value is read as JSON when it is JSON, as text otherwise"}};
  for (auto& entry : media_files::caption_usage()) options.push_back(std::move(entry));
  return {.synopsis =
              "SOURCE_MODALITY TARGET_MODALITY [--task T] [--approach A] [--preset P] [--model-id M] "
              "[--strategy S] [--option name=value]... [--language NAME] [--captions N] SOURCE",
          .summary =
              "Builds a converter with build_modality_converter and converts SOURCE, printing the "
              "TextResult as JSON.",
          .arguments = {{"SOURCE_MODALITY", "image or audio"},
                        {"TARGET_MODALITY", "text"},
                        {"SOURCE", "a path, an http(s) URL, base64 text or another source the converter takes"}},
          .options = std::move(options),
          .environment = {
              {"GOOGLE_API_KEY", "the key of Gemini models"},
              {"OPENAI_API_KEY",
               "the key of OpenAI models and of the Whisper-style endpoint; optional for an "
               "OpenAI-compatible endpoint named by its address"},
              {"OPENAI_BASE_URL", "the address of an OpenAI-compatible endpoint (default: OpenAI's)"},
              {"GOOGLE_GEMINI_BASE_URL", "another Gemini API address (default: Google's)"},
              {"DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "the image captioner's model instead of its preset's"},
              {"DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID",
               "the language-model transcriber's model instead of its preset's (google/gemini-3.1-flash-lite)"}}};
}

// True when a language-model invoker refused for want of an API key and none is in the environment.
bool missing_key(const std::string& safe_error) {
  for (const char* variable : {"GOOGLE_API_KEY", "OPENAI_API_KEY"}) {
    if (orva_core::env_value(variable)) return false;
  }
  return safe_error.find("no credential") != std::string::npos ||
         safe_error.find("needs an API key") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orva_multimodal::builder;
  if (media_files::wants_help(argc, argv)) return media_files::usage(argv[0], usage_text(), true);
  const auto usage_error = [&] { return media_files::usage(argv[0], usage_text()); };
  if (argc < 4) return usage_error();
  const std::string source_modality = argv[1];
  const std::string target_modality = argv[2];
  std::string task = "auto";
  std::optional<EnumText> approach;
  std::optional<EnumText> strategy;
  std::optional<std::string> preset;
  std::optional<ModelIdArg> model_id;
  orva_core::Kwargs options;
  std::optional<std::string> source;
  media_files::CaptionOptions caption_options;
  bool caption_error = false;
  for (int i = 3; i < argc; ++i) {
    if (media_files::read_caption_option(argc, argv, i, caption_options, caption_error)) {
      if (caption_error) return usage_error();
      continue;
    }
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--task" && has_value) {
      task = argv[++i];
    } else if (arg == "--approach" && has_value) {
      approach = std::string(argv[++i]);
    } else if (arg == "--preset" && has_value) {
      preset = argv[++i];
    } else if (arg == "--model-id" && has_value) {
      model_id = std::string(argv[++i]);
    } else if (arg == "--strategy" && has_value) {
      strategy = std::string(argv[++i]);
    } else if (arg == "--option" && has_value) {
      const std::string_view option = argv[++i];
      const auto equals = option.find('=');
      if (equals == std::string_view::npos || equals == 0) return usage_error();
      const std::string value(option.substr(equals + 1));
      Json parsed = orva_core::parse_json(value, /*allow_exceptions=*/false);
      options.set(std::string(option.substr(0, equals)), parsed.is_discarded() ? Json(value) : std::move(parsed));
    } else if (!source && (arg.empty() || arg.front() != '-' || arg == "-")) {
      source = std::string(arg);
    } else {
      return usage_error();
    }
  }
  if (!source) return usage_error();
  // The model named here, or the image captioner's model from the environment, refuses to start without
  // the key its provider needs, before anything is built or sent.
  std::optional<std::string> named_model = model_id ? std::optional(std::get<std::string>(*model_id)) : std::nullopt;
  if (!named_model && source_modality == "image" && task == "captioning") {
    named_model = orva_core::env_value("DEFAULT_IMAGE_CAPTIONING_MODEL_ID");
  }
  if (named_model) {
    if (auto status = media_files::check_keys({*named_model})) return *status;
  }

  try {
    auto converter =
        build_modality_converter(source_modality, target_modality, task, approach, preset, model_id, strategy, options);
    const auto result = orva_core::syncify(converter->convert_to_text_result(
        *source, orva_core::Kwargs::from_json(media_files::caption_options_json(caption_options))));
    std::puts(media_files::pretty(result.model_dump()).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    const std::string safe = media_files::pretty(e.to_safe_dict());
    if (missing_key(safe)) {
      std::fprintf(stderr,
                   "Set GOOGLE_API_KEY (Gemini models) or OPENAI_API_KEY (OpenAI-compatible models) to the API key "
                   "of the model provider.\n");
      return 2;
    }
    std::fprintf(stderr, "%s\n", safe.c_str());
    return 1;
  } catch (const std::exception& e) {
    // Errors outside the taxonomy (a plain value error of a converter's own checks): their text, redacted.
    std::fprintf(stderr, "error: %s\n", orva_multimodal::utils::redact_text(e.what(), 2000).c_str());
    return 1;
  }
}
