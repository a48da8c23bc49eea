// orva_inference/lm_invoker/build_lm_invoker.hpp: an invoker from a model id.
//   auto inv = orva_inference::build_lm_invoker("google/gemini-2.5-flash");            // GOOGLE_API_KEY
//   auto router = build_lm_invoker("openai-chat-completions/https://router.example/v1:qwen-vl", key);
//   orva_core::Kwargs kw{{"model_id", "google/gemini-2.5-flash"},
//                        {"config", {{"retry_config", {{"timeout", 300}, {"max_retries", 3}}}}}};
//   auto same = build_lm_invoker(kw);
// Providers: "google" (GoogleLMInvoker), "openai" and "openai-chat-completions"
// (OpenAIChatCompletionsLMInvoker; the second takes an endpoint inside the model id).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orva_core/kwargs.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"

namespace orva_inference {

// The providers build_lm_invoker makes an invoker for, in the order its errors name them.
inline constexpr std::array<std::string_view, 3> LM_INVOKER_PROVIDERS{"google", "openai", "openai-chat-completions"};

// `credentials`: the API key (Google, OpenAI). std::invalid_argument, before any request, for a malformed
// model id, a provider without an invoker here, or a bad setting; the invokers' own construction errors
// pass through.
std::shared_ptr<BaseLMInvoker> build_lm_invoker(std::string_view model_id,
                                                std::optional<std::string> credentials = std::nullopt,
                                                LMInvokerConfig config = {});

// The named-option form: "model_id" (required), "credentials" (an API key text, or a service-account
// key mapping for Google's Vertex AI), "config" (the mapping of LMInvokerConfig::from_json) and further
// options, each a config setting that replaces the same setting inside "config". A response schema with a
// record validator (ResponseSchema::to_record) takes the typed form above.
std::shared_ptr<BaseLMInvoker> build_lm_invoker(const orva_core::Kwargs& options);

}  // namespace orva_inference
