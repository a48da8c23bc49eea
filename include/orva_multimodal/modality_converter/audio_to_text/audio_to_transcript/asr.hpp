// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp: every speech-recognition
// converter, under its current and older names, and the Snowflake session configuration.
#pragma once

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/asr_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/google_cloud_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/prosa_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/snowflake_audio_to_text.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {
using promptable_asr::ASRBasedOpenAIAudioToText;
using promptable_asr::ASRBasedQwenAudioToText;
using promptable_asr::OpenAIWhisperAudioToText;
using promptable_asr::PromptableASRBasedAudioToTranscript;
using promptable_asr::QwenAsrAudioToText;
}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
