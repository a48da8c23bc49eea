// orva_multimodal/modality_converter/lm_request_failure.hpp: the one translation of a failed language-model
// request of a converter (captioning, mermaid, video captioning) into one error of the taxonomy.
//   std::exception_ptr failure;
//   try { out = co_await lmrp->process(vars, contents); } catch (...) { failure = std::current_exception(); }
//   if (failure) raise_lm_request_failure(failure, {.task = "video caption generation", .context = ctx});
//   catch (...) { raise_legacy_request_error(std::current_exception()); }   // never returns
// The inference library's own message stays the public message (redacted, its leading invoker tag
// removed), with a recovery step appended unless it already holds one. Every function throws, with the
// given error as the cause. Stateless; safe from any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_multimodal::modality_converter {

// Where a language-model request of a converter failed, for raise_lm_request_failure.
struct LmRequestFailure {
  // The task named by the errors ("image caption generation").
  std::string_view task;
  // The diagnostic context of the request (operation, stage, component, modality, source kind).
  orva_core::Json context;
  // The prompt variables that had neither a value nor a default.
  std::vector<std::string> missing_prompt_keys;
  std::string_view missing_keys_next_step;
};

// Any failure of a language-model request: a taxonomy error passes on with `context` added; an invoker
// error goes through raise_legacy_request_error; a time-out (or an error caused by one) is
// MediaOperationTimeoutError; a missing prompt variable MediaOperationConfigError; another value error
// MediaOperationFailedError; anything else MediaUnexpectedOperationError. Cancellation passes unchanged.
[[noreturn]] void raise_lm_request_failure(std::exception_ptr failure, const LmRequestFailure& where);

// An invoker error caught around the caption request: MediaOperationTimeoutError, ComponentConfigError,
// MediaOperationConfigError, MediaResultOperationError or MediaOperationFailedError.
[[noreturn]] void raise_legacy_request_error(std::exception_ptr error);
// An invoker error caught while a preset builds its components: ComponentConfigError.
[[noreturn]] void raise_legacy_preset_error(std::exception_ptr error);

// Where an image preset failed to build its language-model invoker and prompt builder.
struct PresetBuildFailure {
  // The component the errors name ("Image caption preset").
  std::string_view component;
  // The diagnostic context of the build (operation, stage, component, modality, source kind).
  orva_core::Json context;
  // Whether the caller's invoker options hold an "api_key" (the transcribers' name for the key).
  bool api_key_given = false;
};
// Any failure while an image preset builds its parts from the caller's settings: a taxonomy error passes on
// with `context` added; an invoker error is translated as the preset's own, with `context`; a type or value error
// (an unknown or ill-typed invoker or prompt-builder setting, an unknown provider) is ComponentConfigError
// for `component`, which names credentials as the invoker's key when an "api_key" was given. Cancellation
// and anything else pass unchanged.
[[noreturn]] void raise_preset_build_failure(std::exception_ptr failure, const PresetBuildFailure& where);
// Any error meaning the request ran out of time: MediaOperationTimeoutError with fixed texts.
[[noreturn]] void raise_caption_timeout(std::exception_ptr error);
// MediaOperationConfigError for the caption request; with `preserve_original_message` its message is the
// error's own (redacted, with `next_step` appended where needed), else the class template.
[[noreturn]] void raise_caption_configuration_error(std::exception_ptr error, std::string parameter,
                                                    std::string next_step, std::string stage = "configure",
                                                    bool preserve_original_message = false);

namespace caption_error_detail {
// The public message: the error's message (else its text form, else its class name), redacted to 2000
// characters, without a leading "[...Invoker]" tag, followed by one blank and `next_step` unless `force`
// is false and the text already holds a recovery instruction.
std::string _append_next_step(const std::exception& error, std::string_view next_step, bool force = false);
// Whether `message` already tells the reader what to do (a sentence starting with an instruction verb).
bool _has_recovery_action(std::string_view message);
// The recovery step for the exact class name of an inference error.
std::string_view _legacy_inference_error_guidance(std::string_view class_name);
// The (parameter, next step) of the request-time and set-up configuration tables, when a row matches.
std::optional<std::pair<std::string, std::string>> _provider_configuration_guidance(const std::exception& error);
std::optional<std::pair<std::string, std::string>> _component_configuration_guidance(const std::exception& error);
// The error that `error` was raised from (its recorded cause), or null.
std::exception_ptr recorded_cause(const std::exception_ptr& error);
}  // namespace caption_error_detail

}  // namespace orva_multimodal::modality_converter
