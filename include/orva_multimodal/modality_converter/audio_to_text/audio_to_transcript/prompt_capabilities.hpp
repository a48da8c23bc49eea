// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/prompt_capabilities.hpp: what a caller
// may do with a transcriber's prompt, whatever the transcriber's family. Found by a dynamic cast:
//   if (auto* t = dynamic_cast<PromptContextSettable*>(transcriber.get())) t->set_prompt_context(context);
//   if (auto* t = dynamic_cast<PromptReplaceable*>(transcriber.get())) t->replace_prompt(builder);
// The promptable speech-recognition converters and the language-model transcribers offer both. A
// transcriber keeps one context for every later conversion, so a caller that sets one for a conversion
// holds the transcriber's prompt_context_lock() from the set to the end of that conversion:
//   auto held = co_await t->prompt_context_lock().lock();  t->set_prompt_context(ctx);  co_await convert(...);
#pragma once

#include <memory>

#include "orva_core/async_mutex.hpp"
#include "orva_core/json.hpp"
#include "orva_inference/prompt_builder.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript {

// A transcriber whose prompt takes its variables from a context set before the conversion.
class PromptContextSettable {
 public:
  virtual ~PromptContextSettable() = default;
  // Replaces the context of later requests: a JSON object, or none for no context. ComponentConfigError
  // when it is no mapping (or, where the transcriber renders at once, when it leaves a variable unset).
  virtual void set_prompt_context(const orva_core::Json& prompt_context) = 0;
  // The transcriber's one lock for a context and the conversion that reads it.
  [[nodiscard]] orva_core::AsyncMutex& prompt_context_lock() const noexcept { return prompt_context_lock_; }

 private:
  mutable orva_core::AsyncMutex prompt_context_lock_;
};

// A transcriber whose `prompt` can be replaced by a prompt builder.
class PromptReplaceable {
 public:
  virtual ~PromptReplaceable() = default;
  // Sets `prompt` to `prompt_builder`; a context set before is dropped where it was rendered with the old prompt.
  virtual void replace_prompt(std::shared_ptr<const orva_inference::PromptBuilder> prompt_builder) = 0;
  // Whether the requests are built from `prompt` (false: it is kept, but the requests read another builder).
  [[nodiscard]] virtual bool prompt_reaches_requests() const noexcept = 0;
};

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript
