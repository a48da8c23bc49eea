// orva_multimodal/modality_converter/audio_to_text/gemini_audio_to_text.hpp: the older include of the
// Gemini transcriber, its prompts and its schema (the same entities as lm_based/gemini_audio_to_text.hpp).
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/gemini_audio_to_text.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::gemini_audio_to_text {

using audio_to_transcript::lm_based::AudioTranscripts;
using audio_to_transcript::lm_based::DEFAULT_SYSTEM_PROMPT;
using audio_to_transcript::lm_based::DEFAULT_USER_PROMPT;
using audio_to_transcript::lm_based::GeminiAudioToText;
using audio_to_transcript::lm_based::LMBasedGeminiAudioToText;

inline constexpr std::array<std::string_view, 5> PUBLIC_NAMES{
    "DEFAULT_SYSTEM_PROMPT", "DEFAULT_USER_PROMPT", "AudioTranscripts", "GeminiAudioToText", "LMBasedGeminiAudioToText"};

}  // namespace orva_multimodal::modality_converter::audio_to_text::gemini_audio_to_text
