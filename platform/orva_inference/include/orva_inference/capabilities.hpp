// orva_inference/capabilities.hpp: what this version of the inference library offers, for callers that
// also support older versions (which lacked some of it).
//   if (orva_inference::has_fallback_request_processor()) { ... FallbackLMRequestProcessor ... }
//   if (orva_inference::google_invoker_accepts_credentials_info()) { ... LMInvokerConfig::credentials_info ... }
// Both are true here. orva_inference::testing::ScopedOlderInferenceLibrary makes them answer as an older
// version would, so that the callers' older-version branches can be tested.
#pragma once

namespace orva_inference {

// Whether GoogleLMInvoker takes Vertex AI credentials as parsed key contents (credentials_info).
bool google_invoker_accepts_credentials_info() noexcept;
// Whether FallbackLMRequestProcessor is offered.
bool has_fallback_request_processor() noexcept;

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// While alive, the two capability answers are the given ones (process-wide; restored when it ends).
class ScopedOlderInferenceLibrary {
 public:
  ScopedOlderInferenceLibrary(bool credentials_info, bool fallback_request_processor);
  ~ScopedOlderInferenceLibrary();
  ScopedOlderInferenceLibrary(const ScopedOlderInferenceLibrary&) = delete;
  ScopedOlderInferenceLibrary& operator=(const ScopedOlderInferenceLibrary&) = delete;

 private:
  bool previous_credentials_info_;
  bool previous_fallback_;
};

}  // namespace testing

}  // namespace orva_inference
