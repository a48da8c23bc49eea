// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/prosa_audio_to_text.hpp:
// transcription with the Prosa speech-to-text job service.
//   ASRBasedProsaAudioToText prosa({.api_key = key});
//   Transcripts segments = co_await prosa.convert(std::string("call.wav"));   // or bytes, base64, an https URL
// Audio up to 55 s is sent inline as base64; longer audio must be an https URL, which the service fetches.
// Each job is submitted, then polled every `polling_interval` seconds until it completes, fails or passes
// `max_wait_time` (a pause never runs past it: the last poll comes when the time is up). Every request uses its own
// HTTP client and lasts at most 60 s. A converter may run several transcriptions at once; it must outlive them.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/asr_audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

inline constexpr int MAX_BASE64_AUDIO_DURATION = 55;
inline constexpr int MIN_POLLING_INTERVAL = 5;
inline constexpr std::string_view DEFAULT_PROSA_STT_BASE_URL = "https://api.prosa.ai/v2/speech/stt";
inline constexpr int DEFAULT_MAX_WAIT_TIME = 1800;
inline constexpr int REQUEST_TIMEOUT = 60;
inline constexpr std::string_view PROSA_VALID_SOURCE =
    "Provide audio bytes, the path of an audio file, a base64 string of audio, or an https URL to the audio.";
inline constexpr std::string_view PROSA_API_KEY_NEXT_STEP = "Check the Prosa API key and try again.";
inline constexpr std::string_view PROSA_FAILED_JOB_STATUSES[] = {"rejected", "cancelled", "failed", "canceled",
                                                                 "error"};

// The constructor's arguments.
struct ProsaOptions {
  std::string api_key;
  std::optional<std::string> base_url = std::nullopt;
  // Deprecated alias of base_url (a notice is emitted whenever it is given).
  std::optional<std::string> url = std::nullopt;
  std::string model = "stt-general";
  // Whole seconds, at least MIN_POLLING_INTERVAL.
  long long polling_interval = MIN_POLLING_INTERVAL;
  // Seconds the job may take after its submission, a finite number above 0; none: no limit.
  std::optional<double> max_wait_time = DEFAULT_MAX_WAIT_TIME;
};

// The deprecation notice for the constructor argument `url`.
void _warn_deprecated_url_parameter();

class ASRBasedProsaAudioToText : public ASRBasedAudioToTranscript {
 public:
  static constexpr std::string_view kClassName = "ASRBasedProsaAudioToText";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // ComponentConfigError for a polling interval below 5 s, or a max_wait_time that is no finite number above
  // 0 (NaN and infinity included); the interval is checked first.
  explicit ASRBasedProsaAudioToText(ProsaOptions options);

  // The constructor's parameters (ProsaOptions' fields, in order), which from_kwargs reads (and the converter
  // builder checks).
  static constexpr std::array<orva_core::Parameter, 6> kParameters{{
      {"api_key", orva_core::ParameterKind::positional_or_keyword, false},
      {"base_url", orva_core::ParameterKind::positional_or_keyword, true},
      {"url", orva_core::ParameterKind::positional_or_keyword, true},
      {"model", orva_core::ParameterKind::positional_or_keyword, true},
      {"polling_interval", orva_core::ParameterKind::positional_or_keyword, true},
      {"max_wait_time", orva_core::ParameterKind::positional_or_keyword, true},
  }};
  // The constructor from keyword options.
  static std::shared_ptr<ASRBasedProsaAudioToText> from_kwargs(const orva_core::Kwargs& kwargs);

  std::string api_key;
  // The endpoint: jobs are submitted to it and polled at url + "/" + job id.
  std::string url;
  std::string model;
  // Checked again when a job starts (ComponentConfigError before anything is sent).
  std::optional<double> max_wait_time;

  [[nodiscard]] long long polling_interval() const noexcept { return polling_interval_; }
  // ComponentConfigError below MIN_POLLING_INTERVAL; the previous value then stays.
  void set_polling_interval(long long seconds);

  // One job from inline base64 audio (used when non-empty) or an audio URL: submit, poll, convert.
  orva_core::Task<Transcripts> _process_audio_transcription(std::optional<std::string> audio_base64 = std::nullopt,
                                                            std::optional<std::string> audio_url = std::nullopt);
  // The submission's answer (a JSON object with a truthy "job_id").
  orva_core::Task<orva_core::Json> _submit_stt_request(std::optional<std::string> audio_base64,
                                                       std::optional<std::string> audio_url);
  // The job record when it is complete; none while it runs.
  orva_core::Task<std::optional<orva_core::Json>> _query_stt_result(orva_core::Json job_id);
  // One request ("post" with `json` as its body, anything else a GET): the status and the JSON body, or
  // none when the body is not JSON.
  orva_core::Task<std::pair<long, std::optional<orva_core::Json>>> _request(
      std::string method, std::string url, std::optional<orva_core::Json> json = std::nullopt);
  // A complete record's segments, channels repeating another channel's text left out.
  [[nodiscard]] Transcripts _result_to_audio_transcript(const orva_core::Json& result) const;

  // Raises the inline-duration error above MAX_BASE64_AUDIO_DURATION seconds.
  void _check_inline_duration(double duration, std::string_view source_kind) const;
  // An https URL with a network location.
  [[nodiscard]] static bool _is_valid_url(std::string_view audio_source);

 protected:
  orva_core::Task<Transcripts> _convert(ConverterSource audio_source, orva_core::Kwargs kwargs) override;

 private:
  long long polling_interval_ = MIN_POLLING_INTERVAL;
};

// The older name.
using ProsaAudioToText = ASRBasedProsaAudioToText;

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// Replaces the job poll's clock and sleep while alive, so tests of the poll cadence take no real time.
class ScopedProsaPollClock {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<orva_core::Task<void>(std::chrono::milliseconds)>;
  ScopedProsaPollClock(Now now, Sleep sleep);
  ~ScopedProsaPollClock();
  ScopedProsaPollClock(const ScopedProsaPollClock&) = delete;
  ScopedProsaPollClock& operator=(const ScopedProsaPollClock&) = delete;

 private:
  Now previous_now_;
  Sleep previous_sleep_;
};

}  // namespace testing

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
