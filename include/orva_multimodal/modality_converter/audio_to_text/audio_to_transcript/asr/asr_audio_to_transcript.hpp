// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/asr_audio_to_transcript.hpp: the
// common base of the converters backed by a dedicated speech-recognition service, and how long removing the
// audio a call uploaded may hold its caller.
//   const orva_core::ScopedTimeLimit limit(cleanup_limit(), std::stop_token());
//   log("Could not delete it within %s s", cleanup_limit_text());
#pragma once

#include <chrono>
#include <string>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

class ASRBasedAudioToTranscript : public BaseAudioToTranscript {
 public:
  static constexpr std::string_view kClassName = "ASRBasedAudioToTranscript";

 protected:
  // Abstract: only a concrete converter is built.
  ASRBasedAudioToTranscript() = default;
};

// How long removing a call's uploaded audio from a cloud service (a Cloud Storage object, a Snowflake stage
// file) may hold the caller, the removal's own steps included: 5 s. Past it the removal is abandoned.
[[nodiscard]] std::chrono::milliseconds cleanup_limit() noexcept;
// That limit in seconds as messages give it ("5", "0.2").
[[nodiscard]] std::string cleanup_limit_text();

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// Sets cleanup_limit() while alive, so that a test of a removal that hangs waits a fraction of a second.
class ScopedCleanupLimit {
 public:
  explicit ScopedCleanupLimit(std::chrono::milliseconds limit);
  ~ScopedCleanupLimit();
  ScopedCleanupLimit(const ScopedCleanupLimit&) = delete;
  ScopedCleanupLimit& operator=(const ScopedCleanupLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace testing

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
