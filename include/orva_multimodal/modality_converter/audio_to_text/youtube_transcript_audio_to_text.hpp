// orva_multimodal/modality_converter/audio_to_text/youtube_transcript_audio_to_text.hpp: the older include
// of the YouTube transcript fetcher (the same class under its three names).
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/youtube_transcript_audio_to_text.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::youtube_transcript_audio_to_text {

using audio_to_transcript::transcript_fetch::FetchBasedYouTubeAudioToText;
using audio_to_transcript::transcript_fetch::TranscriptFetchBasedYouTubeAudioToText;
using audio_to_transcript::transcript_fetch::YouTubeTranscriptAudioToText;

inline constexpr std::array<std::string_view, 3> PUBLIC_NAMES{
    "FetchBasedYouTubeAudioToText", "TranscriptFetchBasedYouTubeAudioToText", "YouTubeTranscriptAudioToText"};

}  // namespace orva_multimodal::modality_converter::audio_to_text::youtube_transcript_audio_to_text
