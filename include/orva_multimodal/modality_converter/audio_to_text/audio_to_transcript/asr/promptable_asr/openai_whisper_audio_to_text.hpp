// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/
// openai_whisper_audio_to_text.hpp: transcription through an OpenAI-compatible speech-to-text endpoint.
//   ASRBasedOpenAIAudioToText whisper({.api_key = std::nullopt /* OPENAI_API_KEY */, .language = "en"});
//   Transcripts segments = co_await whisper.convert(std::string("/data/call.mp3"));
//   ASRBasedOpenAIAudioToText local({.api_key = "k", .base_url = "http://127.0.0.1:8000/v1"});
// A source (bytes, a file path, base64 text, a downloadable URL or a YouTube link) is resolved, converted
// to mono FLAC (unless its format is in skip_conversion_for_formats) and stepped down to 16, 8, 4 and 2 kHz
// 16-bit FLAC while it is above the 25 MiB upload limit; one request with response format "verbose_json"
// follows and its segments (or words, or text) become the result. Loading and conversion run on the media
// pool; the request is awaited on the caller's executor without holding a thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva_clients/openai.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_inference/schema/lm_output.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/promptable_asr_audio_to_transcript.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr {

// The largest upload in bytes (25 MiB); an upload of exactly this size is sent.
inline constexpr std::int64_t MAX_AUDIO_SIZE = 26214400;
inline constexpr const auto& AUDIO_FORMAT_TO_MIME_TYPE = AudioFormatConstants::FORMAT_TO_MIME_TYPE;
inline constexpr std::string_view BAD_RESPONSE_NEXT_STEP =
    "Check that the transcription endpoint returns Whisper verbose_json, then try again.";

// One rung of the size-reduction ladder.
struct ReductionRung {
  int sample_rate;
  int channels;
  int bit_depth;
};
inline constexpr std::array<ReductionRung, 4> REDUCTION_LADDER{
    {{16000, 1, 16}, {8000, 1, 16}, {4000, 1, 16}, {2000, 1, 16}}};

// The constructor's parameters.
struct WhisperOptions {
  // The endpoint's key; OPENAI_API_KEY when none. Empty (or "NOKEY"): an endpoint that takes no key, sent no
  // Authorization header.
  std::optional<std::string> api_key;
  std::string model = "whisper-1";
  // Sent unchanged when set.
  std::optional<std::string> language = std::nullopt;
  // A PromptBuilder, a text template (deprecated) or none.
  Prompt prompt = {};
  double temperature = 0;
  // "segment" or "word".
  std::string timestamp_granularity = "segment";
  // Proxy of YouTube downloads.
  std::optional<std::string> proxy = std::nullopt;
  // Formats uploaded as they are, in any letter case, with or without a leading ".".
  std::optional<std::vector<std::string>> skip_conversion_for_formats = std::nullopt;
  // A custom OpenAI-compatible endpoint; none: the client's (OPENAI_BASE_URL, else OpenAI's).
  std::optional<std::string> base_url = std::nullopt;
  // Merge consecutive segments with equal trimmed texts.
  bool merge_consecutive_duplicates = false;
};

// The upload: file name ("audio.flac", or "audio.<format>" when conversion was skipped), bytes, MIME type.
struct UploadAudio {
  std::string filename;
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

class ASRBasedOpenAIAudioToText : public PromptableASRBasedAudioToTranscript {
 public:
  static constexpr std::string_view kClassName = "ASRBasedOpenAIAudioToText";
  static constexpr std::array<std::string_view, 2> VALID_TIMESTAMP_GRANULARITIES{"segment", "word"};

  // ComponentConfigError for a timestamp granularity other than "segment" or "word" (checked first), for an
  // empty or blank model (parameter "model") and when no key is given or set (parameter "api_key");
  // MediaBackendUnavailableError without the client. Sends no request.
  explicit ASRBasedOpenAIAudioToText(WhisperOptions options);
  // Out of line, in this library: the clients it owns are destroyed here, so a host that destroys one is
  // not linked to the private client library for it.
  ~ASRBasedOpenAIAudioToText() override;

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // The constructor's parameters (WhisperOptions' fields, in order), which from_kwargs reads and the
  // converter builder checks. A key left out is none, so the client reads OPENAI_API_KEY: a converter built
  // from a model ID alone takes its key from the environment.
  static constexpr std::array<orva_core::Parameter, 10> kParameters{{
      {"api_key", orva_core::ParameterKind::positional_or_keyword, true},
      {"model", orva_core::ParameterKind::positional_or_keyword, true},
      {"language", orva_core::ParameterKind::positional_or_keyword, true},
      {"prompt", orva_core::ParameterKind::positional_or_keyword, true},
      {"temperature", orva_core::ParameterKind::positional_or_keyword, true},
      {"timestamp_granularity", orva_core::ParameterKind::positional_or_keyword, true},
      {"proxy", orva_core::ParameterKind::positional_or_keyword, true},
      {"skip_conversion_for_formats", orva_core::ParameterKind::positional_or_keyword, true},
      {"base_url", orva_core::ParameterKind::positional_or_keyword, true},
      {"merge_consecutive_duplicates", orva_core::ParameterKind::positional_or_keyword, true},
  }};
  static constexpr orva_core::ParameterList parameters() noexcept { return kParameters; }
  // The constructor from keyword options; "prompt" is a text, a PromptBuilder object or none.
  static std::shared_ptr<ASRBasedOpenAIAudioToText> from_kwargs(const orva_core::Kwargs& kwargs);

  std::unique_ptr<orva_clients::OpenAIClient> client;
  bool _custom_endpoint = false;
  std::string model;
  std::optional<std::string> language;
  double temperature = 0;
  std::string timestamp_granularity;
  std::optional<std::string> proxy;
  std::vector<std::string> skip_conversion_for_formats;
  bool merge_consecutive_duplicates = false;

  // --- the upload, synchronous (run off the caller's executor) ---
  // The upload form of `audio`: mono FLAC, reduced while above MAX_AUDIO_SIZE, or the audio unchanged
  // when its format is skipped. Throws the errors of flac_conversion_error and operation_failed.
  [[nodiscard]] UploadAudio _prepare_upload(std::vector<std::uint8_t> audio) const;
  // `audio_bytes` (mono FLAC) stepped down the ladder to the first rung at or under MAX_AUDIO_SIZE.
  [[nodiscard]] std::vector<std::uint8_t> _reduce_file_size(std::span<const std::uint8_t> audio_bytes) const;

  // Whether `model` is one of the transcription models that answer in "json" only (gpt-4o-transcribe,
  // gpt-4o-mini-transcribe and their dated snapshots): they are asked for it, without timestamp granularities.
  [[nodiscard]] static bool _answers_plain_json(std::string_view model);

  // --- response parsing ---
  // The transcript of a verbose_json response (a mapping), or of a language-model output whose
  // structured_output holds one. orva_core::ValidationError when a segment does not fit.
  [[nodiscard]] Transcripts _parse_openai_whisper_response(const orva_core::Json& response) const;
  [[nodiscard]] Transcripts _parse_openai_whisper_response(const orva_inference::LMOutput& response) const;
  // Whether the response carries any transcript field ("text", "segments", "words", "audio_transcripts").
  [[nodiscard]] bool _has_transcript_field(const orva_core::Json& response) const;
  [[nodiscard]] bool _has_transcript_field(const orva_inference::LMOutput& response) const;
  // One segment per element: text from `text_key`, times from "start" and "end" (0.0 when missing).
  [[nodiscard]] Transcripts _parse_items(const orva_core::Json& items, const std::optional<std::string>& lang_id,
                                         std::string_view text_key = "text") const;
  // The entry `key` of a mapping, or `fallback` when it is missing or null.
  [[nodiscard]] static orva_core::Json _get_val(const orva_core::Json& obj, std::string_view key,
                                                orva_core::Json fallback = nullptr);
  // The ISO 639-1 code of a language name ("english" -> "en") or code; none for an empty or unknown one.
  [[nodiscard]] std::optional<std::string> _to_iso(const orva_core::Json& lang) const;
  // Runs of consecutive segments with equal trimmed texts as one segment each.
  [[nodiscard]] static Transcripts _merge_duplicate_transcripts(Transcripts transcripts);

 protected:
  orva_core::Task<Transcripts> _convert(ConverterSource audio_source, orva_core::Kwargs kwargs) override;
  // One transcription request for `audio_file` with the prompt, and its parsed response.
  orva_core::Task<Transcripts> _create_transcription_and_convert(UploadAudio audio_file, PromptComponents prompt);

 private:
  [[nodiscard]] std::vector<std::uint8_t> resolve_source(ConverterSource audio_source) const;
  [[nodiscard]] Transcripts parse_structured(const orva_core::Json& structured, const orva_core::Json& outer) const;
};

// The older name of the same class.
using OpenAIWhisperAudioToText = ASRBasedOpenAIAudioToText;

namespace detail {
// The resampler lives with the audio helpers (utils/audio_to_text_utils.hpp); these names stay for callers.
using utils::detail::fourier_resample;
using utils::detail::resample_rate;
using utils::detail::to_pcm16;
}  // namespace detail

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {
// Lowers the upload limit while alive (tests of the ladder on small audio); puts the old one back.
class ScopedMaxAudioSize {
 public:
  explicit ScopedMaxAudioSize(std::int64_t limit);
  ~ScopedMaxAudioSize();
  ScopedMaxAudioSize(const ScopedMaxAudioSize&) = delete;
  ScopedMaxAudioSize& operator=(const ScopedMaxAudioSize&) = delete;

 private:
  std::int64_t previous_;
};
}  // namespace testing

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr
