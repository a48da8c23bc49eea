// orva_multimodal/modality_converter/audio_to_text.hpp: every audio converter, its bases and its older
// names, from one include.
//   using namespace orva_multimodal::modality_converter::audio_to_text;
//   GeminiAudioToText t({.api_key = key});      // the same class as LMBasedGeminiAudioToText
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text {

using audio_to_transcript::ASRBasedAudioToTranscript;
using audio_to_transcript::ASRBasedGoogleCloudAudioToText;
using audio_to_transcript::ASRBasedOpenAIAudioToText;
using audio_to_transcript::ASRBasedProsaAudioToText;
using audio_to_transcript::ASRBasedQwenAudioToText;
using audio_to_transcript::ASRBasedSnowflakeAudioToText;
using audio_to_transcript::GoogleCloudAudioToText;
using audio_to_transcript::OpenAIWhisperAudioToText;
using audio_to_transcript::ProsaAudioToText;
using audio_to_transcript::QwenAsrAudioToText;
using audio_to_transcript::SnowflakeAudioToText;
using audio_to_transcript::SnowflakeSessionConfig;
using audio_to_transcript::AudioTranscriptPreset;
using audio_to_transcript::BaseAudioToTranscript;
using audio_to_transcript::FetchBasedYouTubeAudioToText;
using audio_to_transcript::GeminiAudioToText;
using audio_to_transcript::LMBasedAudioToTranscript;
using audio_to_transcript::LMBasedGeminiAudioToText;
using audio_to_transcript::TranscriptFetchAudioToTranscript;
using audio_to_transcript::TranscriptFetchBasedYouTubeAudioToText;
using audio_to_transcript::YouTubeTranscriptAudioToText;
using audio_to_transcript::transcript_fetch::YouTubeFetchOptions;

// The package's public names, in order.
inline constexpr std::array<std::string_view, 22> PUBLIC_NAMES{
    "ASRBasedAudioToTranscript",
    "ASRBasedGoogleCloudAudioToText",
    "ASRBasedOpenAIAudioToText",
    "ASRBasedProsaAudioToText",
    "ASRBasedQwenAudioToText",
    "ASRBasedSnowflakeAudioToText",
    "AudioTranscriptPreset",
    "BaseAudioToText",
    "BaseAudioToTranscript",
    "GeminiAudioToText",
    "GoogleCloudAudioToText",
    "LMBasedAudioToTranscript",
    "LMBasedGeminiAudioToText",
    "OpenAIWhisperAudioToText",
    "ProsaAudioToText",
    "QwenAsrAudioToText",
    "SnowflakeAudioToText",
    "SnowflakeSessionConfig",
    "TranscriptFetchAudioToTranscript",
    "FetchBasedYouTubeAudioToText",
    "TranscriptFetchBasedYouTubeAudioToText",
    "YouTubeTranscriptAudioToText",
};

}  // namespace orva_multimodal::modality_converter::audio_to_text
