// orva_multimodal/builder/helper/resolve_transcript_approach.hpp: the older, provider-named transcript
// approaches and the canonical approach and provider each stands for.
//   auto [approach, provider] = resolve_transcript_approach("whisper");   // ("asr", "whisper")
//   resolve_transcript_approach("lm_based");                             // ("lm_based", none)
// Constant tables, in declaration order; pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orva_multimodal/constants.hpp"

namespace orva_multimodal::builder::helper {

// An older approach, the canonical approach it belongs to and the provider it implies.
struct LegacyTranscriptApproach {
  ModalityConverterApproach approach;
  ModalityConverterApproach canonical;
  std::string_view provider;
};

// The seven older approaches, in order.
inline constexpr LegacyTranscriptApproach LEGACY_TRANSCRIPT_APPROACHES[] = {
    {ModalityConverterApproach::GEMINI, ModalityConverterApproach::LM_BASED, "gemini"},
    {ModalityConverterApproach::WHISPER, ModalityConverterApproach::ASR, "whisper"},
    {ModalityConverterApproach::PROSA, ModalityConverterApproach::ASR, "prosa"},
    {ModalityConverterApproach::QWEN, ModalityConverterApproach::ASR, "qwen"},
    {ModalityConverterApproach::GOOGLE_CLOUD, ModalityConverterApproach::ASR, "google_cloud"},
    {ModalityConverterApproach::SNOWFLAKE, ModalityConverterApproach::ASR, "snowflake"},
    {ModalityConverterApproach::YOUTUBE, ModalityConverterApproach::TRANSCRIPT_FETCH, "youtube"},
};

// The row of an older approach given by its text, or null (canonical approaches and other texts).
[[nodiscard]] const LegacyTranscriptApproach* find_legacy_transcript_approach(std::string_view approach) noexcept;

// The default provider of each canonical approach, with their older names.
inline constexpr std::string_view DEFAULT_ASR_PROVIDER = "qwen";
inline constexpr std::string_view DEFAULT_LM_PROVIDER = "default";
inline constexpr std::string_view DEFAULT_TRANSCRIPT_FETCH_PROVIDER = "youtube";
inline constexpr std::string_view DEFAULT_ASR_PROVIDER_PRESET = DEFAULT_ASR_PROVIDER;
inline constexpr std::string_view DEFAULT_LM_PROVIDER_PRESET = DEFAULT_LM_PROVIDER;
inline constexpr std::string_view DEFAULT_TRANSCRIPT_FETCH_PROVIDER_PRESET = DEFAULT_TRANSCRIPT_FETCH_PROVIDER;

// (canonical approach, provider) for an older approach: the given provider unless it is none, else the
// implied one. Any other approach text comes back unchanged with the given provider; nothing is checked.
[[nodiscard]] std::pair<std::string, std::optional<std::string>> resolve_transcript_approach(
    std::string_view approach_type, std::optional<std::string> provider = std::nullopt);

}  // namespace orva_multimodal::builder::helper
