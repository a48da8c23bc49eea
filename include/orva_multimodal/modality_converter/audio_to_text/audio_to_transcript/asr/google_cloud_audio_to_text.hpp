// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/google_cloud_audio_to_text.hpp:
// transcription with Google Cloud Speech-to-Text (v1 long-running recognition).
//   ASRBasedGoogleCloudAudioToText google({.credentials_json = "/keys/sa.json", .bucket_name = "audio-stage"});
//   Transcripts segments = co_await google.convert(std::string("call.wav"));
// Audio becomes mono FLAC; up to 60 s it travels inline, longer audio is staged in the bucket as
// "audio-files/<uuid>.flac" and removed when the recognition has ended, whatever its outcome. The blocking
// work (source reading, conversion, upload, the wait of up to `timeout` seconds) runs off the event loop.
// A converter may run several conversions at once; it must outlive them.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva_clients/google.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_multimodal/exceptions/base.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/asr_audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

inline constexpr int MAX_AUDIO_DURATION = 60;
// The optional component of the Speech-to-Text, Cloud Storage and service-account clients.
inline constexpr std::string_view GOOGLE_CLOUD_PACKAGE = "google-cloud";
inline constexpr std::string_view GOOGLE_CREDENTIALS_NEXT_STEP =
    "Pass the path to a Google service account JSON file, or the service account info as a dict.";
// After the sentence that says what a key file path is (missing, a directory, a FIFO, too large).
inline constexpr std::string_view GOOGLE_KEY_FILE_NEXT_STEP =
    "Pass the path to a readable Google service account JSON file.";
inline constexpr std::string_view GOOGLE_ACCESS_NEXT_STEP =
    "Check that the service account is valid and can use Speech-to-Text and the storage bucket.";

// The constructor's arguments.
struct GoogleCloudOptions {
  // The path of a service-account key file (a JSON text), or the key's parsed content (any other value).
  orva_core::Json credentials_json;
  std::string bucket_name;
  std::string language_code = "id-ID";
  // None: "id-ID", "en-US", "en-GB"; otherwise the first three given.
  std::optional<std::vector<std::string>> alternative_language_codes = std::nullopt;
  std::string model = "latest_long";
  // Seconds the recognition is waited for: above 0.
  int timeout = 300;
  // Used only for video-page downloads.
  std::optional<std::string> proxy = std::nullopt;
};

class ASRBasedGoogleCloudAudioToText : public ASRBasedAudioToTranscript {
 public:
  static constexpr std::string_view kClassName = "ASRBasedGoogleCloudAudioToText";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // ComponentConfigError: "timeout" when it is not above 0, checked first; "credentials_json" when the key
  // cannot be read or is not a service-account key.
  explicit ASRBasedGoogleCloudAudioToText(GoogleCloudOptions options);
  // Out of line, in this library: the clients it owns are destroyed here, so a host that destroys one is
  // not linked to the private client library for it.
  ~ASRBasedGoogleCloudAudioToText() override;

  // The constructor's parameters (GoogleCloudOptions' fields, in order), which from_kwargs reads (and the converter
  // builder checks).
  static constexpr std::array<orva_core::Parameter, 7> kParameters{{
      {"credentials_json", orva_core::ParameterKind::positional_or_keyword, false},
      {"bucket_name", orva_core::ParameterKind::positional_or_keyword, false},
      {"language_code", orva_core::ParameterKind::positional_or_keyword, true},
      {"alternative_language_codes", orva_core::ParameterKind::positional_or_keyword, true},
      {"model", orva_core::ParameterKind::positional_or_keyword, true},
      {"timeout", orva_core::ParameterKind::positional_or_keyword, true},
      {"proxy", orva_core::ParameterKind::positional_or_keyword, true},
  }};
  // The constructor from keyword options: "credentials_json" a key file path or the key's mapping.
  static std::shared_ptr<ASRBasedGoogleCloudAudioToText> from_kwargs(const orva_core::Kwargs& kwargs);

  std::unique_ptr<orva_clients::SpeechClient> speech_client;
  std::unique_ptr<orva_clients::StorageClient> storage_client;
  std::string bucket_name;
  std::string language_code;
  std::vector<std::string> alternative_language_codes;
  std::string model;
  int timeout;
  std::optional<std::string> proxy;

  // Blocking: FLAC conversion, staging above MAX_AUDIO_DURATION, recognition and its wait, removal.
  [[nodiscard]] Transcripts _transcribe_audio_binary(std::span<const std::uint8_t> audio_binary_data) const;
  // Blocking: stores the FLAC bytes as a new object and returns its name.
  [[nodiscard]] std::string _upload_audio_to_gcs(std::span<const std::uint8_t> audio_binary_data) const;
  // What a deletion of staged audio follows: the recognition, or an upload that failed once its body may have
  // gone out (the object may then be missing, which is no failure).
  enum class StagedAfter { recognition, failed_upload };
  // Blocking: removes the object; a failure is logged as a warning, never raised. After the recognition of a
  // caller not cancelled it has the client's own limits, and a cancel ends it; otherwise (a cancelled caller,
  // before or during it, or a failed upload) it is not cancelled and ends within 5 s, all of it.
  void _delete_file_from_gcs(const std::string& destination_blob_name,
                             StagedAfter after = StagedAfter::recognition) const noexcept;
  // The taxonomy error to raise in place of a Speech, Storage or credentials failure; null for others.
  // `service` is what the failed request was sent to, as a message names it (by default the speech service,
  // worded as the ASR errors' TRANSCRIPTION_SERVICE, which this installed header cannot include).
  [[nodiscard]] std::unique_ptr<exceptions::MultimodalError> _translate_speech_error(
      const std::exception_ptr& error, std::string_view service = "the transcription service") const;
  // One segment per recognition result (a LongRunningRecognizeResponse as JSON).
  [[nodiscard]] Transcripts _convert_google_cloud_response_to_audio_transcripts(const orva_core::Json& response) const;
  // The ISO 639 language of a BCP-47 code; none (with a debug log) for a malformed code.
  [[nodiscard]] std::optional<std::string> _convert_language_code_to_iso_639(std::string_view language_code) const;

 protected:
  orva_core::Task<Transcripts> _convert(ConverterSource audio_source, orva_core::Kwargs kwargs) override;
};

// The older name.
using GoogleCloudAudioToText = ASRBasedGoogleCloudAudioToText;

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
