// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/asr_audio_to_transcript.hpp: the
// common base of the converters backed by a dedicated speech-recognition service. It adds nothing.
#pragma once

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

class ASRBasedAudioToTranscript : public BaseAudioToTranscript {
 public:
  static constexpr std::string_view kClassName = "ASRBasedAudioToTranscript";

 protected:
  // Abstract: only a concrete converter is built.
  ASRBasedAudioToTranscript() = default;
};

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
