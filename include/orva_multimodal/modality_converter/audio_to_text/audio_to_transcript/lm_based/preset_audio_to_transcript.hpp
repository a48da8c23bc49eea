// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/preset_audio_to_transcript.hpp:
// the named configurations of the language-model transcriber.
//   orva_core::Kwargs invoker{{"api_key", key}};
//   auto [lm_invoker, prompt_builder] = get_preset_audio_to_transcript("default", &invoker);
// The model is the invoker options' model_id, else DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID (read at every
// call; set but empty counts), else "google/gemini-3.1-flash-lite". The reply must take the shape of
// AudioTranscripts.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/schema/multimodal.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "orva_multimodal/constants.hpp"

namespace orva_multimodal {
namespace modality_converter::audio_to_text::audio_to_transcript::lm_based {
// The transcription presets; both name the one Gemini preset.
enum class AudioTranscriptPreset { DEFAULT, GEMINI };
}  // namespace modality_converter::audio_to_text::audio_to_transcript::lm_based

template <>
struct str_enum_traits<modality_converter::audio_to_text::audio_to_transcript::lm_based::AudioTranscriptPreset> {
  using E = modality_converter::audio_to_text::audio_to_transcript::lm_based::AudioTranscriptPreset;
  static constexpr std::string_view type_name = "AudioTranscriptPreset";
  static constexpr StrEnumEntry<E> entries[] = {
      {E::DEFAULT, "DEFAULT", "default"},
      {E::GEMINI, "GEMINI", "gemini"},
  };
};

namespace modality_converter::audio_to_text::audio_to_transcript::lm_based {

extern const std::string_view DEFAULT_SYSTEM_PROMPT;
extern const std::string_view DEFAULT_USER_PROMPT;
inline constexpr const char* DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID_ENV = "DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID";
inline constexpr std::string_view PRESET_COMPONENT = "Audio transcription preset";
inline constexpr std::string_view LM_INVOKER_KWARGS_NEXT_STEP =
    "Use a model_id of the form provider/model-name with a supported provider, and provide that provider's API "
    "key.";

// Schema for structured audio transcript responses from LM invokers.
struct AudioTranscripts {
  static constexpr std::string_view kDescription = "Schema for structured audio transcript responses from LM invokers.";
  std::vector<orva_core::AudioTranscript> audio_transcripts;

  // orva_core::ValidationError for a value that is not this record (a segment's issues carry its index).
  static AudioTranscripts model_validate(const orva_core::Json& data);
  [[nodiscard]] orva_core::Json model_dump() const;
  // The JSON Schema sent to the model.
  static const orva_core::Json& json_schema();
  // The response schema of an invoker: the JSON Schema and a validator making this record.
  static orva_inference::ResponseSchema response_schema();
};

struct PresetEntry {
  std::string_view system_prompt;
  std::string_view user_prompt;
  std::string_view model_id;
};

// The preset table: GEMINI's entry, and DEFAULT mapped to that same entry.
const PresetEntry& preset_entry(AudioTranscriptPreset preset) noexcept;

struct PresetComponents {
  std::shared_ptr<orva_inference::BaseLMInvoker> lm_invoker;
  std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder;
};

// The invoker and prompt builder of a preset. `preset_name` none or empty is "default"; a name outside
// AudioTranscriptPreset (letter case counts) throws ComponentConfigError (parameter "preset_name").
// `lm_invoker_kwargs` (not changed): "model_id", "credentials" (else "api_key"; both, differing, is
// ComponentConfigError, parameter "lm_invoker_kwargs"), "config", and further
// settings that win over the same settings of "config", which win over the preset's response schema and
// output_analytics = true. An invoker value error becomes ComponentConfigError (parameter
// "lm_invoker_kwargs", no cause); `prompt_builder_kwargs` go to the prompt builder after the two templates,
// and one it does not take (a template repeated among them too) is ComponentConfigError (parameter
// "prompt_builder_kwargs").
PresetComponents get_preset_audio_to_transcript(std::optional<std::string> preset_name,
                                                const orva_core::Kwargs* lm_invoker_kwargs = nullptr,
                                                const orva_core::Kwargs* prompt_builder_kwargs = nullptr);

}  // namespace modality_converter::audio_to_text::audio_to_transcript::lm_based
}  // namespace orva_multimodal
