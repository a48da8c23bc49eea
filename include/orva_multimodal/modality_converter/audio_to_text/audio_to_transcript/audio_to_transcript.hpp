// STUB until the audio converter base lands on main (replaced by the real header at the merge).
#pragma once

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_text.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript {

class BaseAudioToTranscript : public BaseAudioToText {};

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript
