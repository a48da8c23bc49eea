/*
 * Turns text or images into embedding vectors through a provider's HTTP API. The builders parse a
 * model id and options and construct the invoker for that provider; the base class runs one input,
 * or rounds of several, through the virtual embed, which the TwelveLabs class implements. That
 * class checks the input, builds a JSON body, hands a request factory to its private transport and
 * validates the reply before returning floats. The transport borrows the language-model base for
 * sending and for making errors, and must exist before embed runs, since even input errors are
 * raised through it.
 */
#include "orva_inference/em_invoker/em_invoker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "lm_invoker/retry_clock.hpp"
#include "lm_invoker/wire.hpp"
#include "orva_clients/http.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"

namespace orva_inference {

using orva_core::Json;

namespace {

constexpr std::string_view kTwelveLabsBase = "https://api.twelvelabs.io";

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Configuration

EMInvokerConfig EMInvokerConfig::from_json(const Json& config) {
  EMInvokerConfig c;
  if (config.is_null()) return c;
  if (!config.is_object()) throw orva_core::OptionValueError("The embedding invoker config must be a mapping.");
  for (const auto& [key, value] : config.items()) {
    // A misspelt key fails here, even when its value is null, instead of being silently ignored.
    if (key != "retry_config" && key != "base_url") {
      throw orva_core::OptionValueError("The embedding invoker config has an unknown setting '" + key + "'.");
    }
  }
  // An explicit null counts as absent and keeps the default; base_url below follows the same rule.
  if (config.contains("retry_config") && !config["retry_config"].is_null()) {
    if (!config["retry_config"].is_object()) throw orva_core::OptionValueError("The retry setting must be a mapping.");
    // The time-out's rule is RetryConfig's (and the request path's, LMInvokerConfig::validate).
    c.retry_config = orva_core::RetryConfig::model_validate(config["retry_config"]);
  }
  if (config.contains("base_url") && !config["base_url"].is_null()) {
    if (!config["base_url"].is_string()) throw orva_core::OptionValueError("The setting 'base_url' must be text.");
    c.base_url = config["base_url"].get<std::string>();
  }
  return c;
}

// ---------------------------------------------------------------------------------------------------
// The invoker base

BaseEMInvoker::BaseEMInvoker(ModelId model_id, EMInvokerConfig config)
    : model_id_(std::move(model_id)), config_(std::move(config)) {}

BaseEMInvoker::~BaseEMInvoker() = default;

orva_core::Task<Vector> BaseEMInvoker::invoke(EMInput input) {
  co_return co_await embed(std::move(input));
}

orva_core::Task<std::vector<Vector>> BaseEMInvoker::invoke_batch(std::vector<EMInput> inputs, std::size_t concurrency) {
  namespace asio = boost::asio;
  // With zero, end would equal start from the second round on and the loop would never advance.
  if (concurrency == 0) concurrency = 1;
  std::vector<Vector> out;
  out.reserve(inputs.size());
  const auto executor = co_await asio::this_coro::executor;
  // The first request goes alone: when it fails (a refused key, a wrong address or model) no other request
  // is sent. Once it succeeded, the rest go in rounds of `concurrency`, and no round starts after a failure.
  for (std::size_t start = 0, end = 0; start < inputs.size(); start = end) {
    // Six inputs with a concurrency of 2 give the half-open ranges 0-1, 1-3, 3-5 and 5-6. An empty
    // input list skips the loop and returns an empty result.
    end = start == 0 ? 1 : std::min(inputs.size(), start + concurrency);
    using Op = decltype(asio::co_spawn(executor, embed(EMInput{}), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // With the deferred token, co_spawn only describes the operation; nothing is sent until the
      // group below is awaited. Each input is moved out exactly once, so inputs must not be read
      // again afterwards.
      ops.push_back(asio::co_spawn(executor, embed(std::move(inputs[i])), asio::deferred));
    }
    // The group reports errors and vectors by position in ops, not by order of completion, so
    // appending them keeps the output aligned with the inputs. The completion order itself is not
    // needed. Waiting for all means that no request of the round is still running when an error is
    // rethrown.
    auto [order, errors, vectors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // The first input's failure (in input order) is the answer, once every request of the round is over.
    for (const auto& e : errors) {
      if (e) std::rethrow_exception(e);
    }
    for (auto& v : vectors) out.push_back(std::move(v));
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------------------
// TwelveLabs

// The request machinery of the language-model invokers (retries, time-outs, error kinds, the HTTP
// session), used under the embedding invoker's own name.
class TwelveLabsEMInvoker::Transport final : public BaseLMInvoker {
 public:
  // Only the retry settings are handed on; every other language-model setting keeps its default.
  Transport(ModelId id, const orva_core::RetryConfig& retry)
      : BaseLMInvoker(std::move(id), LMInvokerConfig{.retry_config = retry}) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return TwelveLabsEMInvoker::kClassName; }

  // Takes a factory rather than a finished request, so that a fresh request can be built for each
  // attempt. It is held by value in the coroutine frame, but whatever the callable captured by
  // reference must outlive the await, as the locals of embed do.
  orva_core::Task<orva_clients::HttpResponse> send(std::function<orva_clients::HttpRequest()> make_request) {
    co_return co_await exchange(make_request, request_deadline());
  }
  [[nodiscard]] Json json_of(const orva_clients::HttpResponse& response) const { return reply_json(response); }
  template <class E>
  [[noreturn]] void fail(std::string message, std::optional<long> status = std::nullopt) const {
    throw make_error<E>(std::move(message), status);
  }
  using BaseLMInvoker::logger;

 protected:
  orva_core::Task<LMOutput> invoke_request(std::vector<Message>,
                                           std::optional<std::chrono::steady_clock::time_point>) override {
    // The base class demands this override. The co_return after the throw is unreachable, yet it
    // makes the function a coroutine, so the exception appears when the task is awaited and not at
    // the call.
    throw std::logic_error("The embedding transport sends no language-model request.");
    co_return LMOutput{};
  }
};

TwelveLabsEMInvoker::TwelveLabsEMInvoker(std::string model_name, std::optional<std::string> api_key,
                                         EMInvokerConfig config)
    : BaseEMInvoker(ModelId{"twelvelabs", std::nullopt, std::move(model_name)}, std::move(config)) {
  if (model_id().name.empty()) throw orva_core::OptionValueError("The TwelveLabs invoker needs a model name.");
  if (this->config().retry_config.max_retries < 0) {
    throw orva_core::OptionValueError("The retry count must not be negative.");
  }
  // An address in the config wins over both environment variables, and the built-in one is the
  // last resort.
  std::optional<std::string> base = this->config().base_url;
  // TWELVE_LABS_BASE_URL, spelled as TWELVE_LABS_API_KEY; TWELVELABS_BASE_URL is its older name.
  if (!base) base = orva_core::env_value("TWELVE_LABS_BASE_URL");
  if (!base) base = orva_core::env_value("TWELVELABS_BASE_URL");
  base_url_ = base.value_or(std::string(kTwelveLabsBase));
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (base_url_.rfind("https://", 0) != 0 && base_url_.rfind("http://", 0) != 0) {
    throw orva_core::OptionValueError("The TwelveLabs endpoint address must be an http or https URL.");
  }
  // An empty key argument is treated like a missing one and falls back to the environment.
  api_key_ = api_key && !api_key->empty() ? api_key : orva_core::env_value("TWELVE_LABS_API_KEY");
  if (!api_key_) {
    throw orva_core::OptionValueError("The TwelveLabs invoker needs an API key: pass one or set TWELVE_LABS_API_KEY.");
  }
  // Created last, once the name, retry count, address and key have passed their checks; embed
  // relies on it being non-null.
  transport_ = std::make_unique<Transport>(model_id(), this->config().retry_config);
}

TwelveLabsEMInvoker::~TwelveLabsEMInvoker() = default;

std::string TwelveLabsEMInvoker::endpoint() const {
  return base_url_ + "/v1.3/embed-v2";
}

orva_core::Task<Vector> TwelveLabsEMInvoker::embed(EMInput input) {
  // The body carries a placeholder where the image's base64 text belongs, and the body source made
  // further down puts the data in when the request is written. For text input it stays without
  // attachments.
  auto inline_body = std::make_shared<detail::InlineBody>();
  Json body{{"input_type", "text"}, {"model_name", model_id().name}};
  if (auto* text = std::get_if<std::string>(&input)) {
    // Text made only of blanks, tabs and line breaks is refused, but accepted text is sent as
    // given, with its outer whitespace kept.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
      transport_->fail<ProviderInvalidArgsError>("The text to embed is empty.");
    }
    body["text"] = Json{{"input_text", *text}};
  } else {
    auto& attachment = std::get<Attachment>(input);
    if (!attachment.data.has_value()) {
      transport_->fail<ProviderInvalidArgsError>("The image to embed holds no bytes (a link is not sent).");
    }
    // The type is read from the bytes themselves; a MIME type declared on the attachment is not
    // consulted.
    const std::string mime = sniff_mime_type(attachment.data.span());
    if (mime != "image/jpeg" && mime != "image/png") {
      transport_->fail<ProviderInvalidArgsError>("The embedding API takes JPEG or PNG images, not " + mime + ".");
    }
    // The limit is compared with the raw byte count, not with the base64 text, which is about a
    // third longer.
    if (attachment.data.size() > kMaxImageBytes) {
      transport_->fail<ProviderInvalidArgsError>("The image is larger than the embedding API's limit of 5 MB.");
    }
    body["input_type"] = "image";
    body["image"] = Json{{"media_source", {{"base64_string", inline_body->placeholder(attachment.data)}}}};
  }
  // Must follow the branches above, since it takes the body with its final input type and content.
  const auto source = inline_body->source(body);
  const std::string url = endpoint();
  // Captures by reference, which holds because this coroutine stays suspended, with its locals
  // alive, until send has finished.
  const auto make_request = [&] {
    orva_clients::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers.emplace_back("x-api-key", *api_key_);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body_source = source;
    r.max_body_bytes = orva_clients::MAX_EMBEDDING_REPLY_BYTES;
    return r;
  };
  // Logs the kind of input and the model name, not the content.
  transport_->logger()->debug("Embedding one %s with %s", std::string(body["input_type"].get<std::string>()),
                              model_id().name);
  const auto response = co_await transport_->send(make_request);
  const Json reply = transport_->json_of(response);
  // The order of these tests matters: the reply is const, and indexing a const JSON object with a
  // missing key, or an empty array at 0, is undefined behaviour.
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array() || reply["data"].empty() ||
      !reply["data"][0].is_object() || !reply["data"][0].contains("embedding")) {
    transport_->fail<MissingOutputItemError>("The provider's reply holds no embedding.", response.status);
  }
  const Json& values = reply["data"][0]["embedding"];
  if (!values.is_array()) {
    transport_->fail<InvokerRuntimeError>("The provider's embedding is not a list of numbers.", response.status);
  }
  // A vector of another length could not be compared with stored ones, so it is an error and is
  // neither padded nor cut.
  if (values.size() != kDimensions) {
    transport_->fail<InvokerRuntimeError>("The provider's embedding has " + std::to_string(values.size()) +
                                              " values; " + std::to_string(kDimensions) + " were expected.",
                                          response.status);
  }
  Vector out;
  out.reserve(values.size());
  for (const auto& v : values) {
    // is_number comes first because get<double> throws its own JSON error on text or null, which
    // would bypass the invoker's error type.
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
      transport_->fail<InvokerRuntimeError>("The provider's embedding holds a value that is no finite number.",
                                            response.status);
    }
    out.push_back(v.get<float>());
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------------------
// Builders

EMInvokerPtr build_em_invoker(std::string_view model_id, std::optional<std::string> credentials,
                              EMInvokerConfig config) {
  const ModelId id = ModelId::from_string(model_id);
  if (id.provider == "twelvelabs") {
    if (id.path) throw orva_core::OptionValueError("A TwelveLabs model id takes no endpoint address.");
    return std::make_shared<TwelveLabsEMInvoker>(id.name, std::move(credentials), std::move(config));
  }
  throw orva_core::OptionValueError("No embedding invoker for the provider '" + id.provider + "'.");
}

EMInvokerPtr build_em_invoker(const orva_core::Kwargs& options) {
  // The kind of the option is tested before its JSON value is read, and a missing model_id is
  // reported with the same message as a wrong type.
  if (!options.contains("model_id") || options.is_object("model_id") || !options.json("model_id").is_string()) {
    throw orva_core::OptionValueError("build_em_invoker needs a model_id text.");
  }
  const auto model_id = options.json("model_id").get<std::string>();
  std::optional<std::string> key;
  if (options.contains("credentials")) {
    if (options.is_object("credentials") ||
        !(options.json("credentials").is_string() || options.json("credentials").is_null())) {
      throw orva_core::OptionValueError("The credentials must be an API key text.");
    }
    // A null leaves the key unset, so the invoker's constructor looks in the environment.
    if (options.json("credentials").is_string()) key = options.json("credentials").get<std::string>();
  }
  return build_em_invoker(model_id, std::move(key), EMInvokerConfig::from_json(detail::config_from_options(options)));
}

}  // namespace orva_inference
