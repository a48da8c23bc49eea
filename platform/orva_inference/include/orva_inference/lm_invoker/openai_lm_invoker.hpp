// orva_inference/lm_invoker/openai_lm_invoker.hpp: OpenAI chat completions, at OpenAI or at any
// OpenAI-compatible endpoint.
//   OpenAIChatCompletionsLMInvoker gpt("gpt-4.1-mini", api_key, std::nullopt, {});   // OPENAI_BASE_URL or
//   api.openai.com OpenAIChatCompletionsLMInvoker local("qwen2.5-vl", std::nullopt, "http://127.0.0.1:8000/v1", {});
// Text, images (data URLs), audio (wav, mp3) and PDF documents are sent as content parts; a response
// schema becomes response_format with a JSON schema.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "orva_inference/lm_invoker/lm_invoker.hpp"

namespace orva_inference {

class OpenAIChatCompletionsLMInvoker : public BaseLMInvoker {
 public:
  // `base_url`: else config.client_params "base_url", else OPENAI_BASE_URL, else https://api.openai.com/v1.
  // `api_key`: else OPENAI_API_KEY; required (std::invalid_argument) only at api.openai.com, since
  // self-hosted endpoints often take none. `provider` is the text form in model_id() ("openai" or
  // "openai-chat-completions"). std::invalid_argument for an address that is not http(s).
  OpenAIChatCompletionsLMInvoker(std::string model_name, std::optional<std::string> api_key,
                                 std::optional<std::string> base_url, LMInvokerConfig config,
                                 std::string provider = "openai-chat-completions");

  [[nodiscard]] std::string_view class_name() const noexcept override { return "OpenAIChatCompletionsLMInvoker"; }
  // The endpoint's base address (without a trailing "/").
  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  // The audio the chat completions API takes (its "input_audio" formats), by their standard media types; the
  // other names of WAV and MP3 ("audio/x-wav", "audio/mp3", ...) are taken as well.
  static constexpr std::array<std::string_view, 2> AUDIO_MIME_TYPES{"audio/mpeg", "audio/wav"};
  [[nodiscard]] static bool accepts_audio_type(std::string_view mime_type) noexcept;

 protected:
  orva_core::Task<LMOutput> invoke_request(std::vector<Message> messages,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) override;
  [[nodiscard]] StatusClass classify_status(long status, const orva_core::Json& body) const override;
  [[nodiscard]] std::vector<std::string> credentials_in_use() const override {
    return api_key_ ? std::vector<std::string>{*api_key_} : std::vector<std::string>{};
  }

 private:
  [[nodiscard]] LMOutput parse_reply(const orva_clients::HttpResponse& response) const;

  std::string base_url_;
  std::optional<std::string> api_key_;
};

}  // namespace orva_inference
