// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based.hpp: transcription by a
// multimodal language model.
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/gemini_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/preset_audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based {

// The package's public names, in order.
inline constexpr std::array<std::string_view, 4> PUBLIC_NAMES{"AudioTranscriptPreset", "GeminiAudioToText",
                                                              "LMBasedAudioToTranscript", "LMBasedGeminiAudioToText"};

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based
