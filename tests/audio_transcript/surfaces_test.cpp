#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>
#include <vector>

#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/modality_converter/audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/gemini_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/google_cloud_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/prosa_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/qwen_asr_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/youtube_transcript_audio_to_text.hpp"

namespace {

namespace audio = orva_multimodal::modality_converter::audio_to_text;
namespace transcript = audio::audio_to_transcript;

// Every path names the same class: an older name is an alias, not a subclass.
static_assert(std::is_same_v<audio::GeminiAudioToText, transcript::lm_based::LMBasedGeminiAudioToText>);
static_assert(std::is_same_v<transcript::GeminiAudioToText, audio::LMBasedGeminiAudioToText>);
static_assert(std::is_same_v<audio::gemini_audio_to_text::GeminiAudioToText, audio::LMBasedGeminiAudioToText>);
static_assert(std::is_same_v<audio::TranscriptFetchBasedYouTubeAudioToText, audio::FetchBasedYouTubeAudioToText>);
static_assert(std::is_same_v<audio::youtube_transcript_audio_to_text::YouTubeTranscriptAudioToText,
                             transcript::transcript_fetch::FetchBasedYouTubeAudioToText>);
static_assert(std::is_base_of_v<audio::TranscriptFetchAudioToTranscript, audio::FetchBasedYouTubeAudioToText>);
static_assert(std::is_base_of_v<audio::BaseAudioToTranscript, audio::TranscriptFetchAudioToTranscript>);
static_assert(std::is_base_of_v<audio::BaseAudioToText, audio::LMBasedAudioToTranscript>);
static_assert(std::is_same_v<audio::gemini_audio_to_text::AudioTranscripts, transcript::lm_based::AudioTranscripts>);
static_assert(std::is_same_v<audio::OpenAIWhisperAudioToText, transcript::asr::ASRBasedOpenAIAudioToText>);
static_assert(std::is_same_v<audio::openai_whisper_audio_to_text::OpenAIWhisperAudioToText,
                             audio::ASRBasedOpenAIAudioToText>);
static_assert(std::is_base_of_v<audio::ASRBasedAudioToTranscript, audio::ASRBasedOpenAIAudioToText>);
// The six older paths directly under the audio package.
static_assert(std::is_same_v<audio::google_cloud_audio_to_text::GoogleCloudAudioToText,
                             transcript::asr::ASRBasedGoogleCloudAudioToText>);
static_assert(
    std::is_same_v<audio::google_cloud_audio_to_text::ASRBasedGoogleCloudAudioToText, audio::GoogleCloudAudioToText>);
static_assert(std::is_same_v<audio::prosa_audio_to_text::ProsaAudioToText, transcript::asr::ASRBasedProsaAudioToText>);
static_assert(std::is_same_v<audio::prosa_audio_to_text::ASRBasedProsaAudioToText, audio::ProsaAudioToText>);
static_assert(std::is_same_v<audio::qwen_asr_audio_to_text::QwenAsrAudioToText,
                             transcript::asr::promptable_asr::ASRBasedQwenAudioToText>);
static_assert(std::is_same_v<audio::qwen_asr_audio_to_text::ASRBasedQwenAudioToText, audio::QwenAsrAudioToText>);

std::vector<std::string_view> names(auto list) { return {list.begin(), list.end()}; }

TEST(AudioSurfaces, PublicListsInTheirOrder) {
  const auto pkg = names(audio::PUBLIC_NAMES);
  const auto sub = names(transcript::PUBLIC_NAMES);
  ASSERT_EQ(pkg.size(), 22U);
  ASSERT_EQ(sub.size(), 21U);
  // The two long lists differ in where the bases and the preset enumeration stand ...
  EXPECT_EQ(std::vector(pkg.begin() + 6, pkg.begin() + 9),
            (std::vector<std::string_view>{"AudioTranscriptPreset", "BaseAudioToText", "BaseAudioToTranscript"}));
  EXPECT_EQ(std::vector(sub.begin() + 6, sub.begin() + 8),
            (std::vector<std::string_view>{"BaseAudioToTranscript", "AudioTranscriptPreset"}));
  // ... and end alike; the promptable base is offered by neither, the Snowflake record by both.
  const std::vector<std::string_view> tail{"TranscriptFetchAudioToTranscript", "FetchBasedYouTubeAudioToText",
                                           "TranscriptFetchBasedYouTubeAudioToText", "YouTubeTranscriptAudioToText"};
  EXPECT_EQ(std::vector(pkg.end() - 4, pkg.end()), tail);
  EXPECT_EQ(std::vector(sub.end() - 4, sub.end()), tail);
  for (const auto& list : {pkg, sub}) {
    EXPECT_EQ(std::count(list.begin(), list.end(), "PromptableASRBasedAudioToTranscript"), 0);
    EXPECT_EQ(std::count(list.begin(), list.end(), "SnowflakeSessionConfig"), 1);
    EXPECT_EQ(std::count(list.begin(), list.end(), "AudioTranscripts"), 0);
  }
  EXPECT_EQ(names(transcript::lm_based::PUBLIC_NAMES),
            (std::vector<std::string_view>{"AudioTranscriptPreset", "GeminiAudioToText", "LMBasedAudioToTranscript",
                                           "LMBasedGeminiAudioToText"}));
  EXPECT_EQ(names(transcript::transcript_fetch::PUBLIC_NAMES),
            (std::vector<std::string_view>{"FetchBasedYouTubeAudioToText", "TranscriptFetchAudioToTranscript",
                                           "TranscriptFetchBasedYouTubeAudioToText", "YouTubeTranscriptAudioToText"}));
  // The older Gemini path also offers the prompts and the schema; the module's own list omits the alias.
  EXPECT_EQ(names(audio::gemini_audio_to_text::PUBLIC_NAMES),
            (std::vector<std::string_view>{"DEFAULT_SYSTEM_PROMPT", "DEFAULT_USER_PROMPT", "AudioTranscripts",
                                           "GeminiAudioToText", "LMBasedGeminiAudioToText"}));
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(names(audio::google_cloud_audio_to_text::PUBLIC_NAMES),
            (Names{"ASRBasedGoogleCloudAudioToText", "GoogleCloudAudioToText"}));
  EXPECT_EQ(names(audio::prosa_audio_to_text::PUBLIC_NAMES), (Names{"ASRBasedProsaAudioToText", "ProsaAudioToText"}));
  EXPECT_EQ(names(audio::qwen_asr_audio_to_text::PUBLIC_NAMES),
            (Names{"ASRBasedQwenAudioToText", "QwenAsrAudioToText"}));
  EXPECT_EQ(names(transcript::lm_based::GEMINI_MODULE_PUBLIC_NAMES),
            (std::vector<std::string_view>{"DEFAULT_SYSTEM_PROMPT", "DEFAULT_USER_PROMPT", "AudioTranscripts",
                                           "LMBasedGeminiAudioToText"}));
}

TEST(AudioSurfaces, OlderNamesBuildTheCurrentClassSilently) {
  orva_core::testing::LogCapture logs;
  audio::youtube_transcript_audio_to_text::YouTubeTranscriptAudioToText yt;
  EXPECT_EQ(yt.class_name(), "FetchBasedYouTubeAudioToText");
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
