// tests/support/prosa_server.hpp: a loopback Prosa speech-to-text job service.
//   orva_test::ProsaTestServer prosa;                       // accepts the key "prosa-test-key" only
//   converter.url = prosa.stt_url();                        // http://127.0.0.1:<port>/v2/speech/stt
//   prosa.script_poll({.body = R"({"status": "running"})"});   prosa.set_result(segments);
// POST /v2/speech/stt submits a job ({"job_id": "job-<n>"}); GET /v2/speech/stt/<job id> answers the
// scripted poll answers first, in order, then a complete record holding the configured segments.
// Both check the x-api-key header (401 otherwise) and record what they received.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "orva_core/json.hpp"
#include "support/http_servers.hpp"

namespace orva_test {

class ProsaTestServer : public LoopbackServer {
 public:
  static constexpr const char* kApiKey = "prosa-test-key";

  // One scripted answer (status, body sent as it is, content_type, hang).
  using Answer = ScriptedReply;
  struct Submission {
    orva_core::Json body;  // discarded when not JSON
    std::string api_key;
    std::string content_type;
    std::vector<std::string> own_headers;  // header names other than the transport's own
  };

  ProsaTestServer();
  ~ProsaTestServer() override { stop(); }

  [[nodiscard]] std::string stt_url() const { return url("/v2/speech/stt"); }
  void script_submit(Answer answer);
  void script_poll(Answer answer);
  // The "data" of the complete record (a list of segment objects).
  void set_result(orva_core::Json data);

  [[nodiscard]] std::vector<Submission> submissions() const;
  // The job ids polled, in order.
  [[nodiscard]] std::vector<std::string> polls() const;

 private:
  bool play(ReplyScript& script, httplib::Response& res);

  mutable std::mutex mutex_;
  ReplyScript submit_script_;
  ReplyScript poll_script_;
  orva_core::Json result_data_ = orva_core::Json::array();
  std::vector<Submission> submissions_;
  std::vector<std::string> polls_;
  int jobs_ = 0;
};

}  // namespace orva_test
