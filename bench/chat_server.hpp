// A loopback OpenAI-compatible server in a child process for the request benchmarks: it reads every POST to
// /v1/chat/completions (and, when given a transcription reply, to /v1/audio/transcriptions) whole and answers
// at once with a fixed reply. Start it in main() before any thread.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace bench_chat {

class ChildChatServer {
 public:
  explicit ChildChatServer(const std::string& reply, const std::string& transcription_reply = "") {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      serve(reply, transcription_reply, fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    const bool ok = ::read(fds[0], &port_, sizeof port_) == sizeof port_ && port_ > 0;
    ::close(fds[0]);
    if (!ok) throw std::runtime_error("the loopback server did not start");
  }
  ~ChildChatServer() {
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
  }
  ChildChatServer(const ChildChatServer&) = delete;
  ChildChatServer& operator=(const ChildChatServer&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }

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

  pid_t child_ = -1;
  int port_ = 0;
};

}  // namespace bench_chat
