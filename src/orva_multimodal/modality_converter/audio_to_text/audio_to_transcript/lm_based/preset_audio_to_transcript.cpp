/*
 * Supplies what a preset transcription needs: the prompts, the schema of the reply and a function
 * that assembles an invoker and a prompt builder. The assembly picks a preset entry, fills in the
 * options the caller left out, builds the invoker and then the prompt builder, and reports refused
 * options as configuration errors. The schema placed in the invoker's config and the
 * AudioTranscripts record describe the same reply, so they have to change together.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/preset_audio_to_transcript.hpp"

#include <stdexcept>

#include "../../../converter_support.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/record.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based {

using orva_core::Json;
using orva_core::Kwargs;

// The field names in this text repeat those in the JSON schema and in the record that reads the
// reply. Renaming one of them here alone would ask the model for a shape that the schema does not
// describe.
const std::string_view DEFAULT_SYSTEM_PROMPT =
    "You are a transcription assistant.\n"
    "\n"
    "Your job is to convert audio into structured transcripts.\n"
    "\n"
    "Output format:\n"
    "- Always return at least one item in 'audio_transcripts'.\n"
    "- Each item must include: text, start_time (sec), end_time (sec), lang_id.\n"
    "- start_time and end_time must be absolute seconds counted continuously from 0 at the\n"
    "  beginning of the video. Example: use 62.0 for 1 minute 2 seconds, not 102.0 or 1.02.\n"
    "- Do not reset timestamps back to 0 after 60 seconds.\n"
    "- Segments must be chronological, with no gaps or overlaps.\n"
    "\n"
    "Guidelines:\n"
    "1. Write speech verbatim with correct punctuation and casing.\n"
    "2. Start a new segment on speaker change, using \"Speaker N:\".\n"
    "3. For non-speech (silence, music, noise, visuals), add a segment starting with \"Non-speech:\", set "
    "lang_id=null.\n"
    "4. If audio is unclear, mark it with \"[inaudible]\" or \"[crosstalk]\".\n"
    "5. Use ISO 639-1 codes for lang_id (e.g., 'en', 'id'); use null if unknown.\n"
    "6. Align timestamps closely with actual speech boundaries.\n"
    "7. Never invent or alter speech; preserve original meaning.\n";

const std::string_view DEFAULT_USER_PROMPT = "Please transcribe the audio from the attached media file.";

namespace {

// The model id is only the preset's own suggestion; a model_id from the caller takes its place.
const PresetEntry kGeminiEntry{DEFAULT_SYSTEM_PROMPT, DEFAULT_USER_PROMPT, "google/gemini-3.1-flash-lite"};

Json configure_preset_debug_info() {
  return Json{{"operation", "unknown"}, {"stage", "configure"}, {"modality", "audio"}, {"source_kind", "unknown"}};
}

// An absent key and a JSON null both count as no value. An entry that is not JSON, such as a held
// object, counts as a value.
bool holds_value(const Kwargs& kwargs, std::string_view key) {
  const auto* v = kwargs.find(key);
  if (v == nullptr) return false;
  const auto* j = std::get_if<Json>(v);
  return j == nullptr || !j->is_null();
}

// Whether `a` and `b` hold the same JSON value (an object, held by address, only itself).
bool same_option_value(const Kwargs& kwargs, std::string_view a, std::string_view b) {
  const auto* x = kwargs.find(a);
  const auto* y = kwargs.find(b);
  // Two absent keys are equal, and one absent key differs from a present one. Only after this test
  // may both pointers be dereferenced.
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

}  // namespace

// The reader is given an empty list as the default for the field, so this record can stand for no
// segments, which the converter itself treats as a missing result.
AudioTranscripts AudioTranscripts::model_validate(const Json& data) {
  orva_core::RecordReader r("AudioTranscripts", data);
  AudioTranscripts out;
  out.audio_transcripts = r.get("audio_transcripts", std::vector<orva_core::AudioTranscript>{});
  r.finish();
  return out;
}

Json AudioTranscripts::model_dump() const {
  Json list = Json::array();
  for (const auto& t : audio_transcripts) list.push_back(t.model_dump());
  return Json{{"audio_transcripts", std::move(list)}};
}

// The schema is parsed on the first call and kept for the rest of the program, so the returned
// reference stays valid. lang_id may be null and is not required, which fits non-speech segments.
const Json& AudioTranscripts::json_schema() {
  static const Json schema = orva_core::parse_json(R"({
    "title": "AudioTranscripts",
    "description": "Schema for structured audio transcript responses from LM invokers.",
    "type": "object",
    "properties": {
      "audio_transcripts": {
        "type": "array",
        "items": {
          "type": "object",
          "properties": {
            "text": {"type": "string"},
            "start_time": {"type": "number"},
            "end_time": {"type": "number"},
            "lang_id": {"type": ["string", "null"]}
          },
          "required": ["text", "start_time", "end_time"]
        }
      }
    }
  })");
  return schema;
}

// Pairs the schema with a reader for the reply. The std::any holds an AudioTranscripts, so that is
// the type to cast it to.
orva_inference::ResponseSchema AudioTranscripts::response_schema() {
  return {"AudioTranscripts", json_schema(), [](const Json& reply) -> std::any { return model_validate(reply); }};
}

// The argument is ignored, so a further preset with its own prompts or model needs a choice here.
const PresetEntry& preset_entry(AudioTranscriptPreset /*preset*/) noexcept {
  // One shared entry: DEFAULT is the Gemini preset.
  return kGeminiEntry;
}

PresetComponents get_preset_audio_to_transcript(std::optional<std::string> preset_name, const Kwargs* lm_invoker_kwargs,
                                                const Kwargs* prompt_builder_kwargs) {
  std::optional<AudioTranscriptPreset> preset = AudioTranscriptPreset::DEFAULT;
  // An absent or empty name keeps DEFAULT. An unknown name leaves no preset, and the error then
  // lists the valid values joined by " or ".
  if (preset_name && !preset_name->empty()) preset = try_from_string<AudioTranscriptPreset>(*preset_name);
  if (!preset) {
    std::string values;
    for (const auto& m : members<AudioTranscriptPreset>())
      values += (values.empty() ? "" : " or ") + std::string(m.value);
    throw exceptions::ComponentConfigError({.component = std::string(PRESET_COMPONENT),
                                            .parameter = "preset_name",
                                            .next_step = "Use one of the AudioTranscriptPreset values: " + values + ".",
                                            .debug_info = configure_preset_debug_info()});
  }
  const PresetEntry& entry = preset_entry(*preset);
  // A working copy, so the caller's options stay unchanged. Options handled below are popped from
  // it, and whatever remains is forwarded at the end.
  Kwargs settings = lm_invoker_kwargs != nullptr ? *lm_invoker_kwargs : Kwargs{};
  const Kwargs builder_options = prompt_builder_kwargs != nullptr ? *prompt_builder_kwargs : Kwargs{};

  Kwargs invoker;
  if (auto model = settings.pop("model_id")) {
    invoker.set_value("model_id", std::move(*model));
  } else {
    invoker.set("model_id",
                modality_converter::detail::preset_model_id(DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID_ENV, entry.model_id));
  }
  // The first of the two holding a value: an empty "credentials" entry does not hide "api_key". Two keys
  // that differ are refused: one of them would be dropped without a word.
  const bool credentials_given = holds_value(settings, "credentials");
  // With credentials null and api_key "k" there is no conflict and "k" is used. With "a" and "b"
  // the call is refused, while two equal values are accepted.
  if (credentials_given && holds_value(settings, "api_key") && !same_option_value(settings, "credentials", "api_key")) {
    throw exceptions::ComponentConfigError(
        {.component = std::string(PRESET_COMPONENT),
         .parameter = "lm_invoker_kwargs",
         .next_step = "Pass the key once, as credentials in lm_invoker_kwargs: api_key and credentials differ.",
         .debug_info = configure_preset_debug_info()});
  }
  // Both keys are popped whichever one is used; a key left behind would be forwarded to the
  // invoker by the loop below.
  auto credentials = settings.pop("credentials");
  auto api_key = settings.pop("api_key");
  if (credentials_given) {
    invoker.set_value("credentials", std::move(*credentials));
  } else if (api_key) {
    invoker.set_value("credentials", std::move(*api_key));
  }
  Json config = Json::object();
  if (auto given = settings.pop("config")) {
    // An object becomes the base that the defaults complete, and null counts as not given. Any
    // other value is handed on as it is, without defaults, so that building the invoker judges it.
    const auto* j = std::get_if<Json>(&*given);
    if (j != nullptr && j->is_object()) config = *j;
    if (j == nullptr || (!j->is_object() && !j->is_null())) invoker.set_value("config", std::move(*given));
  }
  // The caller's entries win over the defaults, even when they are null or false, because only the
  // presence of the key is tested.
  if (!config.contains("response_schema")) config["response_schema"] = AudioTranscripts::json_schema();
  if (!config.contains("output_analytics")) config["output_analytics"] = true;
  if (!invoker.contains("config")) invoker.set("config", std::move(config));
  // None of the keys set above is still in settings, so this loop cannot overwrite them.
  for (const auto& [key, value] : settings.items()) invoker.set_value(key, value);

  PresetComponents out;
  try {
    // Library errors are caught first and pass unchanged, so one that is also an invalid_argument
    // is not reworded by the handler after it.
    out.lm_invoker = orva_inference::build_lm_invoker(invoker);
  } catch (const orva_core::BaseError&) {
    throw;
  } catch (const std::invalid_argument& e) {
    // The message stays the preset's and the invoker's error does not travel with it; the sanitised
    // diagnostics name the option at fault.
    throw exceptions::ComponentConfigError(
        {.component = std::string(PRESET_COMPONENT),
         .parameter = "lm_invoker_kwargs",
         .next_step = std::string(LM_INVOKER_KWARGS_NEXT_STEP),
         .debug_info = exceptions::exception_debug_info(e, configure_preset_debug_info())});
  }
  // An option the prompt builder does not take, or one of the wrong type, is the caller's setting at fault.
  auto refused = [](const std::exception& e) {
    return exceptions::ComponentConfigError(
        {.component = std::string(PRESET_COMPONENT),
         .parameter = "prompt_builder_kwargs",
         .next_step = "Pass only the prompt builder's options (such as key_defaults), each of its type.",
         .debug_info = exceptions::exception_debug_info(e, configure_preset_debug_info())});
  };
  // The prompt builder comes after the invoker, so when both sets of options are wrong the
  // invoker's fault is the one reported.
  out.prompt_builder = orva_core::guard(orva_core::on_type_or_value_error(refused), [&] {
    return orva_inference::PromptBuilder::create(std::string(entry.system_prompt), std::string(entry.user_prompt),
                                                 builder_options);
  });
  return out;
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based
