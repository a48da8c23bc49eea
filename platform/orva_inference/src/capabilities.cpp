/*
 * Answers from two process-wide atomic flags which features the inference library offers; a scoped
 * test object can swap both flags for its lifetime.
 */
#include "orva_inference/capabilities.hpp"

#include <atomic>

#include "orva_inference/lm_invoker/google_lm_invoker.hpp"

namespace orva_inference {

namespace {

std::atomic<bool> credentials_info_supported{GoogleLMInvoker::kSupportsCredentialsInfo};
std::atomic<bool> fallback_offered{true};

}  // namespace

bool google_invoker_accepts_credentials_info() noexcept { return credentials_info_supported.load(); }

bool has_fallback_request_processor() noexcept { return fallback_offered.load(); }

namespace testing {

// exchange stores the new value and returns the old one, which the destructor later writes back,
// so nested scopes must end in reverse order of creation.
ScopedOlderInferenceLibrary::ScopedOlderInferenceLibrary(bool credentials_info, bool fallback_request_processor)
    : previous_credentials_info_(credentials_info_supported.exchange(credentials_info)),
      previous_fallback_(fallback_offered.exchange(fallback_request_processor)) {}

ScopedOlderInferenceLibrary::~ScopedOlderInferenceLibrary() {
  credentials_info_supported.store(previous_credentials_info_);
  fallback_offered.store(previous_fallback_);
}

}  // namespace testing

}  // namespace orva_inference
