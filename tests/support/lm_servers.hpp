// tests/support/lm_servers.hpp: loopback servers speaking the Gemini API (generateContent, the resumable
// file upload, Vertex AI's generateContent) and OpenAI chat completions, with the providers' error bodies.
//   orva_test::GeminiTestServer gemini("test-key");
//   orva_inference::testing::ScopedGoogleGenAIEndpoints ep(gemini.base_url(), gemini.base_url());
//   gemini.script(429, orva_test::GeminiTestServer::error_body(429, "RESOURCE_EXHAUSTED", "..."), {{"Retry-After",
//   "3"}});
//   ... gemini.requests()   // every request, in order, with its parsed JSON body
// The model endpoints check requests as the providers do (key, model, parts, media types, base64) and
// answer scripted replies first, then `reply_text` (or `json_reply` when JSON was asked for).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"
#include "support/http_servers.hpp"

namespace orva_test {

struct RecordedRequest {
  std::string method;
  std::string path;                            // with the query
  std::map<std::string, std::string> headers;  // lower-case names
  orva_core::Json json;                        // the body parsed as JSON (null for other bodies)
  std::size_t body_size = 0;
};

// What both servers share: the request log and the scripted replies of the model endpoint.
class ScriptedLmServer : public LoopbackServer {
 public:
  void script(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Requests whose path starts with `prefix`.
  [[nodiscard]] std::size_t count(const std::string& prefix) const;
  void set_reply_text(std::string text);
  void set_json_reply(std::string text);

 protected:
  void record(const httplib::Request& req);
  // Answers the next scripted reply, when there is one.
  bool answer_scripted(httplib::Response& res);
  [[nodiscard]] std::string reply_for(bool json) const;

  mutable std::mutex mutex_;
  std::vector<RecordedRequest> log_;
  ReplyScript scripted_;
  std::string reply_text_ = "A cat on a mat.";
  std::string json_reply_ = R"({"captions": ["A cat on a mat."]})";
};

class GeminiTestServer : public ScriptedLmServer {
 public:
  // The Gemini API takes `api_key` (x-goog-api-key); Vertex AI takes the tokens of GoogleTestServer.
  explicit GeminiTestServer(std::string api_key);
  ~GeminiTestServer() override { stop(); }

  // {"error": {"code", "message", "status"}} as the Gemini API writes it.
  static std::string error_body(int code, const std::string& status, const std::string& message);
  // Uploaded files answer PROCESSING to this many polls before they are ACTIVE.
  void set_processing_polls(int n) { processing_polls_ = n; }
  // Requests whose body is larger than this are refused as the API refuses them (400).
  void set_request_limit(std::size_t bytes) { request_limit_ = bytes; }
  [[nodiscard]] std::vector<std::string> deleted_files() const;
  [[nodiscard]] std::size_t uploaded_bytes(const std::string& name) const;

 private:
  void generate(const httplib::Request& req, httplib::Response& res, bool vertex);
  std::string api_key_;
  std::atomic<int> processing_polls_{0};
  std::atomic<std::size_t> request_limit_{20'000'000};
  std::map<std::string, std::pair<std::string, int>> files_;  // name -> (mime, polls left)
  std::map<std::string, std::size_t> file_sizes_;
  std::map<std::string, std::pair<std::size_t, std::string>> sessions_;  // upload id -> (length, mime)
  std::vector<std::string> deleted_;
  int next_id_ = 0;
};

class ChatCompletionsTestServer : public ScriptedLmServer {
 public:
  // Requests must carry "Authorization: Bearer <api_key>" unless `api_key` is empty.
  explicit ChatCompletionsTestServer(std::string api_key);
  ~ChatCompletionsTestServer() override { stop(); }
  // {"error": {"message", "type", "param", "code"}} as the chat completions API writes it.
  static std::string error_body(const std::string& type, const std::string& code, const std::string& message);
  // The base address to put into a model id or OPENAI_BASE_URL ("http://127.0.0.1:<port>/v1").
  [[nodiscard]] std::string api_base() const { return url("/v1"); }
  // Sets the finish reason of the default reply ("stop").
  void set_finish_reason(std::string reason);

 private:
  std::string api_key_;
  std::string finish_reason_ = "stop";
};

}  // namespace orva_test
