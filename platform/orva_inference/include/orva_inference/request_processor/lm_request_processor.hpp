// orva_inference/request_processor/lm_request_processor.hpp: a prompt builder joined to an invoker.
//   auto lmrp = std::make_shared<LMRequestProcessor>(prompt_builder, build_lm_invoker("google/gemini-2.5-flash"));
//   LMOutput out = co_await lmrp->process({{"language", "en"}}, {image});
//   out.text;
// Immutable; one processor serves any number of concurrent requests.
#pragma once

#include <memory>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/object.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"

namespace orva_inference {

class LMRequestProcessor : public orva_core::Object {
 public:
  [[nodiscard]] std::string_view class_name() const noexcept override { return "LMRequestProcessor"; }
  // Both parts are required (std::invalid_argument for a null one).
  LMRequestProcessor(std::shared_ptr<const PromptBuilder> prompt_builder, std::shared_ptr<BaseLMInvoker> lm_invoker);
  virtual ~LMRequestProcessor() = default;

  [[nodiscard]] const std::shared_ptr<const PromptBuilder>& prompt_builder() const noexcept { return prompt_builder_; }
  [[nodiscard]] const std::shared_ptr<BaseLMInvoker>& lm_invoker() const noexcept { return lm_invoker_; }

  // Renders the prompt with `prompt_kwargs` (a JSON object of variables; std::invalid_argument
  // "Missing required keys: ..." for a variable with neither a value nor a default), sends one request
  // with `extra_contents` after the user text, in their order, and returns the reply. The invoker's
  // errors (orva_inference/exceptions.hpp) pass through.
  virtual orva_core::Task<LMOutput> process(orva_core::Json prompt_kwargs = orva_core::Json::object(),
                                            std::vector<Attachment> extra_contents = {},
                                            EventEmitterPtr event_emitter = nullptr) const;

 private:
  std::shared_ptr<const PromptBuilder> prompt_builder_;
  std::shared_ptr<BaseLMInvoker> lm_invoker_;
};

// A request processor that, when its own request fails with an invoker error, tries each fallback
// processor in order with the same variables and attachments; the last failure is raised. A missing
// prompt variable is raised at once.
class FallbackLMRequestProcessor : public LMRequestProcessor {
 public:
  [[nodiscard]] std::string_view class_name() const noexcept override { return "FallbackLMRequestProcessor"; }
  FallbackLMRequestProcessor(std::shared_ptr<const PromptBuilder> prompt_builder,
                             std::shared_ptr<BaseLMInvoker> lm_invoker,
                             std::vector<std::shared_ptr<LMRequestProcessor>> fallback_lmrp = {});
  [[nodiscard]] const std::vector<std::shared_ptr<LMRequestProcessor>>& fallback_lmrp() const noexcept {
    return fallbacks_;
  }
  orva_core::Task<LMOutput> process(orva_core::Json prompt_kwargs = orva_core::Json::object(),
                                    std::vector<Attachment> extra_contents = {},
                                    EventEmitterPtr event_emitter = nullptr) const override;

 private:
  std::vector<std::shared_ptr<LMRequestProcessor>> fallbacks_;
};

// Mixin of components that make language-model requests:
//   class MyCaptioner : public UsesLM<MyCaptioner> { public: MyCaptioner(std::shared_ptr<LMRequestProcessor>, Fmt f);
//   }; auto c = MyCaptioner::from_lm_components(prompt_builder, invoker, formatter);
template <class Derived>
class UsesLM {
 public:
  // A new Derived constructed with a request processor over the two components, then `args`.
  template <class... Args>
  static std::shared_ptr<Derived> from_lm_components(std::shared_ptr<const PromptBuilder> prompt_builder,
                                                     std::shared_ptr<BaseLMInvoker> lm_invoker, Args&&... args) {
    return std::make_shared<Derived>(
        std::make_shared<LMRequestProcessor>(std::move(prompt_builder), std::move(lm_invoker)),
        std::forward<Args>(args)...);
  }
};

// A request processor from one configuration mapping: "model_id", "credentials", "config" (as for
// build_lm_invoker), "system_template", "user_template", "key_defaults" (as for PromptBuilder) and
// "output_parser_type" ("json" parses the reply into structured_output, "none" leaves it).
// std::invalid_argument for a missing model id or an unknown option.
std::shared_ptr<LMRequestProcessor> build_lm_request_processor(const orva_core::Kwargs& options);

}  // namespace orva_inference
