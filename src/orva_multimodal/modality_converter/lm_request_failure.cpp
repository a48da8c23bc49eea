/*
 * Turns failed LM requests and failed preset builds into multimodal errors that keep the original
 * as their cause. `raise_lm_request_failure()` sorts a request failure by type and sends invoker
 * errors to `raise_legacy_request_error()` and timeouts to `raise_caption_timeout()`.
 * `raise_preset_build_failure()` does the same for errors met while components are built. The
 * `raise_` functions leave by throwing. Advice comes from tables whose first matching row wins,
 * and is added to the provider's own message where that gives no instruction yet.
 */
#include "orva_multimodal/modality_converter/lm_request_failure.hpp"

#include <pcre2.h>

#include "../utils/detail/pcre.hpp"
#include "converter_support.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::modality_converter {

using exceptions::exception_debug_info;
using orva_core::Json;
using orva_core::raise_from;
namespace inf = orva_inference;

namespace {

// The stage says where the request broke off; configuration errors pass another one in place of
// the default.
Json request_context(std::string_view stage = "provider_call") {
  return detail::debug_context(detail::CONVERT, stage, "image caption generation", "image", "bytes");
}
// For a request that was answered but held no usable output.
Json result_context() {
  return detail::debug_context(detail::CONVERT, "result", "image caption generation", "image", "bytes");
}
// The source kind is "unknown" because no image has been given yet when a preset is configured.
Json preset_context() {
  return detail::debug_context(detail::FROM_PRESET, "configure", "image caption preset", "image", "unknown");
}

// The caught error as a std::exception (a stand-in for anything else, so the texts stay safe).
template <class F>
[[noreturn]] void with_exception(const std::exception_ptr& error, F&& f) {
  // `f` must throw. It runs inside the handler, so the exception it receives is still alive, and
  // what it throws goes straight to the caller: clauses of the same `try` do not catch each
  // other's exceptions.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    f(e);
  } catch (const orva_core::BaseError& e) {
    // Carries the message over into a standard exception, so `f` needs to accept only one
    // parameter type.
    const std::runtime_error stand_in(e.message());
    f(stand_in);
  } catch (...) {
    const std::runtime_error stand_in("non-standard exception");
    f(stand_in);
  }
  // Reached only when `f` returns, which would otherwise break the `[[noreturn]]` promise.
  throw std::logic_error("unreachable");
}

// Existing values under these two keys are overwritten; the rest of the diagnostics stays.
Json with_component_and_parameter(Json info, std::string_view component, std::string_view parameter) {
  info["component"] = component;
  info["parameter"] = parameter;
  return info;
}

// Also true for classes derived from `T`. Each instance is an ordinary function, so the tables
// below can store its address.
template <class T>
bool is(const std::exception& e) {
  return dynamic_cast<const T*>(&e) != nullptr;
}

// The views point at string literals, so rows own nothing and stay valid for the whole run.
struct GuidanceRow {
  bool (*matches)(const std::exception&);
  std::string_view parameter;
  std::string_view next_step;
};

// For errors during a request. Credentials and timeouts have no row, because
// `raise_legacy_request_error()` deals with both before it looks here.
const GuidanceRow kProviderRows[] = {
    {is<inf::ProviderInvalidArgsError>, "valid LM request parameters",
     "Check the prompt variables and parameters supported by the selected model, then retry."},
    {is<inf::ModelNotFoundError>, "a model ID available to the configured provider",
     "Check the model ID and provider deployment, then retry."},
    {is<inf::OperationUnsupportedError>, "a model and provider that support image captioning",
     "Select a model and provider that accept image input and return text."},
    {is<inf::ContextOverflowError>, "a prompt and image context within the model input limit",
     "Reduce the prompt or context images, or choose a model with a larger input limit."},
};

// For errors while components are built. Credentials and timeouts do have rows here, and most
// steps end in creating the captioner again, since the faulty settings belong to the object being
// built.
const GuidanceRow kComponentRows[] = {
    {is<inf::ProviderAuthError>, "LM provider credential set",
     "Check the credentials and selected model access, then create the captioner again."},
    {is<inf::APITimeoutError>, "LM request timeout setting",
     "Set a timeout suitable for the provider and create the captioner again."},
    {is<inf::ProviderInvalidArgsError>, "LM request parameter configuration",
     "Check the configured prompt and model parameters, then create the captioner again."},
    {is<inf::ModelNotFoundError>, "model ID supported by the configured provider",
     "Check the model ID and provider deployment, then create the captioner again."},
    {is<inf::OperationUnsupportedError>, "image-caption-capable model and provider",
     "Select a model and provider that accept image input and return text, then create the captioner again."},
    {is<inf::ContextOverflowError>, "prompt and image context within the model input limit",
     "Reduce the configured prompt or context images, or select a model with a larger input limit."},
};

// Rows match derived classes as well, so a row for a base class placed above one for its subclass
// would hide the latter. Returns `nullopt` when nothing matches.
std::optional<std::pair<std::string, std::string>> first_row(const std::exception& error,
                                                             std::span<const GuidanceRow> rows) {
  for (const auto& row : rows) {
    if (row.matches(error)) return std::pair{std::string(row.parameter), std::string(row.next_step)};
  }
  return std::nullopt;
}

// An error from outside the invoker hierarchy gives an empty view, which equals no class name in
// the guidance table and so leads to the general advice.
std::string_view class_name_of(const std::exception& e) {
  if (const auto* inv = dynamic_cast<const inf::BaseInvokerError*>(&e)) return inv->class_name();
  return {};
}

constexpr std::string_view kTimeoutTask = "image caption generation";
constexpr std::string_view kTimeoutReason = "the LM request exceeded its time limit";
constexpr std::string_view kTimeoutStep = "Retry the request or increase the LM request timeout.";

// A type or value error while a preset builds its parts: the settings given to the preset are at fault. An
// "api_key" among the invoker options (the transcribers' name for the key) is named, with the name the
// invoker takes instead.
[[noreturn]] void raise_preset_settings_error(const std::exception& e, const std::exception_ptr& failure,
                                              const PresetBuildFailure& where) {
  // The original failure is chained, while `e` is the same error in readable form for the debug
  // info.
  raise_from(exceptions::ComponentConfigError(
                 {.component = std::string(where.component),
                  .parameter = "LM invoker or prompt builder settings",
                  .next_step = where.api_key_given
                                   ? "Pass the key as credentials in lm_invoker_kwargs: the language-model invoker "
                                     "takes no option named api_key."
                                   : "Check the model ID and preset-specific options, then create the converter again.",
                  .debug_info = exception_debug_info(e, where.context)}),
             failure);
}

}  // namespace

namespace caption_error_detail {

// Invoker errors and taxonomy errors store their cause themselves, while other exceptions may
// carry one through `std::nested_exception`. Returns null when there is none, so callers must test
// the result before rethrowing it.
std::exception_ptr recorded_cause(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const inf::BaseInvokerError& e) {
    return e.cause();
  } catch (const orva_core::BaseError& e) {
    return e.cause();
  } catch (const std::nested_exception& e) {
    return e.nested_ptr();
  } catch (...) {
  }
  return nullptr;
}

// Tells whether a message already instructs the reader. The verb must open the text or follow
// punctuation and a space, optionally after a bracketed tag or "please": "Request failed. Please
// retry later" counts, "The retry failed" does not. The closing word boundary keeps "Checksum
// mismatch" from matching "check".
bool _has_recovery_action(std::string_view message) {
  // Static, so the pattern is compiled once. The invalid-UTF option lets messages with broken
  // bytes be searched instead of rejected.
  static const utils::detail::Pattern kInstruction(
      R"((?:^|[.!?:;]\s+)(?:\[[^\]]+\]\s*)?(?:please\s+)?(?:try|retry|check|ensure|verify|provide|supply|set|configure|select|use|reduce|increase|adjust|wait|update|remove|correct|contact|make\s+sure)\b)",
      PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
  return kInstruction.search(message).has_value();
}

// Picks the first text that is not blank from the invoker's message, `what()` and the type name,
// then appends the step unless the text already gives an instruction. For example, "[DemoInvoker]
// Bad key. " with the step "Check it." becomes "Bad key. Check it."
std::string _append_next_step(const std::exception& error, std::string_view next_step, bool force) {
  std::string text;
  if (const auto* inv = dynamic_cast<const inf::BaseInvokerError*>(&error);
      inv != nullptr && inv->message() && !orva_core::is_blank(*inv->message())) {
    text = *inv->message();
  } else {
    text = error.what();
    if (orva_core::is_blank(text)) text = orva_core::type_name(error);
  }
  // Runs before the step is appended, so the limit applies to the foreign text and cannot cut off
  // the advice.
  text = utils::redact_text(text, 2000);
  static const utils::detail::Pattern kInvokerTag(R"(^\[[^\]]*Invoker\]\s*)",
                                                  PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
  // The pattern is anchored at the start, so the match begins at offset 0 and its length is
  // exactly what has to be erased. The tag goes first so that the instruction test sees the
  // message proper.
  if (auto tag = kInvokerTag.search(text)) text.erase(0, tag->size());
  // `force` adds the step even to a message that already instructs, for cases where that
  // instruction would not be enough.
  if (!force && _has_recovery_action(text)) return text;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.pop_back();
  return text + " " + std::string(next_step);
}

// Compares exact names, unlike the rows above that match by type: a subclass reporting a name of
// its own gets the general text at the end.
std::string_view _legacy_inference_error_guidance(std::string_view class_name) {
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"APITimeoutError", "Retry the request or increase the LM request timeout."},
      {"APIConnectionError", "Check network access and provider availability, then retry."},
      {"ProviderAuthError", "Check that the configured credentials are valid and can access the selected model."},
      {"ProviderRateLimitError", "Wait before retrying and check the provider account quota."},
      {"ProviderOverloadedError", "Retry after a short wait or select another available model."},
      {"ContextOverflowError", "Reduce the prompt or context images, or select a model with a larger input limit."},
      {"ModelNotFoundError", "Check the model ID and provider deployment, then retry."},
      {"ProviderInvalidArgsError", "Check that the model supports the configured request and prompt options."},
      {"ProviderInternalError", "Retry; if it persists, check the provider status and contact the application owner."},
      {"ProviderConflictError", "Check the provider deployment or request state, then retry."},
      {"MissingOutputItemError", "Check that the model supports image input and returns text output."},
      {"OperationUnsupportedError", "Select a model and provider that support image captioning."},
      {"FileOperationError", "Check that the image data is readable and retry the request."},
      {"SkillOperationError", "Check whether the selected model/provider supports the required invocation skill."},
      {"InvokerRuntimeError", "Review the inference debug information and selected model/provider settings."},
  };
  for (const auto& [name, step] : kSteps) {
    if (name == class_name) return step;
  }
  return "Review the original inference error and debug information, then check the selected model and provider "
         "settings.";
}

std::optional<std::pair<std::string, std::string>> _provider_configuration_guidance(const std::exception& error) {
  return first_row(error, kProviderRows);
}

std::optional<std::pair<std::string, std::string>> _component_configuration_guidance(const std::exception& error) {
  return first_row(error, kComponentRows);
}

}  // namespace caption_error_detail

using namespace caption_error_detail;

// Uses fixed wording instead of the original message, which survives in the debug info and as the
// chained cause.
void raise_caption_timeout(std::exception_ptr error) {
  with_exception(error, [&](const std::exception& e) {
    raise_from(exceptions::MediaOperationTimeoutError({.task = std::string(kTimeoutTask),
                                                       .reason = std::string(kTimeoutReason),
                                                       .next_step = std::string(kTimeoutStep),
                                                       .debug_info = exception_debug_info(e, request_context())}),
               error);
  });
}

void raise_caption_configuration_error(std::exception_ptr error, std::string parameter, std::string next_step,
                                       std::string stage, bool preserve_original_message) {
  with_exception(error, [&](const std::exception& e) {
    // Built before the branch because both forms of the error carry it.
    Json info = exception_debug_info(e, request_context(stage));
    // With the original message kept, the error is made from finished text, so component and
    // parameter have to be written into the diagnostics by hand. The other form passes them as
    // fields.
    if (preserve_original_message) {
      raise_from(exceptions::MediaOperationConfigError::_from_message(
                     _append_next_step(e, next_step),
                     with_component_and_parameter(std::move(info), "image caption generation", parameter)),
                 error);
    }
    raise_from(exceptions::MediaOperationConfigError({.component = "Image caption generation",
                                                      .parameter = std::move(parameter),
                                                      .next_step = std::move(next_step),
                                                      .debug_info = std::move(info)}),
               error);
  });
}

// Sorts an invoker error in a fixed order: hidden timeout, reported timeout, credentials, other
// configuration, missing output, and everything else as a failed operation. Each branch throws, so
// `info` may be moved in several of them without being used afterwards.
void raise_legacy_request_error(std::exception_ptr error) {
  with_exception(error, [&](const std::exception& e) {
    // An `APITimeoutError` skips the search through causes, because its own branch below keeps the
    // provider's message. Any other invoker error caused by a timeout is reported with the fixed
    // timeout wording.
    if (!is<inf::APITimeoutError>(e)) {
      if (auto cause = recorded_cause(error)) {
        bool timed_out = false;
        try {
          std::rethrow_exception(cause);
        } catch (const orva_core::TimeoutError&) {
          timed_out = true;
        } catch (...) {
        }
        // Acted on outside the handlers, when the cause is no longer the exception being handled.
        if (timed_out) raise_caption_timeout(error);
      }
    }
    Json info = exception_debug_info(e, request_context());
    if (is<inf::APITimeoutError>(e)) {
      raise_from(exceptions::MediaOperationTimeoutError::_from_message(
                     _append_next_step(e, _legacy_inference_error_guidance(class_name_of(e))), std::move(info)),
                 error);
    }
    // The step is forced: credentials belong to the built captioner, so the reader must learn to
    // rebuild it even if the provider's message already says to check the key.
    if (is<inf::ProviderAuthError>(e)) {
      raise_from(
          exceptions::ComponentConfigError::_from_message(
              _append_next_step(e,
                                "Check that the configured credentials can access the selected model, then "
                                "rebuild the captioner.",
                                true),
              with_component_and_parameter(std::move(info), "image caption generation", "LM provider credentials")),
          error);
    }
    if (auto guidance = _provider_configuration_guidance(e)) {
      raise_caption_configuration_error(error, guidance->first, guidance->second, "configure", true);
    }
    // Builds its own diagnostics, because the stage is "result" here and not the provider call
    // recorded in `info`.
    if (is<inf::MissingOutputItemError>(e)) {
      raise_from(exceptions::MediaResultOperationError::_from_message(
                     _append_next_step(e,
                                       "Check that the selected model supports image input and returns a text "
                                       "response."),
                     exception_debug_info(e, result_context())),
                 error);
    }
    raise_from(exceptions::MediaOperationFailedError::_from_message(
                   _append_next_step(e, _legacy_inference_error_guidance(class_name_of(e))), std::move(info)),
               error);
  });
}

// The clauses are tried from top to bottom, so an error that fits several is handled by the first.
// `failure` must not be null.
void raise_lm_request_failure(std::exception_ptr failure, const LmRequestFailure& where) {
  try {
    std::rethrow_exception(failure);
  } catch (orva_core::BaseError& e) {
    // Changes the caught error itself and rethrows it, so callers still see its original type.
    exceptions::add_multimodal_debug_context(e, where.context);
    throw;
  } catch (const inf::BaseInvokerError&) {
    raise_legacy_request_error(failure);
  } catch (const orva_core::TimeoutError&) {
    raise_caption_timeout(failure);
  } catch (const std::invalid_argument& e) {
    // Missing prompt variables are recognised by the message text, so that wording is relied on
    // here. The caller must also have named the keys; with an empty list the error falls through
    // to the general value error below.
    if (!where.missing_prompt_keys.empty() &&
        std::string_view(e.what()).find("Missing required keys") != std::string_view::npos) {
      raise_caption_configuration_error(failure,
                                        "required prompt variables: " + detail::join_names(where.missing_prompt_keys),
                                        std::string(where.missing_keys_next_step));
    }
    raise_from(exceptions::MediaOperationFailedError(
                   {.task = std::string(where.task),
                    .reason = "the LM request raised a value error outside the missing-prompt-variable check",
                    .next_step = "Review the request and provider diagnostics, and confirm that the selected model "
                                 "accepts the configured inputs.",
                    .debug_info = exception_debug_info(e, where.context)}),
               failure);
  } catch (const std::exception& e) {
    // Tested before anything is wrapped: a cancellation turned into an operation error would no
    // longer be recognised as one by the code waiting for it.
    if (orva_core::is_cancellation(failure)) throw;
    // An error of unknown type may still have been caused by a timeout, and is then reported as a
    // timeout.
    if (const auto cause = recorded_cause(failure)) {
      try {
        std::rethrow_exception(cause);
      } catch (const orva_core::TimeoutError&) {
        // The new error leaves the inner `try` altogether; the `catch (...)` beside it only
        // swallows causes of other types.
        raise_caption_timeout(failure);
      } catch (...) {
      }
    }
    raise_from(exceptions::MediaUnexpectedOperationError({.error_type = orva_core::type_name(e),
                                                          .detail = "an unclassified error interrupted the LM request",
                                                          .component = std::string(where.task),
                                                          .debug_info = exception_debug_info(e, where.context)}),
               failure);
  }
  // Anything that is no std::exception passes unchanged.
  std::rethrow_exception(failure);
}

namespace {

// Adds `context` to the diagnostics of `failure` when it is a taxonomy error.
void with_taxonomy_context(const std::exception_ptr& failure, const Json& context) {
  // Returns normally in both cases; rethrowing `failure` is left to the caller.
  try {
    std::rethrow_exception(failure);
  } catch (orva_core::BaseError& e) {
    exceptions::add_multimodal_debug_context(e, context);
  } catch (...) {  // NOLINT(bugprone-empty-catch): anything else carries no diagnostics to add to
  }
}

// An invoker error while a preset builds its components, with `context` (whose component the diagnostics name).
[[noreturn]] void raise_preset_invoker_error(const std::exception_ptr& error, const Json& context) {
  // Both outcomes are component configuration errors. A matching row additionally names the
  // parameter at fault, and the component comes from the context, or is left empty if the context
  // has none.
  with_exception(error, [&](const std::exception& e) {
    if (auto guidance = _component_configuration_guidance(e)) {
      raise_from(exceptions::ComponentConfigError::_from_message(
                     _append_next_step(e, guidance->second),
                     with_component_and_parameter(exception_debug_info(e, context),
                                                  context.value("component", std::string()), guidance->first)),
                 error);
    }
    raise_from(exceptions::ComponentConfigError::_from_message(
                   _append_next_step(e,
                                     "Check the model ID, provider settings, and prompt builder options, then "
                                     "create the converter again."),
                   exception_debug_info(e, context)),
               error);
  });
}

}  // namespace

// The entry for the image caption preset, whose context is fixed; other presets bring theirs in
// `PresetBuildFailure`.
void raise_legacy_preset_error(std::exception_ptr error) {
  raise_preset_invoker_error(error, preset_context());
}

void raise_preset_build_failure(std::exception_ptr failure, const PresetBuildFailure& where) {
  // Errors the guard lets through keep their type. The context has to be added before the rethrow,
  // since nothing after it runs.
  if (orva_core::passes_guard(failure)) {
    with_taxonomy_context(failure, where.context);
    std::rethrow_exception(failure);
  }
  // Yields three handlers that share this callback, placed one by one into the list below. The
  // reference to `where` is good for the whole call, which is as long as they are used.
  const auto settings =
      orva_core::on_type_or_value_error([&where](const std::exception& e, const std::exception_ptr& caught) {
        raise_preset_settings_error(e, caught, where);
      });
  // Invoker errors get advice from the component table, while type and value errors are blamed on
  // the settings given to the preset.
  orva_core::translate_caught(
      failure,
      {orva_core::on<inf::BaseInvokerError>([&where](const inf::BaseInvokerError&, const std::exception_ptr& caught) {
         raise_preset_invoker_error(caught, where.context);
       }),
       settings[0], settings[1], settings[2]});
}

}  // namespace orva_multimodal::modality_converter
