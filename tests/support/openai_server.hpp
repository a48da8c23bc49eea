// tests/support/openai_server.hpp: a loopback OpenAI-compatible API (audio transcriptions, chat completions).
//   orva_test::OpenAITestServer api;                       // accepts the key "sk-test" only
//   orva_clients::OpenAIClient client({.api_key = "sk-test", .base_url = api.base_url() + "/v1"});
//   api.set_transcription(verbose_json);  api.script({.status = 429});   // next answer is a 429
// Both routes check the bearer key (401 otherwise), record each request and answer with the scripted
// answers first, in order, then with the configured default.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orva_core/json.hpp"
#include "support/http_servers.hpp"

namespace orva_test {

class OpenAITestServer : public LoopbackServer {
 public:
  static constexpr const char* kApiKey = "sk-test";

  // One scripted answer (status, body, content_type, headers, delay, hang). An empty body is an OpenAI-style
  // error object for an error status, the default answer for 200.
  using Answer = ScriptedReply;

  // A transcription request as received.
  struct TranscriptionCall {
    std::multimap<std::string, std::string> fields;  // form fields other than the file
    std::string filename;
    std::string file_content_type;
    std::string file;
    std::string authorization;
  };

  OpenAITestServer();
  ~OpenAITestServer() override { stop(); }

  void script(Answer answer);
  // From now on answers whatever key a request carries, or none, as a local server that takes no key does.
  void accept_any_key() { any_key_ = true; }
  // The default transcription answer (a verbose_json object).
  void set_transcription(orva_core::Json response);
  // The default chat answer: one choice with this content and finish reason.
  void set_chat_reply(orva_core::Json content, std::string finish_reason = "stop");

  [[nodiscard]] std::vector<TranscriptionCall> transcription_calls() const;
  // The JSON bodies of the chat requests, in order.
  [[nodiscard]] std::vector<orva_core::Json> chat_bodies() const;
  // The Authorization header of every request of either route, in order; none where a request had none.
  [[nodiscard]] std::vector<std::optional<std::string>> authorizations() const;
  [[nodiscard]] int requests() const;

 private:
  // The next scripted answer, if any, applied to `res`; true when one was applied.
  bool apply_script(httplib::Response& res);

  mutable std::mutex mutex_;
  ReplyScript script_;
  orva_core::Json transcription_;
  orva_core::Json chat_reply_;
  std::vector<TranscriptionCall> transcription_calls_;
  std::vector<orva_core::Json> chat_bodies_;
  std::vector<std::optional<std::string>> authorizations_;
  int requests_ = 0;
  std::atomic<bool> any_key_{false};
};

}  // namespace orva_test
