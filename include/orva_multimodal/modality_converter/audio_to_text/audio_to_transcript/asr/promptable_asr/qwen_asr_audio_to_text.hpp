// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/qwen_asr_audio_to_text.hpp:
// transcription with a Qwen3-ASR model behind an OpenAI-compatible chat-completions endpoint.
//   ASRBasedQwenAudioToText qwen({.base_url = "http://asr.internal:8000/v1"});
//   Transcripts segments = co_await qwen.convert(std::string("call.wav"));   // bytes, path, base64, URL, video page
// The whole audio travels inline as a base64 data URI in one request; the model's tagged reply
// (language, text, word times) becomes one segment per word or per group of words between pauses.
// A converter may run several conversions at once (they share the client and the prompt context); it
// must outlive them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orva_clients/openai.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/promptable_asr_audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr {

inline constexpr double DEFAULT_REQUEST_TIMEOUT = 120.0;
inline constexpr double DEFAULT_SEGMENT_GAP_THRESHOLD = 2.0;
inline constexpr std::string_view DEFAULT_MIME_TYPE = "audio/wav";
inline constexpr std::string_view UNKNOWN_MIME_TYPE = "application/octet-stream";
inline constexpr std::string_view TAG_LANGUAGE = "<|language|>";
inline constexpr std::string_view TAG_TEXT = "<|text|>";
inline constexpr std::string_view TAG_TIMESTAMPS = "<|timestamps|>";
inline constexpr std::string_view WORD_TIMESTAMP_PATTERN = R"(<\|(\d+(?:\.\d+)?)\|>([^<]+)<\|(\d+(?:\.\d+)?)\|>)";

// The constructor's arguments.
struct QwenAsrOptions {
  // The endpoint's key; "NOKEY" (or empty): an endpoint that takes none, sent no Authorization header.
  std::string api_key = "NOKEY";
  std::string model = "Qwen/Qwen3-ASR-1.7B";
  std::string base_url = "http://localhost:8000/v1";
  Prompt prompt = std::monostate{};
  // Text for the server to align to the audio instead of recognising it.
  std::optional<std::string> align_text = std::nullopt;
  double temperature = 0.01;
  long long max_tokens = 1024;
  // "word" or "segment".
  std::string timestamp_granularity = "segment";
  double segment_gap_threshold = DEFAULT_SEGMENT_GAP_THRESHOLD;
  // Used only for video-page downloads.
  std::optional<std::string> proxy = std::nullopt;
  // Seconds allowed per request: a finite number above 0 (anything else is a ComponentConfigError).
  double timeout = DEFAULT_REQUEST_TIMEOUT;
};

class ASRBasedQwenAudioToText : public PromptableASRBasedAudioToTranscript {
 public:
  static constexpr std::string_view kClassName = "ASRBasedQwenAudioToText";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  static constexpr std::array<std::string_view, 2> VALID_TIMESTAMP_GRANULARITIES{"word", "segment"};

  // ComponentConfigError for a granularity other than "word" or "segment" (before anything else);
  // MediaBackendUnavailableError when the OpenAI-compatible client is unavailable.
  explicit ASRBasedQwenAudioToText(QwenAsrOptions options = {});
  // Out of line, in this library: the clients it owns are destroyed here, so a host that destroys one is
  // not linked to the private client library for it.
  ~ASRBasedQwenAudioToText() override;

  // The constructor's parameters (QwenAsrOptions' fields, in order), which from_kwargs reads (and the converter
  // builder checks).
  static constexpr std::array<orva_core::Parameter, 11> kParameters{{
      {"api_key", orva_core::ParameterKind::positional_or_keyword, true},
      {"model", orva_core::ParameterKind::positional_or_keyword, true},
      {"base_url", orva_core::ParameterKind::positional_or_keyword, true},
      {"prompt", orva_core::ParameterKind::positional_or_keyword, true},
      {"align_text", orva_core::ParameterKind::positional_or_keyword, true},
      {"temperature", orva_core::ParameterKind::positional_or_keyword, true},
      {"max_tokens", orva_core::ParameterKind::positional_or_keyword, true},
      {"timestamp_granularity", orva_core::ParameterKind::positional_or_keyword, true},
      {"segment_gap_threshold", orva_core::ParameterKind::positional_or_keyword, true},
      {"proxy", orva_core::ParameterKind::positional_or_keyword, true},
      {"timeout", orva_core::ParameterKind::positional_or_keyword, true},
  }};
  // The constructor from keyword options: "prompt" a text, a PromptBuilder object or none.
  static std::shared_ptr<ASRBasedQwenAudioToText> from_kwargs(const orva_core::Kwargs& kwargs);

  std::unique_ptr<orva_clients::OpenAIClient> client;
  std::string model;
  std::optional<std::string> align_text;
  double temperature;
  long long max_tokens;
  std::string timestamp_granularity;
  double segment_gap_threshold;
  std::optional<std::string> proxy;
  orva_core::LoggerPtr logger;

  // One request for the audio, and its reply parsed.
  orva_core::Task<Transcripts> _transcribe(std::vector<std::uint8_t> audio_bytes);
  // "data:<type>;base64,<audio>": the type from the container libsndfile reads, else the audio or video
  // type libmagic finds, else "audio/wav".
  [[nodiscard]] std::string _build_audio_data_uri(std::span<const std::uint8_t> audio_bytes) const;

  // The reply's segments: grouped or per word, or one segment of the whole text without word times.
  [[nodiscard]] Transcripts _parse_qwen_response(std::string_view raw_text) const;
  [[nodiscard]] std::optional<std::string> _extract_language(std::string_view raw_text) const;
  [[nodiscard]] static std::string _extract_text(std::string_view raw_text);
  [[nodiscard]] static Transcripts _extract_word_timestamps(std::string_view raw_text,
                                                            const std::optional<std::string>& lang_id);
  [[nodiscard]] Transcripts _group_words_by_gap(Transcripts words, const std::optional<std::string>& lang_id) const;
  // A language named in English as its ISO 639 code; none (with a debug log) when unknown.
  [[nodiscard]] std::optional<std::string> _to_iso(std::optional<std::string_view> lang) const;

 protected:
  orva_core::Task<Transcripts> _convert(ConverterSource audio_source, orva_core::Kwargs kwargs) override;
};

// The older name.
using QwenAsrAudioToText = ASRBasedQwenAudioToText;

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr
