// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript.hpp: every audio-to-transcript
// converter, its bases and its older names, from one include.
//   using namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript;
//   auto t = LMBasedAudioToTranscript::from_preset();   FetchBasedYouTubeAudioToText yt;
// The speech-recognition converters come through asr.hpp (PromptableASRBasedAudioToTranscript stays
// there). Older names are aliases of the same classes; using them emits nothing.
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript {

using asr::ASRBasedAudioToTranscript;
using asr::ASRBasedGoogleCloudAudioToText;
using asr::ASRBasedOpenAIAudioToText;
using asr::ASRBasedProsaAudioToText;
using asr::ASRBasedQwenAudioToText;
using asr::ASRBasedSnowflakeAudioToText;
using asr::GoogleCloudAudioToText;
using asr::OpenAIWhisperAudioToText;
using asr::ProsaAudioToText;
using asr::QwenAsrAudioToText;
using asr::SnowflakeAudioToText;
using asr::SnowflakeSessionConfig;
using lm_based::AudioTranscriptPreset;
using lm_based::GeminiAudioToText;
using lm_based::LMBasedAudioToTranscript;
using lm_based::LMBasedGeminiAudioToText;
using transcript_fetch::FetchBasedYouTubeAudioToText;
using transcript_fetch::TranscriptFetchAudioToTranscript;
using transcript_fetch::TranscriptFetchBasedYouTubeAudioToText;
using transcript_fetch::YouTubeTranscriptAudioToText;

// The package's public names, in order.
inline constexpr std::array<std::string_view, 21> PUBLIC_NAMES{
    "ASRBasedAudioToTranscript",
    "ASRBasedGoogleCloudAudioToText",
    "ASRBasedOpenAIAudioToText",
    "ASRBasedProsaAudioToText",
    "ASRBasedQwenAudioToText",
    "ASRBasedSnowflakeAudioToText",
    "BaseAudioToTranscript",
    "AudioTranscriptPreset",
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

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript
