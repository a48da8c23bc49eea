/*
 * Joins a prompt builder to a language-model invoker: the variables of a request become messages,
 * which the invoker answers. A second processor type runs the same step and, when that fails with
 * an invoker error, hands the same request to a list of further processors in order. The factory
 * at the end sorts one flat set of options into those for the builder and those for the invoker,
 * and returns a processor without fallbacks.
 */
#include "orva_inference/request_processor/lm_request_processor.hpp"

#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"

namespace orva_inference {

LMRequestProcessor::LMRequestProcessor(std::shared_ptr<const PromptBuilder> prompt_builder,
                                       std::shared_ptr<BaseLMInvoker> lm_invoker)
    : prompt_builder_(std::move(prompt_builder)), lm_invoker_(std::move(lm_invoker)) {
  // The members are tested because the parameters have already been moved from.
  if (!prompt_builder_) throw orva_core::OptionValueError("A request processor needs a prompt builder.");
  if (!lm_invoker_) throw orva_core::OptionValueError("A request processor needs a language-model invoker.");
}

orva_core::Task<LMOutput> LMRequestProcessor::process(orva_core::Json prompt_kwargs,
                                                      std::vector<MessageContent> extra_contents,
                                                      EventEmitterPtr event_emitter) const {
  // Keep both parts alive for the whole request, whatever happens to the processor meanwhile.
  auto builder = prompt_builder_;
  auto invoker = lm_invoker_;
  // Formatting comes first, so a missing variable fails the request before the invoker is called.
  auto messages = builder->format(prompt_kwargs, std::move(extra_contents));
  co_return co_await invoker->invoke(std::move(messages), std::move(event_emitter));
}

FallbackLMRequestProcessor::FallbackLMRequestProcessor(std::shared_ptr<const PromptBuilder> prompt_builder,
                                                       std::shared_ptr<BaseLMInvoker> lm_invoker,
                                                       std::vector<std::shared_ptr<LMRequestProcessor>> fallback_lmrp)
    : LMRequestProcessor(std::move(prompt_builder), std::move(lm_invoker)), fallbacks_(std::move(fallback_lmrp)) {
  for (const auto& f : fallbacks_) {
    if (!f) throw orva_core::OptionValueError("A fallback request processor must not be null.");
  }
}

orva_core::Task<LMOutput> FallbackLMRequestProcessor::process(orva_core::Json prompt_kwargs,
                                                              std::vector<MessageContent> extra_contents,
                                                              EventEmitterPtr event_emitter) const {
  // A coroutine may not await inside a catch handler, so the handler only stores the error and the
  // fallbacks run after it.
  std::exception_ptr failure;
  try {
    // The qualified name runs the base step instead of this override again. The arguments are not
    // moved, since a fallback may still need them, and the await stays inside the try so that the
    // error is caught here. An exception of another type leaves at once, with no fallback tried.
    co_return co_await LMRequestProcessor::process(prompt_kwargs, extra_contents, event_emitter);
  } catch (const BaseInvokerError&) {
    failure = std::current_exception();
  }
  for (const auto& fallback : fallbacks_) {
    try {
      co_return co_await fallback->process(prompt_kwargs, extra_contents, event_emitter);
    } catch (const BaseInvokerError&) {
      // Replaces the earlier error, so the caller sees the failure of the last processor tried.
      failure = std::current_exception();
    }
  }
  // Reached only after a caught error, so the pointer is not null, as rethrow_exception requires.
  // With no fallbacks this is the first processor's own error.
  std::rethrow_exception(failure);
}

std::shared_ptr<LMRequestProcessor> build_lm_request_processor(const orva_core::Kwargs& options) {
  orva_core::Kwargs invoker_options;
  orva_core::Kwargs builder_options;
  std::optional<std::string> parser;
  for (const auto& [key, value] : options.items()) {
    if (key == "system_template" || key == "user_template" || key == "key_defaults") {
      builder_options.set_value(key, value);
    } else if (key == "model_id" || key == "credentials" || key == "config") {
      invoker_options.set_value(key, value);
    } else if (key == "output_parser_type") {
      // get_if gives null for a value not held as JSON, so that is tested before the value is
      // read.
      const auto* j = std::get_if<orva_core::Json>(&value);
      if (j == nullptr || !(j->is_string() || j->is_null()))
        throw orva_core::OptionValueError("output_parser_type must be text.");
      // Null and "none" act like leaving the option out. The comparison is exact, so "JSON" is
      // refused.
      if (j->is_string() && *j != "none") {
        if (*j != "json") throw orva_core::OptionValueError("output_parser_type must be \"json\" or \"none\".");
        parser = "json";
      }
    } else {
      throw orva_core::OptionValueError("build_lm_request_processor got an unknown option '" + key + "'.");
    }
  }
  if (parser) invoker_options.set("output_transformer", *parser);
  // Tested before the invoker is built. A template key with a null value passes here, and the
  // builder's constructor refuses it if there is no other template.
  if (!builder_options.contains("system_template") && !builder_options.contains("user_template")) {
    throw orva_core::OptionValueError("build_lm_request_processor needs a system_template or a user_template.");
  }
  auto invoker = build_lm_invoker(invoker_options);
  return std::make_shared<LMRequestProcessor>(PromptBuilder::from_kwargs(builder_options), std::move(invoker));
}

}  // namespace orva_inference
