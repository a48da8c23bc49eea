// orva_inference/em_invoker/em_invoker.hpp: embedding-model invokers.
//   auto em = orva_inference::build_em_invoker(orva_core::Kwargs{{"model_id", "twelvelabs/marengo3.0"}});
//   std::vector<float> v = co_await em->invoke(std::string("organization chart"));
//   std::vector<float> w = co_await em->invoke(attachment);                   // an image
//   auto many = co_await em->invoke_batch({"chart", "table"}, 10);            // at most 10 requests at once
// An invoker is immutable after construction and may serve any number of concurrent requests. Retries,
// time-outs and error kinds are those of the language-model invokers (orva_inference/exceptions.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/object.hpp"
#include "orva_core/retry.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_inference/schema/attachment.hpp"

namespace orva_inference {

using Vector = std::vector<float>;
// What is embedded: a text or an image.
using EMInput = std::variant<std::string, Attachment>;

// The settings of an embedding invoker (the "config" mapping of build_em_invoker).
struct EMInvokerConfig {
  // timeout: the whole request's limit in seconds, retries and back-off included; max_retries: further
  // attempts after a time-out, a connection failure, 429 or 5xx.
  orva_core::RetryConfig retry_config{};
  // The API's base address; none: the provider's variable, else its public address.
  std::optional<std::string> base_url;

  // From the mapping form: "retry_config" (the fields of RetryConfig) and "base_url".
  // std::invalid_argument for an unknown key or a value of the wrong kind (never naming the value).
  static EMInvokerConfig from_json(const orva_core::Json& config);
};

class BaseEMInvoker : public orva_core::Object {
 public:
  BaseEMInvoker(ModelId model_id, EMInvokerConfig config);
  ~BaseEMInvoker() override;
  BaseEMInvoker(const BaseEMInvoker&) = delete;
  BaseEMInvoker& operator=(const BaseEMInvoker&) = delete;

  [[nodiscard]] const ModelId& model_id() const noexcept { return model_id_; }
  [[nodiscard]] const EMInvokerConfig& config() const noexcept { return config_; }
  // The length of every vector this invoker returns.
  [[nodiscard]] virtual std::size_t dimensions() const noexcept = 0;

  // One embedding: one request (retried as configured). Throws the invoker errors.
  orva_core::Task<Vector> invoke(EMInput input);
  // One embedding per input, in order; at most `concurrency` requests in flight (at least 1). The first
  // input's request goes alone, the others only once it succeeded, so an input, key or address the
  // provider refuses costs one request. The first failure ends the call once the requests in flight have
  // ended; no request is sent after it.
  orva_core::Task<std::vector<Vector>> invoke_batch(std::vector<EMInput> inputs, std::size_t concurrency = 1);

 protected:
  virtual orva_core::Task<Vector> embed(EMInput input) = 0;

 private:
  ModelId model_id_;
  EMInvokerConfig config_;
};

using EMInvokerPtr = std::shared_ptr<BaseEMInvoker>;

// TwelveLabs' Embed API (v1.3, embed-v2) for Marengo: one input per request, 512 values per vector.
//   POST {base}/v1.3/embed-v2, header x-api-key, {"input_type": "text", "model_name": "marengo3.0",
//   "text": {"input_text": ...}} or {"input_type": "image", ..., "image": {"media_source": {"base64_string": ...}}}
// The key is the argument, else TWELVE_LABS_API_KEY; the base address the config's, else
// TWELVELABS_BASE_URL, else https://api.twelvelabs.io. The API takes JPEG or PNG images of at least
// 128x128 and at most 5 MB: another format or a larger image is refused (ProviderInvalidArgsError)
// before any request. The invoker decodes no image; the router's encoder brings images into shape.
class TwelveLabsEMInvoker final : public BaseEMInvoker {
 public:
  static constexpr std::string_view kClassName = "TwelveLabsEMInvoker";
  static constexpr std::size_t kDimensions = 512;
  static constexpr std::size_t kMaxImageBytes = 5 * 1024 * 1024;
  static constexpr int kMinImageSide = 128;

  TwelveLabsEMInvoker(std::string model_name, std::optional<std::string> api_key, EMInvokerConfig config);
  ~TwelveLabsEMInvoker() override;

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] std::size_t dimensions() const noexcept override { return kDimensions; }
  // The address requests go to ("https://api.twelvelabs.io/v1.3/embed-v2").
  [[nodiscard]] std::string endpoint() const;

 protected:
  orva_core::Task<Vector> embed(EMInput input) override;

 private:
  class Transport;
  std::unique_ptr<Transport> transport_;
  std::string base_url_;
  std::optional<std::string> api_key_;
};

// An invoker from a model id ("twelvelabs/marengo3.0"). `credentials`: the API key.
// std::invalid_argument, before any request, for a malformed model id, a provider without an embedding
// invoker here, or a bad setting.
EMInvokerPtr build_em_invoker(std::string_view model_id, std::optional<std::string> credentials = std::nullopt,
                              EMInvokerConfig config = {});
// The named-option form, as build_lm_invoker's: "model_id" (required), "credentials" (the key text),
// "config" (the mapping of EMInvokerConfig::from_json) and further options, each a config setting that
// replaces the same setting inside "config" ("base_url", "retry_config").
EMInvokerPtr build_em_invoker(const orva_core::Kwargs& options);

}  // namespace orva_inference
