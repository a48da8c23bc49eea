// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/
// transcript_fetch_audio_to_transcript.hpp: the base of converters that fetch a transcript that already
// exists at an outside source, instead of recognising speech or asking a language model.
//   class MyFetcher : public TranscriptFetchAudioToTranscript { ... _convert ... };
#pragma once

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch {

// Abstract base class for integrations that fetch existing transcripts.
class TranscriptFetchAudioToTranscript : public BaseAudioToTranscript {};

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch
