/*
 * Holds the process-wide time limit for cleaning up after a transcription, 5000 ms at first, in an
 * atomic so that threads can read it while it is swapped. ScopedCleanupLimit installs another
 * limit and puts the previous one back when destroyed, so nested scopes must end in reverse order.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/asr_audio_to_transcript.hpp"

#include <fmt/format.h>

#include <atomic>

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

namespace {

constexpr std::chrono::milliseconds kCleanupLimit{5000};
std::atomic<std::chrono::milliseconds::rep> cleanup_limit_ms{kCleanupLimit.count()};

}  // namespace

std::chrono::milliseconds cleanup_limit() noexcept {
  return std::chrono::milliseconds(cleanup_limit_ms.load());
}

std::string cleanup_limit_text() {
  // The general format drops trailing zeros: 5000 ms reads "5" and 1500 ms reads "1.5".
  return fmt::format("{:g}", static_cast<double>(cleanup_limit().count()) / 1000.0);
}

namespace testing {

ScopedCleanupLimit::ScopedCleanupLimit(std::chrono::milliseconds limit)
    : previous_(std::chrono::milliseconds(cleanup_limit_ms.exchange(limit.count()))) {}

ScopedCleanupLimit::~ScopedCleanupLimit() {
  cleanup_limit_ms.store(previous_.count());
}

}  // namespace testing

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
