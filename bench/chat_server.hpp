// A loopback OpenAI-compatible server in a child process for the request benchmarks: it reads every POST to
// /v1/chat/completions (and, when given a transcription reply, to /v1/audio/transcriptions) whole and answers
// at once with a fixed reply. Start it in main() before any thread; it ends with the benchmark however that
// ends (child_server.hpp).
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "child_server.hpp"

namespace bench_chat {

class ChildChatServer {
 public:
  explicit ChildChatServer(const std::string& reply, const std::string& transcription_reply = "")
      : child_([&](int port_pipe) { serve(reply, transcription_reply, port_pipe); }) {}

  [[nodiscard]] int port() const noexcept { return child_.port(); }

 private:
  static void serve(const std::string& reply, const std::string& transcription_reply, int port_pipe) {
    httplib::Server server;
    server.set_tcp_nodelay(true);  // replies leave at once, not after the client's delayed ACK
    server.set_payload_max_length(std::size_t{1} << 30);
    server.Post("/v1/chat/completions",
                [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });
    if (!transcription_reply.empty()) {
      server.Post("/v1/audio/transcriptions", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(transcription_reply, "application/json");
      });
    }
    const int port = server.bind_to_any_port("127.0.0.1");
    (void)!::write(port_pipe, &port, sizeof port);
    ::close(port_pipe);
    server.listen_after_bind();
  }

  bench_child::ChildServer child_;
};

}  // namespace bench_chat
