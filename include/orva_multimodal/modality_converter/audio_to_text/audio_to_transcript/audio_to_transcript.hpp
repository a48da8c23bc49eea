// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/audio_to_transcript.hpp: the base of
// every converter whose output is a transcript of what is said (speech recognition, language-model
// transcription, published-transcript fetch). It adds nothing to BaseAudioToText.
#pragma once

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/result_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript {

class BaseAudioToTranscript : public BaseAudioToText {
 public:
  static constexpr std::string_view kClassName = "BaseAudioToTranscript";

 protected:
  // Abstract: only a concrete converter is built.
  BaseAudioToTranscript() = default;
};

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript
