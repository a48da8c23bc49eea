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
#include <utility>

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
  // The choices of --task, --approach and --strategy are the factory's, which names them when refusing one.
  std::vector<media_files::UsageEntry> options{
      {"--task T", "captioning, mermaid, transcript or auto (the default)",
       media_files::text("a task, such as captioning")},
      {"--approach A", "lm_based, asr, transcript_fetch, or a provider's approach (whisper, qwen, prosa, ...)",
       media_files::text("an approach, such as lm_based")},
      {"--preset P", "a converter preset, such as default or structured",
       media_files::text("a preset, such as default")},
      {"--model-id M", "a provider-qualified model ID, such as openai/whisper-1 or google/gemini-2.5-flash",
       media_files::text("a model ID, such as openai/whisper-1")},
      {"--strategy S", "preset, lmrp or kwargs (default: chosen from the other arguments)",
       media_files::text("a build strategy, such as preset")},
      {"--option name=value",
       "a converter option; the value is read as JSON when it is JSON, as text otherwise",
       {"name=value, such as timeout=60",
        [](std::string_view value) -> std::optional<std::string> {
          const auto equals = value.find('=');
          return equals == std::string_view::npos || equals == 0 ? std::optional<std::string>("") : std::nullopt;
        }},
       media_files::Count::many}};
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
          .environment = media_files::joined(
              {{{"DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "the image captioner's model instead of its preset's"},
                {"DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID",
                 "the language-model transcriber's model instead of its preset's (google/gemini-3.1-flash-lite)"}},
               media_files::provider_usage(),
               media_files::source_usage(),
               media_files::speech_usage(),
               media_files::log_usage()})};
}

// The variable to set when a language-model invoker refused for want of its provider's API key and that
// variable is unset: a preset's own model is known only to the converter it builds.
std::optional<std::string_view> missing_key(const std::string& safe_error) {
  static constexpr std::pair<std::string_view, const char*> kRefusals[] = {
      {"The Google invoker has no credential", "GOOGLE_API_KEY"},
      {"The OpenAI invoker needs an API key", "OPENAI_API_KEY"},
  };
  for (const auto& [refusal, variable] : kRefusals) {
    if (safe_error.find(refusal) != std::string::npos && !orva_core::env_value(variable)) return variable;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orva_multimodal::builder;
  const auto args = media_files::read_arguments(argc, argv, usage_text());
  if (args.status) return *args.status;
  const std::string& source_modality = args.positional[0];
  const std::string& target_modality = args.positional[1];
  const std::string& source = args.positional[2];
  const std::string task = args.value("--task").value_or("auto");
  const auto approach = args.value("--approach");
  const auto strategy = args.value("--strategy");
  const auto preset = args.value("--preset");
  const auto model_id = args.value("--model-id");
  orva_core::Kwargs options;
  for (const auto& option : args.values("--option")) {
    const auto equals = option.find('=');
    const std::string value = option.substr(equals + 1);
    Json parsed = orva_core::parse_json(value, /*allow_exceptions=*/false);
    options.set(option.substr(0, equals), parsed.is_discarded() ? Json(value) : std::move(parsed));
  }
  // The model named here, or the image captioner's model from the environment, refuses to start without
  // the key its provider needs, before anything is built or sent.
  std::optional<std::string> named_model = model_id;
  if (!named_model && source_modality == "image" && task == "captioning") {
    named_model = orva_core::env_value("DEFAULT_IMAGE_CAPTIONING_MODEL_ID");
  }
  if (named_model) {
    if (auto status = media_files::check_keys({*named_model})) return *status;
  }
  // A transcriber built from a model ID alone takes its key as every example passes it (media_files).
  if (model_id && source_modality == "audio" && task == "transcript" && !options.contains("api_key")) {
    if (auto key = media_files::transcriber_key(*model_id)) options.set("api_key", *key);
  }

  try {
    const auto enum_text = [](const std::optional<std::string>& text) {
      return text ? std::optional<EnumText>(*text) : std::nullopt;
    };
    auto converter = build_modality_converter(source_modality, target_modality, task, enum_text(approach), preset,
                                              model_id ? std::optional<ModelIdArg>(*model_id) : std::nullopt,
                                              enum_text(strategy), options);
    const auto result = orva_core::syncify(converter->convert_to_text_result(
        source, orva_core::Kwargs::from_json(media_files::caption_options_json(args))));
    std::puts(media_files::pretty(result.model_dump()).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    const std::string safe = media_files::pretty(e.to_safe_dict());
    if (const auto variable = missing_key(safe)) {
      std::fprintf(stderr, "Set %.*s to the API key of the model provider.\n", static_cast<int>(variable->size()),
                   variable->data());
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
