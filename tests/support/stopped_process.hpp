// tests/support/stopped_process.hpp: this whole test process stopped for a while (every thread at once), as a
// loaded host, a hypervisor's steal or a laptop's sleep does to a process, by a child that sends it SIGSTOP and,
// later, SIGCONT.
//   orva_test::StoppedProcess stop(std::chrono::milliseconds(100), std::chrono::seconds(2));  // from now on
//   ... the work under test ...
//   stop.wait();   // (or at the end of the scope) the child has sent SIGCONT and is reaped
//   orva_test::StoppedProcess armed(orva_test::StoppedProcess::Armed{}, std::chrono::seconds(2));
//   ... armed.go();  // the stop starts now
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

namespace orva_test {

class StoppedProcess {
 public:
  // Forks the child, which waits `after`, stops this process, waits `stopped` and lets it go on. Safe to call
  // from any thread (a streaming thread's hook included): the child only sleeps, signals and exits.
  StoppedProcess(std::chrono::milliseconds after, std::chrono::milliseconds stopped) {
    const pid_t parent = ::getpid();
    child_ = ::fork();
    if (child_ == 0) {
      pause_for(after);
      ::kill(parent, SIGSTOP);
      pause_for(stopped);
      ::kill(parent, SIGCONT);
      ::_exit(0);
    }
  }
  // Forks the child now, which stops this process for `stopped` only once go() is called: for a stop that must
  // fall at a moment of the test's choosing (a fork of a large process under load takes seconds).
  struct Armed {};
  StoppedProcess(Armed /*armed*/, std::chrono::milliseconds stopped) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t parent = ::getpid();
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[1]);
      char go = 0;
      while (::read(fds[0], &go, 1) < 0 && errno == EINTR) {
      }
      ::kill(parent, SIGSTOP);
      pause_for(stopped);
      ::kill(parent, SIGCONT);
      ::_exit(0);
    }
    ::close(fds[0]);
    go_ = fds[1];
  }
  // An armed child stops this process now (a moment later, as soon as it runs).
  void go() noexcept {
    if (go_ < 0) return;
    const char go = 1;
    (void)::write(go_, &go, 1);
    ::close(std::exchange(go_, -1));
  }
  ~StoppedProcess() {
    go();
    wait();
  }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  // Whether the child could be started.
  [[nodiscard]] bool started() const noexcept { return child_ > 0 || reaped_; }

  // Waits for the child, which has let this process go on once it ends.
  void wait() noexcept {
    if (child_ <= 0) return;
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    reaped_ = true;
  }

 private:
  static void pause_for(std::chrono::milliseconds duration) noexcept {
    timespec left{static_cast<time_t>(duration.count() / 1000), static_cast<long>(duration.count() % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  pid_t child_ = -1;
  bool reaped_ = false;
  int go_ = -1;  // an armed child's pipe
};

}  // namespace orva_test
