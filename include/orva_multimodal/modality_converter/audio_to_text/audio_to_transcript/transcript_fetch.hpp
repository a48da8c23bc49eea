// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch.hpp: transcription
// by fetching existing transcripts from outside sources rather than by speech recognition or
// language-model inference.
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/transcript_fetch_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/youtube_transcript_audio_to_text.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch {

// The package's public names, in order.
inline constexpr std::array<std::string_view, 4> PUBLIC_NAMES{
    "FetchBasedYouTubeAudioToText", "TranscriptFetchAudioToTranscript", "TranscriptFetchBasedYouTubeAudioToText",
    "YouTubeTranscriptAudioToText"};

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch
