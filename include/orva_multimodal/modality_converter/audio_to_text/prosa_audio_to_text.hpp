// orva_multimodal/modality_converter/audio_to_text/prosa_audio_to_text.hpp: the older include of the Prosa
// speech-to-text converter (the same class under both names).
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/prosa_audio_to_text.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::prosa_audio_to_text {

using audio_to_transcript::asr::ASRBasedProsaAudioToText;
using audio_to_transcript::asr::ProsaAudioToText;

inline constexpr std::array<std::string_view, 2> PUBLIC_NAMES{"ASRBasedProsaAudioToText", "ProsaAudioToText"};

}  // namespace orva_multimodal::modality_converter::audio_to_text::prosa_audio_to_text
