// A loopback server in a child process of a benchmark, ended with its owner or, whatever way the benchmark
// ends (--help and a bad flag end it inside benchmark::Initialize, before any destructor runs), with the
// benchmark itself. `serve(port_pipe)` runs in the child: it binds 127.0.0.1, writes the port (an int) to
// `port_pipe`, closes it and serves. Start it in main() before any thread: the child ends when the thread
// that started it ends.
//   bench_child::ChildServer server([&](int pipe) { run_my_server(pipe); });  int port = server.port();
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace bench_child {

class ChildServer {
 public:
  template <class Serve>
  explicit ChildServer(Serve serve) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    child_ = ::fork();
    if (child_ < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw std::runtime_error("fork failed");
    }
    if (child_ == 0) {
      ::close(fds[0]);
      // Killed when the benchmark ends; a benchmark that ended before this line is seen by its pid.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
      serve(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    const bool ok = ::read(fds[0], &port_, sizeof port_) == sizeof port_ && port_ > 0;
    ::close(fds[0]);
    if (!ok) {
      stop();
      throw std::runtime_error("the loopback server did not start");
    }
  }
  ~ChildServer() { stop(); }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }

 private:
  void stop() noexcept {
    if (child_ <= 0) return;
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

  pid_t child_ = -1;
  int port_ = 0;
};

}  // namespace bench_child
