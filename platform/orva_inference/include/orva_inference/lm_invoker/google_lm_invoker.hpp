// orva_inference/lm_invoker/google_lm_invoker.hpp: Gemini through the Gemini API (API key) or Vertex AI
// (service-account credentials).
//   GoogleLMInvoker gemini("gemini-2.5-flash", api_key, {});                  // key, else GOOGLE_API_KEY
//   LMInvokerConfig vertex; vertex.credentials_path = "sa.json"; vertex.location = "europe-west4";
//   GoogleLMInvoker on_vertex("gemini-2.5-flash", std::nullopt, vertex);
// Media is sent inline; with auto_upload (the default) media that would take the request beyond the
// inline limit goes through the Gemini API's resumable file upload first and is deleted afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orva_inference/lm_invoker/lm_invoker.hpp"

namespace orva_clients {
class ServiceAccountCredentials;
}

namespace orva_inference {

class GoogleLMInvoker : public BaseLMInvoker {
 public:
  // Vertex AI credentials may be given as the parsed key (LMInvokerConfig::credentials_info).
  static constexpr bool kSupportsCredentialsInfo = true;

  // Vertex AI when `config` holds credentials_path or credentials_info (the key file is read here, by
  // orva_core::read_key_file: orva_core::FileNotFoundError for a missing file, PermissionError for one that
  // may not be read, OSError for a directory, FIFO or device, a file larger than 64 KiB or a failed read,
  // each saying what the path is; orva_clients::GoogleAuthError for unusable contents); otherwise the Gemini API with
  // `api_key`, else GOOGLE_API_KEY. A key given together with Vertex AI credentials is std::invalid_argument. Without
  // any credential the invoker is built, and each request fails with InvokerRuntimeError caused by a
  // std::invalid_argument.
  GoogleLMInvoker(std::string model_name, std::optional<std::string> api_key, LMInvokerConfig config);
  ~GoogleLMInvoker() override;

  [[nodiscard]] std::string_view class_name() const noexcept override { return "GoogleLMInvoker"; }
  // {"api_key": the key given to the constructor (null when none), "vertexai": whether Vertex AI is used}.
  [[nodiscard]] orva_core::Json client_params() const;
  [[nodiscard]] bool vertexai() const noexcept { return static_cast<bool>(credentials_); }

 protected:
  orva_core::Task<LMOutput> invoke_request(std::vector<Message> messages,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) override;
  [[nodiscard]] StatusClass classify_status(long status, const orva_core::Json& body) const override;
  [[nodiscard]] std::optional<std::chrono::milliseconds> provider_retry_delay(
      const orva_clients::HttpResponse& response) const override;
  [[nodiscard]] std::vector<std::string> credentials_in_use() const override {
    return api_key_ ? std::vector<std::string>{*api_key_} : std::vector<std::string>{};
  }

 private:
  struct Upload;
  orva_core::Task<Upload> upload(const Attachment& attachment,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);
  orva_core::Task<void> delete_upload(const Upload& upload) noexcept;
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> auth_headers() const;
  [[nodiscard]] std::string generate_url() const;
  [[nodiscard]] LMOutput parse_reply(const orva_clients::HttpResponse& response) const;

  std::optional<std::string> api_key_argument_;
  std::optional<std::string> api_key_;
  std::shared_ptr<orva_clients::ServiceAccountCredentials> credentials_;
  std::string project_id_;
  std::string location_;
};

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// Points the Gemini API and Vertex AI at test servers while alive, and optionally lowers the inline
// request limit (20 MB) so the upload path can be tested with small media. Restores the previous
// endpoints when it ends.
class ScopedGoogleGenAIEndpoints {
 public:
  ScopedGoogleGenAIEndpoints(std::string gemini_api_base, std::string vertex_api_base,
                             std::optional<std::size_t> inline_limit = std::nullopt);
  ~ScopedGoogleGenAIEndpoints();
  ScopedGoogleGenAIEndpoints(const ScopedGoogleGenAIEndpoints&) = delete;
  ScopedGoogleGenAIEndpoints& operator=(const ScopedGoogleGenAIEndpoints&) = delete;

 private:
  std::optional<std::string> previous_gemini_;
  std::optional<std::string> previous_vertex_;
  std::optional<std::size_t> previous_limit_;
};

}  // namespace testing

}  // namespace orva_inference
