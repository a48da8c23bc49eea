/*
 * Answers two OpenAI-style POST routes from stored JSON and keeps what each request carried for
 * the test to inspect. A handler first records the request under mutex_, then lets the next
 * scripted answer win, then checks the key, and last sends the stored default. The setters replace
 * those defaults and the getters return copies under the same mutex, because httplib runs handlers
 * on other threads. Defaults and routes are in place before start() is called.
 */
#include "support/openai_server.hpp"

namespace orva_test {

namespace {

void error_body(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  const orva_core::Json body = {
      {"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", nullptr}}}};
  res.set_content(body.dump(), "application/json");
}

bool authorized(const httplib::Request& req, httplib::Response& res) {
  // The whole header value must match, scheme and single space included, so a lower-case "bearer"
  // or the bare key gets the 401.
  if (req.get_header_value("Authorization") == std::string("Bearer ") + OpenAITestServer::kApiKey) return true;
  // Real services echo part of the key they refused.
  error_body(res, 401, "Incorrect API key provided: " + req.get_header_value("Authorization") + ".");
  return false;
}

std::optional<std::string> authorization_of(const httplib::Request& req) {
  // An absent header and an empty one must stay apart, since get_header_value gives an empty
  // string for both.
  if (!req.has_header("Authorization")) return std::nullopt;
  return req.get_header_value("Authorization");
}

}  // namespace

OpenAITestServer::OpenAITestServer() {
  transcription_ = {{"task", "transcribe"},
                    {"language", "english"},
                    {"duration", 2.5},
                    {"text", "hello world"},
                    {"segments", {{{"id", 0}, {"start", 0.0}, {"end", 2.5}, {"text", "hello world"}}}}};
  set_chat_reply("language English<asr_text>hello world");
  auto& s = server();
  s.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
    TranscriptionCall call;
    call.authorization = req.get_header_value("Authorization");
    for (const auto& [name, file] : req.files) {
      if (name == "file") {
        call.filename = file.filename;
        call.file_content_type = file.content_type;
        call.file = file.content;
      } else {
        // A multimap keeps repeated form fields, such as several timestamp_granularities[]
        // entries, where a map would keep only the first.
        call.fields.emplace(name, file.content);
      }
    }
    {
      // The lock ends with this block because a scripted delay or hang may sleep for long, and the
      // getters must stay usable meanwhile. Recording comes first, so refused and scripted
      // requests are counted too.
      std::lock_guard lock(mutex_);
      ++requests_;
      transcription_calls_.push_back(std::move(call));
      authorizations_.push_back(authorization_of(req));
    }
    // A scripted answer goes out whatever the key. A script entry that only delays returns false,
    // so the key check and the default answer still follow it.
    if (apply_script(res) || (!any_key_ && !authorized(req, res))) return;
    // As the provider documents them: the GPT-4o transcription models answer in "json" (or "text") only,
    // with the text and the token usage, and take no timestamp granularities (a verbose_json option).
    const std::string model = req.has_file("model") ? req.get_file_value("model").content : "";
    const std::string format = req.has_file("response_format") ? req.get_file_value("response_format").content : "json";
    if (model.rfind("gpt-4o-transcribe", 0) == 0 || model.rfind("gpt-4o-mini-transcribe", 0) == 0) {
      if (format != "json" && format != "text") {
        error_body(res, 400,
                   "response_format '" + format + "' is not compatible with model '" + model +
                       "'. Use 'json' or 'text' instead.");
        return;
      }
      if (req.has_file("timestamp_granularities[]")) {
        error_body(res, 400, "timestamp_granularities are only supported with response_format 'verbose_json'.");
        return;
      }
      // value() needs transcription_ to be a JSON object and falls back to an empty text when the
      // member is missing.
      std::lock_guard lock(mutex_);
      res.set_content(
          orva_core::Json{
              {"text", transcription_.value("text", "")},
              {"usage", {{"type", "tokens"}, {"input_tokens", 14}, {"output_tokens", 4}, {"total_tokens", 18}}}}
              .dump(),
          "application/json");
      return;
    }
    std::lock_guard lock(mutex_);
    res.set_content(transcription_.dump(), "application/json");
  });
  s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      // With exceptions off, a body that is not JSON is stored as a discarded value, so
      // chat_bodies_ keeps one entry per chat request.
      chat_bodies_.push_back(orva_core::Json::parse(req.body, nullptr, false));
      authorizations_.push_back(authorization_of(req));
    }
    if (apply_script(res) || (!any_key_ && !authorized(req, res))) return;
    std::lock_guard lock(mutex_);
    res.set_content(chat_reply_.dump(), "application/json");
  });
  start();
}

bool OpenAITestServer::apply_script(httplib::Response& res) {
  auto next = script_.next();
  if (!next) return false;
  Answer answer = *std::move(next);
  if (answer.delay.count() > 0) sleep_unless_stopped(answer.delay);  // at work before the first byte
  // A hang skips the entry's headers, status and body: the request waits up to 60 seconds and then
  // ends as a bare 503.
  if (answer.hang) {
    sleep_unless_stopped(std::chrono::seconds(60));
    res.status = 503;
    return true;
  }
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  // Headers are already set here, so a 200 without a body adds its headers to whatever answer the
  // caller goes on to send.
  if (answer.status == 200 && answer.body.empty()) return false;
  if (answer.body.empty()) {
    error_body(res, answer.status, "Scripted failure from the provider.");
    return true;
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type);
  return true;
}

void OpenAITestServer::script(Answer answer) {
  script_.push(std::move(answer));
}

void OpenAITestServer::set_transcription(orva_core::Json response) {
  std::lock_guard lock(mutex_);
  transcription_ = std::move(response);
}

void OpenAITestServer::set_chat_reply(orva_core::Json content, std::string finish_reason) {
  std::lock_guard lock(mutex_);
  chat_reply_ = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"model", "Qwen/Qwen3-ASR-1.7B"},
                 {"choices",
                  {{{"index", 0},
                    {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                    {"finish_reason", std::move(finish_reason)}}}}};
}

std::vector<OpenAITestServer::TranscriptionCall> OpenAITestServer::transcription_calls() const {
  std::lock_guard lock(mutex_);
  return transcription_calls_;
}

std::vector<orva_core::Json> OpenAITestServer::chat_bodies() const {
  std::lock_guard lock(mutex_);
  return chat_bodies_;
}

std::vector<std::optional<std::string>> OpenAITestServer::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

int OpenAITestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace orva_test
