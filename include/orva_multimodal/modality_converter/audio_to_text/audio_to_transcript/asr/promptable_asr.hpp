// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr.hpp: the
// speech-recognition converters that take a prompt, under their current and older names.
#pragma once

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/promptable_asr_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/qwen_asr_audio_to_text.hpp"
