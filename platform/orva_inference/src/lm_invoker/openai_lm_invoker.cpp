/*
 * Sends a chat as one POST to an endpoint that speaks the OpenAI chat completions protocol and
 * turns the reply into an LMOutput. The constructor settles the address and key once, and each
 * request reads them from there. An invocation first checks the attachments, then hands a request
 * builder to exchange and gives the response to parse_reply. Media bytes do not go into the JSON:
 * the builder puts in placeholders, and the body source swaps them for base64 text while the body
 * is read. Error replies are classified by the code and message in their body first, and by the
 * base class if these say nothing.
 */
#include "orva_inference/lm_invoker/openai_lm_invoker.hpp"

#include <cstdlib>

#include "lm_invoker/wire.hpp"
#include "orva_clients/http.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_inference/exceptions.hpp"

namespace orva_inference {

using detail::text_of;
using orva_core::Json;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

namespace {

constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";

// The result doubles as the value of the "format" field and as the test for accepted audio, so a
// type added here is accepted and sent at once. The match is on the whole string: a type with
// parameters after it gives none.
std::optional<std::string> audio_format(std::string_view mime) {
  if (mime == "audio/wav" || mime == "audio/x-wav" || mime == "audio/wave" || mime == "audio/vnd.wave") return "wav";
  if (mime == "audio/mpeg" || mime == "audio/mp3") return "mp3";
  return std::nullopt;
}

bool is_image(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

// A document the API takes as text: JSON and plain text travel as a text part naming the file.
bool is_text_document(std::string_view mime) {
  // rfind with position 0 is a prefix test, so "text/plain; charset=utf-8" passes, while the JSON
  // type has to match exactly.
  return mime == "application/json" || mime.rfind("text/", 0) == 0;
}

std::string text_document(const Attachment& a) {
  // The bytes can be in any encoding, but JSON text has to be valid UTF-8, hence the conversion
  // before they join the message.
  return "File: " + a.filename.value_or("document") + "\n" + orva_core::utf8::to_valid(std::string(a.data.view()));
}

// response_format names: letters, digits, "_" and "-", at most 64.
std::string schema_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    // Works byte by byte: "Order v2" becomes "Order_v2", and a letter of two UTF-8 bytes becomes
    // two underscores.
    out += ok ? c : '_';
    if (out.size() == 64) break;
  }
  return out.empty() ? "response" : out;
}

std::string lower(std::string s) {
  // Without the cast, a byte above 127 could reach tolower as a negative number, which is
  // undefined behaviour.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The address is taken from the argument, then client_params, then OPENAI_BASE_URL, then the
// default. The ModelId keeps only what the argument gave, so an address found later shows up in
// base_url_ but not in the model id.
OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(std::string model_name,
                                                               std::optional<std::string> api_key,
                                                               std::optional<std::string> base_url,
                                                               LMInvokerConfig config, std::string provider)
    : BaseLMInvoker(ModelId{std::move(provider), base_url, std::move(model_name)}, std::move(config)) {
  if (model_id().name.empty()) throw orva_core::OptionValueError("The OpenAI invoker needs a model name.");
  // `this->` is needed: the plain name means the constructor's parameter, which has already been
  // moved from.
  if (!base_url && this->config().client_params.contains("base_url")) {
    base_url = this->config().client_params["base_url"].get<std::string>();
  }
  if (!base_url) base_url = orva_core::env_value("OPENAI_BASE_URL");
  base_url_ = base_url.value_or(std::string(kOpenAIBase));
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // An address made of slashes alone is empty by now and is refused here as well.
  if (base_url_.rfind("https://", 0) != 0 && base_url_.rfind("http://", 0) != 0) {
    throw orva_core::OptionValueError("The OpenAI-compatible endpoint address must be an http or https URL.");
  }
  api_key_ = api_key ? api_key : orva_core::env_value("OPENAI_API_KEY");
  // The key is compulsory for the default address only. Another endpoint may work without one, and
  // the request then has no Authorization header.
  if (!api_key_ && base_url_ == kOpenAIBase) {
    throw orva_core::OptionValueError("The OpenAI invoker needs an API key: pass one or set OPENAI_API_KEY.");
  }
}

BaseLMInvoker::StatusClass OpenAIChatCompletionsLMInvoker::classify_status(long status, const Json& body) const {
  // When the body is no object or has no "error", err is null, text_of finds nothing in it, and
  // both strings stay empty, so the status alone decides in the base class.
  const Json err = body.is_object() && body.contains("error") ? body["error"] : Json();
  const std::string code = text_of(err, "code") != nullptr ? *text_of(err, "code") : std::string();
  const std::string message = text_of(err, "message") != nullptr ? lower(*text_of(err, "message")) : std::string();
  // The message is searched too, in lower case, for servers that describe the overflow in words
  // but send no such code. This comes before any look at the status, so a plain 400 can still
  // become CONTEXT_OVERFLOW.
  if (code == "context_length_exceeded" || message.find("maximum context length") != std::string::npos) {
    return {ErrorKind::CONTEXT_OVERFLOW, false};
  }
  if (code == "model_not_found") return {ErrorKind::MODEL_NOT_FOUND, false};
  if (code == "invalid_api_key") return {ErrorKind::AUTH, false};
  // An exhausted quota does not clear by waiting.
  if (status == 429 && code == "insufficient_quota") return {ErrorKind::RATE_LIMIT, false};
  return BaseLMInvoker::classify_status(status, body);
}

bool OpenAIChatCompletionsLMInvoker::accepts_audio_type(std::string_view mime_type) noexcept {
  return audio_format(mime_type).has_value();
}

// The messages are taken by value so that they live in the coroutine's frame: make_request refers
// to them and may run while exchange is awaited.
orva_core::Task<LMOutput> OpenAIChatCompletionsLMInvoker::invoke_request(std::vector<Message> messages,
                                                                         Deadline deadline) {
  // Check every attachment before anything is sent.
  for (const auto& m : messages) {
    for (const auto& c : m.contents) {
      if (const auto* a = std::get_if<Attachment>(&c)) {
        // Tested before the data, so that a link is reported as unsupported and not as an
        // attachment without data.
        if (a->is_reference())
          throw make_error<OperationUnsupportedError>("A link attachment cannot be sent to the chat completions API.");
        if (!a->data.has_value())
          throw make_error<ProviderInvalidArgsError>("An attachment without data cannot be sent.");
        // A missing type becomes one that none of the tests below accept, so an untyped attachment
        // is refused.
        const std::string mime = a->mime_type.value_or("application/octet-stream");
        // Keep this list in step with the branches in make_request. The last branch there takes
        // whatever is left for a PDF, so a type allowed here without its own branch would go out
        // as "document.pdf".
        if (!is_image(mime) && !audio_format(mime) && !is_text_document(mime) && mime != "application/pdf") {
          throw make_error<OperationUnsupportedError>("The attachment type " + mime +
                                                      " is not accepted by the chat completions API.");
        }
      }
    }
  }
  // Each call builds a complete request with its own InlineBody, so no request depends on
  // placeholders from an earlier one.
  const auto make_request = [&] {
    detail::InlineBody inline_body;
    Json out_messages = Json::array();
    for (const auto& m : messages) {
      // all_of is true for an empty list, so a user message without contents is sent as an empty
      // string and not as an empty array of parts.
      const bool text_only = std::all_of(m.contents.begin(), m.contents.end(),
                                         [](const auto& c) { return std::holds_alternative<std::string>(c); });
      if (m.role != MessageRole::USER || text_only) {
        std::string text;
        for (const auto& c : m.contents) {
          // The blank line goes in only once there is text before it: "a" and "b" give "a\n\nb",
          // while "" and "b" give just "b".
          if (const auto* t = std::get_if<std::string>(&c)) text += (text.empty() ? "" : "\n\n") + *t;
        }
        out_messages.push_back(Json{{"role", std::string(to_string(m.role))}, {"content", text}});
        continue;
      }
      Json parts = Json::array();
      for (const auto& c : m.contents) {
        if (const auto* t = std::get_if<std::string>(&c)) {
          parts.push_back(Json{{"type", "text"}, {"text", *t}});
          continue;
        }
        const auto& a = std::get<Attachment>(c);
        const std::string mime = a.mime_type.value_or("application/octet-stream");
        if (is_text_document(mime)) {
          parts.push_back(Json{{"type", "text"}, {"text", text_document(a)}});
        } else if (is_image(mime)) {
          parts.push_back(
              Json{{"type", "image_url"},
                   {"image_url", {{"url", "data:" + mime + ";base64," + inline_body.placeholder(a.data)}}}});
        } else if (auto fmt = audio_format(mime)) {
          // Audio travels as bare base64 with the format beside it, unlike images and PDFs, whose
          // base64 sits inside a data URL.
          parts.push_back(Json{{"type", "input_audio"},
                               {"input_audio", {{"data", inline_body.placeholder(a.data)}, {"format", *fmt}}}});
        } else {
          parts.push_back(Json{{"type", "file"},
                               {"file",
                                {{"filename", "document.pdf"},
                                 {"file_data", "data:application/pdf;base64," + inline_body.placeholder(a.data)}}}});
        }
      }
      out_messages.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
    }
    Json body{{"model", model_id().name}, {"messages", std::move(out_messages)}};
    // A schema takes precedence over the transformer, which by itself asks just for some JSON
    // object. Inlining the references can throw for a cycle or an unknown name, and this happens
    // while the request is being built.
    if (const auto& schema = config().response_schema) {
      body["response_format"] = Json{{"type", "json_schema"},
                                     {"json_schema",
                                      {{"name", schema_name(schema->name)},
                                       {"schema", detail::inline_schema_refs(schema->json_schema)},
                                       {"strict", false}}}};
    } else if (config().output_transformer) {
      body["response_format"] = Json{{"type", "json_object"}};
    }
    orva_clients::HttpRequest r;
    r.method = "POST";
    r.url = base_url_ + "/chat/completions";
    if (api_key_) r.headers.emplace_back("Authorization", "Bearer " + *api_key_);
    r.headers.emplace_back("Content-Type", "application/json");
    // Must come after the last placeholder call. The source keeps its own list of the attachments,
    // so it stays usable when inline_body goes out of scope.
    r.body_source = inline_body.source(body);
    return r;
  };
  const auto response = co_await exchange(make_request, deadline);
  co_return parse_reply(response);
}

LMOutput OpenAIChatCompletionsLMInvoker::parse_reply(const orva_clients::HttpResponse& response) const {
  const Json body = reply_json(response);
  LMOutput out;
  // Usage is optional, and a counter absent from it is reported as 0.
  if (body.contains("usage") && body["usage"].is_object()) {
    const auto& u = body["usage"];
    out.token_usage =
        Json{{"input_tokens", u.value("prompt_tokens", 0)}, {"output_tokens", u.value("completion_tokens", 0)}};
  }
  if (!body.contains("choices") || !body["choices"].is_array() || body["choices"].empty()) {
    throw make_error<MissingOutputItemError>("The provider's reply holds no choice.", response.status);
  }
  const auto& choice = body["choices"][0];
  // A choice without a message object gives an empty one, so the lookups below find nothing and
  // the output has empty text instead of an exception.
  const Json message = choice.contains("message") && choice["message"].is_object() ? choice["message"] : Json::object();
  // Content may be one string or a list of parts, whose texts are joined without a separator. Null
  // content leaves the text empty.
  if (const auto* t = text_of(message, "content")) {
    out.text = *t;
  } else if (message.contains("content") && message["content"].is_array()) {
    for (const auto& part : message["content"]) {
      if (const auto* t = text_of(part, "text")) out.text += *t;
    }
  }
  const std::string reason =
      text_of(choice, "finish_reason") != nullptr ? *text_of(choice, "finish_reason") : std::string();
  out.finish_details = Json::object();
  if (!reason.empty()) out.finish_details["finish_reason"] = reason;
  const bool refused = text_of(message, "refusal") != nullptr;
  // Blocked means that nothing usable came back. If the filter stopped a reply midway, the text is
  // kept and only finish_reason tells of it.
  if (out.text.empty() && (reason == "content_filter" || refused)) out.finish_details["blocked"] = true;
  if (reason == "length") out.finish_details["truncated"] = true;
  return out;
}

}  // namespace orva_inference
