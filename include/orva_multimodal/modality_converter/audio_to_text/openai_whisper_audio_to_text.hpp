// orva_multimodal/modality_converter/audio_to_text/openai_whisper_audio_to_text.hpp: the older include of
// the Whisper-style transcription converter (the same class under both names).
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::openai_whisper_audio_to_text {

using audio_to_transcript::asr::ASRBasedOpenAIAudioToText;
using audio_to_transcript::asr::OpenAIWhisperAudioToText;

inline constexpr std::array<std::string_view, 2> PUBLIC_NAMES{"ASRBasedOpenAIAudioToText", "OpenAIWhisperAudioToText"};

}  // namespace orva_multimodal::modality_converter::audio_to_text::openai_whisper_audio_to_text
