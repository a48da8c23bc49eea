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
// (code, message, reference id) and exit 1; a usage error exits 2. --model-id names the model of an image
// preset's invoker (the builder refuses it where an image converter would not read it) as well as a
// transcriber's, and is a usage error where no transcriber would read it.
// --language and --captions are the caption options of the conversion (Indonesian and five captions unless
// given); a conversion that takes neither (a transcript, a mermaid diagram) warns that those given are not used.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/builder/helper/resolve_transcript_approach.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/preset_audio_to_transcript.hpp"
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
      {"--model-id M",
       "a provider-qualified model ID, such as openai/whisper-1 or google/gemini-2.5-flash: an image preset's model "
       "or a transcriber's (refused where no converter reads one)",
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

// Where --model-id goes on audio: a transcriber the builder makes from the model ID reads it (a language-model
// transcriber's invoker, or a speech-recognition converter's model and address options); the builder itself
// gives an image preset's invoker the model, and refuses it where an image converter would not read it.
// Returns the line refusing --model-id where no transcriber would read it (so that nothing goes to another
// provider than the one named), or none. A conversion the builder refuses anyway is let through to that
// refusal, which says why.
std::optional<std::string> transcript_model_id_refusal(const std::string& model_id, const std::string& source,
                                                       const std::string& task,
                                                       const std::optional<std::string>& approach,
                                                       const std::optional<std::string>& preset,
                                                       const std::optional<std::string>& strategy,
                                                       const orva_core::Kwargs& options) {
  using orva_multimodal::ModalityConverterApproach;
  using orva_multimodal::ModalityConverterBuildStrategy;
  using orva_multimodal::ModalityConverterTask;
  namespace builder = orva_multimodal::builder;
  if (source != "audio") return std::nullopt;
  const std::string given = "--model-id " + media_files::in_quotes(model_id);
  // The strategy the builder takes: the one named, else the one the preset and the options imply.
  const std::string chosen =
      strategy ? *strategy : std::string(to_string(builder::helper::determine_build_strategy(preset, options)));
  const std::string lmrp_refusal = given +
                                   " is not used with --strategy lmrp, whose lmrp_config names the model: put the "
                                   "model in lmrp_config's model_id, or build from a --preset.";
  const std::string kwargs_refusal = given +
                                     " is not used with --strategy kwargs, where the converter's own options name "
                                     "its parts: build from a --preset, such as default.";
  if (ModalityConverterTask::AUTO == task) {
    return given + " is not used with --task auto on audio: give --task transcript and an --approach.";
  }
  if (ModalityConverterTask::TRANSCRIPT != task || !approach) return std::nullopt;
  if (ModalityConverterBuildStrategy::LMRP == chosen) return lmrp_refusal;
  const auto [resolved, provider] = builder::helper::resolve_transcript_approach(*approach);
  if (ModalityConverterApproach::LM_BASED == resolved) {
    // The builder gives the model to the preset's invoker, and to nothing when the converter is built from
    // its own options.
    return strategy && ModalityConverterBuildStrategy::KWARGS == *strategy ? std::optional(kwargs_refusal)
                                                                           : std::nullopt;
  }
  // A speech-recognition or transcript-fetch converter reads the model ID's name and address as its "model"
  // and "base_url" options, when it has them. Its class: the entry of the model ID's provider in the approach's
  // provider table, as the converter loaders give it.
  if (ModalityConverterApproach::ASR != resolved && ModalityConverterApproach::TRANSCRIPT_FETCH != resolved) {
    return std::nullopt;
  }
  try {
    // The provider the model ID implies; one that no invoker speaks to ("snowflake/ai-transcribe") is taken as
    // written before the '/', '-' read as '_', as the builder takes it.
    std::string named = model_id.substr(0, model_id.find('/'));
    try {
      named = builder::helper::determine_transcript_provider(orva_inference::ModelId::from_string(model_id));
    } catch (const std::exception&) {
      std::replace(named.begin(), named.end(), '-', '_');
    }
    if (provider && *provider != named) return std::nullopt;  // the builder refuses the pair, saying why
    const auto path = ModalityConverterApproach::ASR == resolved
                          ? builder::ASR_TRANSCRIPT_PROVIDER_REGISTRY.get(named)
                          : builder::TRANSCRIPT_FETCH_PROVIDER_REGISTRY.get(named);
    if (!path) return std::nullopt;
    const auto& converter_class = builder::converter_loaders().load(*path);
    const auto parameters = converter_class.parameters;
    if (orva_core::accepts_any_keyword(parameters) || orva_core::declares_keyword(parameters, "model") ||
        orva_core::declares_keyword(parameters, "base_url")) {
      return std::nullopt;
    }
    const std::string label(builder::PROVIDER_BY_CONVERTER_PATH.get(*path).value_or(converter_class.name));
    return given + " is not used by the " + label + " transcriber, which reads no model: leave it out.";
  } catch (const std::exception&) {
    return std::nullopt;  // a model ID or an approach the builder refuses, with its own error
  }
}

// The model of a language-model transcriber built from `preset` without --model-id: the invoker options'
// model_id, else DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID, else the preset's own. None for another conversion, and
// where the options carry a credential of their own (the preset then needs no key from the environment).
std::optional<std::string> transcriber_preset_model(const std::string& source, const std::string& task,
                                                    const std::optional<std::string>& approach,
                                                    const std::optional<std::string>& preset,
                                                    const std::optional<std::string>& strategy,
                                                    const orva_core::Kwargs& options) {
  namespace lm_based = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based;
  using orva_multimodal::ModalityConverterBuildStrategy;
  if (source != "audio" || orva_multimodal::ModalityConverterTask::TRANSCRIPT != task || !approach || !preset ||
      (strategy && ModalityConverterBuildStrategy::PRESET != *strategy) ||
      orva_core::is_truthy(options, orva_multimodal::builder::helper::LMRP_CONFIG_KEY) ||
      orva_multimodal::ModalityConverterApproach::LM_BASED !=
          orva_multimodal::builder::helper::resolve_transcript_approach(*approach).first) {
    return std::nullopt;
  }
  const auto named_preset = orva_multimodal::try_from_string<lm_based::AudioTranscriptPreset>(*preset);
  if (!named_preset || options.contains("api_key") || options.contains("credentials")) return std::nullopt;
  Json invoker = Json::object();
  if (const auto* value = options.find("lm_invoker_kwargs")) {
    const auto* json = std::get_if<Json>(value);
    if (json == nullptr || !json->is_object()) return std::nullopt;  // the builder refuses it
    invoker = *json;
  }
  if (invoker.contains("api_key") || invoker.contains("credentials")) return std::nullopt;
  if (const auto model = invoker.find("model_id"); model != invoker.end()) {
    return model->is_string() ? std::optional(model->get<std::string>()) : std::nullopt;
  }
  return orva_core::env_value("DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID")
      .value_or(std::string(lm_based::preset_entry(*named_preset).model_id));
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
  if (model_id) {
    if (auto refusal =
            transcript_model_id_refusal(*model_id, source_modality, task, approach, preset, strategy, options)) {
      return media_files::bad_argument(argv[0], usage_text(), *refusal);
    }
  }
  // The caption options are read by the image captioner alone.
  if (source_modality == "audio" || (source_modality == "image" && task == "mermaid")) {
    const std::string converter =
        source_modality == "audio" ? (approach ? *approach + " transcript" : std::string("transcript")) : task;
    for (const auto& [option, what] :
         {std::pair<const char*, const char*>{"--language", "language"}, {"--captions", "number of captions"}}) {
      if (const auto value = args.value(option)) {
        media_files::warn_option_unused(converter, what, option, *value, {"image captioning"});
      }
    }
  }
  // The model named here, the image captioner's model from the environment, or the model of a language-model
  // transcriber's preset refuses to start without the key its provider needs, before anything is built or
  // sent.
  std::optional<std::string> named_model = model_id;
  if (!named_model && source_modality == "image" && task == "captioning") {
    named_model = orva_core::env_value("DEFAULT_IMAGE_CAPTIONING_MODEL_ID");
  }
  if (!named_model) {
    named_model = transcriber_preset_model(source_modality, task, approach, preset, strategy, options);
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
