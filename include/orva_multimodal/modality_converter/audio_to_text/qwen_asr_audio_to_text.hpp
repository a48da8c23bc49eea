// orva_multimodal/modality_converter/audio_to_text/qwen_asr_audio_to_text.hpp: the older include of the
// Qwen3-ASR converter (the same class under both names).
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::qwen_asr_audio_to_text {

using audio_to_transcript::asr::ASRBasedQwenAudioToText;
using audio_to_transcript::asr::QwenAsrAudioToText;

inline constexpr std::array<std::string_view, 2> PUBLIC_NAMES{"ASRBasedQwenAudioToText", "QwenAsrAudioToText"};

}  // namespace orva_multimodal::modality_converter::audio_to_text::qwen_asr_audio_to_text
