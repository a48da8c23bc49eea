// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp: every speech-recognition
// converter, under its current and older names.
#pragma once

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/asr_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {
using promptable_asr::PromptableASRBasedAudioToTranscript;
}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
