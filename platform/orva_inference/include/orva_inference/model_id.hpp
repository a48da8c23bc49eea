// orva_inference/model_id.hpp: model identifiers, "provider/model" or "provider/<endpoint>:model".
//   auto id = orva_inference::ModelId::from_string("google/gemini-2.5-flash");   // provider "google"
//   auto routed = ModelId::from_string("openai-chat-completions/https://router.example/api/v1:qwen/qwen-2.5-vl");
//   routed.path == "https://router.example/api/v1"; routed.to_string() gives the text back.
// Plain values; safe to share between threads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orva_inference {

// The providers the invokers speak to, in their text form.
enum class ModelProvider {
  ANTHROPIC,
  AZURE_OPENAI,
  BEDROCK,
  DATASAUR,
  GOOGLE,
  OPENAI,
  OPENAI_CHAT_COMPLETIONS,
  OPENAI_COMPATIBLE,
  TWELVELABS,
  VOYAGE,
  XAI,
};

// The text form of a provider ("azure-openai", "openai-chat-completions", ...).
std::string_view to_string(ModelProvider provider) noexcept;
// The provider whose text form is `text` (exact), or none.
std::optional<ModelProvider> provider_from_string(std::string_view text) noexcept;
// Whether models of this provider may be served behind a caller-given endpoint address.
bool accepts_endpoint(ModelProvider provider) noexcept;

// A model identifier: the provider's text form, the endpoint's base address when the model is served
// behind one, and the model's name. Constructing it directly validates nothing.
struct ModelId {
  std::string provider;
  std::optional<std::string> path;
  std::string name;

  // Parses "provider/name", or "provider/<http(s) base address>:name" for providers that accept an
  // endpoint (trailing "/" of the address dropped). std::invalid_argument for an unknown provider, a
  // missing "/" or an empty part.
  static ModelId from_string(std::string_view text);

  // The provider, when it is one the invokers know.
  [[nodiscard]] std::optional<ModelProvider> known_provider() const noexcept { return provider_from_string(provider); }
  // "provider/name", or "provider/path:name" when there is a path.
  [[nodiscard]] std::string to_string() const;

  bool operator==(const ModelId&) const = default;
};

}  // namespace orva_inference
