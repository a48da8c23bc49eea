/*
 * Plays a job-based speech-to-text service: a POST hands out a job id and a GET on that id returns
 * the result. Each handler records the request, then plays the next entry of its own script, then
 * checks the x-api-key header, and last sends the normal answer. The two routes share no job
 * state, so a poll for an id that was not handed out also gets a complete record built from
 * result_data_.
 */
#include "support/prosa_server.hpp"

#include <strings.h>

namespace orva_test {

namespace {

bool prosa_key_accepted(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("x-api-key") == ProsaTestServer::kApiKey) return true;
  res.status = 401;
  // The service names the key it refused; a client must never pass this on.
  res.set_content(R"({"detail": "Invalid API key )" + req.get_header_value("x-api-key") + "\"}", "application/json");
  return false;
}

}  // namespace

ProsaTestServer::ProsaTestServer() {
  auto& s = server();
  s.Post("/v2/speech/stt", [this](const httplib::Request& req, httplib::Response& res) {
    Submission sub;
    sub.body = orva_core::Json::parse(req.body, nullptr, false);
    sub.api_key = req.get_header_value("x-api-key");
    sub.content_type = req.get_header_value("Content-Type");
    // Header names are compared without regard to case, and x-api-key is not in the list, so it
    // lands in own_headers.
    for (const auto& [name, value] : req.headers) {
      static const char* const kTransport[] = {"Host",        "Accept",          "Content-Type", "Content-Length",
                                               "User-Agent",  "Accept-Encoding", "Connection",   "REMOTE_ADDR",
                                               "REMOTE_PORT", "LOCAL_ADDR",      "LOCAL_PORT",   "Expect"};
      bool transport = false;
      for (const char* t : kTransport) transport = transport || strcasecmp(name.c_str(), t) == 0;
      if (!transport) sub.own_headers.push_back(name);
    }
    std::string job;
    {
      std::lock_guard lock(mutex_);
      submissions_.push_back(std::move(sub));
      // The number goes up before the script and the key check, so a refused submission uses one:
      // after a first 401 the next job is job-2.
      job = "job-" + std::to_string(++jobs_);
    }
    if (play(submit_script_, res) || !prosa_key_accepted(req, res)) return;
    res.set_content(orva_core::Json{{"job_id", job}, {"status", "queued"}}.dump(), "application/json");
  });
  s.Get("/v2/speech/stt/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      polls_.push_back(req.matches[1]);
    }
    if (play(poll_script_, res) || !prosa_key_accepted(req, res)) return;
    std::lock_guard lock(mutex_);
    const orva_core::Json record = {
        {"job_id", std::string(req.matches[1])}, {"status", "complete"}, {"result", {{"data", result_data_}}}};
    res.set_content(record.dump(), "application/json");
  });
  start();
}

bool ProsaTestServer::play(ReplyScript& script, httplib::Response& res) {
  auto next = script.next();
  if (!next) return false;
  const Answer answer = *std::move(next);
  if (answer.hang) {
    sleep_unless_stopped(std::chrono::seconds(120));
    res.status = 503;
    return true;
  }
  // Status and body go out as scripted, so an empty body with status 200 stays empty and does not
  // fall back to the default answer. The entry's delay and headers are not applied here.
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type);
  return true;
}

void ProsaTestServer::script_submit(Answer answer) {
  submit_script_.push(std::move(answer));
}

void ProsaTestServer::script_poll(Answer answer) {
  poll_script_.push(std::move(answer));
}

void ProsaTestServer::set_result(orva_core::Json data) {
  std::lock_guard lock(mutex_);
  result_data_ = std::move(data);
}

std::vector<ProsaTestServer::Submission> ProsaTestServer::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

std::vector<std::string> ProsaTestServer::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

}  // namespace orva_test
