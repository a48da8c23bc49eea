// tests/support/http_servers.hpp: loopback HTTP servers for the client and media-source tests.
//   orva_test::MediaHttpServer media;  media.add_file("cat.png", png, "image/png");
//   auto url = media.url("/files/cat.png");       // http://127.0.0.1:<port>/files/cat.png
// Servers bind 127.0.0.1 on a free port, run on their own thread and stop (waking any stalled
// handler) when destroyed.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "support/socket_servers.hpp"

namespace orva_test {

// Sets or unsets environment variables while alive and restores the previous values afterwards.
class ScopedEnvVars {
 public:
  ScopedEnvVars() = default;
  ~ScopedEnvVars();
  ScopedEnvVars(const ScopedEnvVars&) = delete;
  ScopedEnvVars& operator=(const ScopedEnvVars&) = delete;
  ScopedEnvVars& set(const std::string& name, const std::string& value);
  ScopedEnvVars& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback address nothing listens on: where tests send what would otherwise reach a cloud service.
inline constexpr const char* kDeadLoopbackUrl = "http://127.0.0.1:9";

// The AWS, Google and OpenAI variables a developer's shell may hold, cleared so tests see only their own;
// the instance-metadata service is off and the general AWS endpoint and OPENAI_BASE_URL are kDeadLoopbackUrl.
void clear_cloud_environment(ScopedEnvVars& env);

// For the whole test process: clear_cloud_environment, and the Drive, Speech, Storage and YouTube endpoints
// at kDeadLoopbackUrl, so a
// test that forgets to name its own server fails on loopback instead of reaching a real service.
void keep_tests_on_loopback();

// One scripted reply of a test server: what the next request of its kind is answered with. A server
// documents which fields it reads.
struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (a hang when it outlasts the client).
  std::chrono::milliseconds delay{0};
  bool hang = false;  // never answers (until the server stops)
};

// Scripted replies, played in the order they were scripted; shared by a server's handler threads.
//   script.push({.status = 429});   if (auto reply = script.next()) { ... }
class ReplyScript {
 public:
  void push(ScriptedReply reply);
  // The next reply, taken off the script; none when nothing is scripted.
  [[nodiscard]] std::optional<ScriptedReply> next();

 private:
  std::mutex mutex_;
  std::deque<ScriptedReply> replies_;
};

// A loopback HTTP server on its own thread. Register routes on server() before start(); a class
// derived from it must call stop() first thing in its destructor (before its members, which its
// handlers use, are destroyed): the base checks this and aborts the test program when one forgets.
//   orva_test::LoopbackServer api;  api.server().Get("/v1/x", handler);  api.start();
//   api.fail_next("/v1/.*", {.status = 503, .body = R"({"error":"busy"})"});   // scripted failure
//   EXPECT_EQ(api.request_log().back().path, "/v1/x");
// Every request is logged (method, path, headers, body) and scripted failures are answered before any
// route, for every server alike. A scripted failure is answered before the request's body is read, so it
// closes the connection ("Connection: close"): the client never sends its next request after an unread body.
class LoopbackServer {
 public:
  struct LoggedRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
  };
  struct ScriptedFailure {
    int status = 500;
    std::string body;
    std::string content_type = "application/json";
  };

  LoopbackServer();
  virtual ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 and starts serving; routes must be registered before. Throws std::runtime_error
  // when the server is not serving within `deadline` (its thread is stopped first).
  void start(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Stops serving, wakes handlers waiting in sleep_unless_stopped and waits for them; safe to call twice.
  void stop();
  [[nodiscard]] int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string url(const std::string& path) const { return base_url() + path; }
  httplib::Server& server() noexcept { return server_; }
  // Sleeps up to `d`; returns early (false) when the server is stopping.
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  // The requests received so far, in order.
  [[nodiscard]] std::vector<LoggedRequest> request_log() const;
  [[nodiscard]] int requests() const;
  // The next `count` requests whose path matches `path_pattern` (a whole-path regular expression) are
  // answered with `failure` instead of their route.
  void fail_next(const std::string& path_pattern, ScriptedFailure failure, int count = 1);

  // How a held request is kept waiting: no answer at all, or an answer that never ends (a status line and
  // headers, then one byte of JSON every 100 ms).
  enum class Hold { silent, trickle };
  // The next `count` requests whose path matches `path_pattern` are held instead of answered (after the
  // scripted failures): `on_arrival`, when given, runs on the server's thread once such a request has arrived
  // (the moment to cancel its client), and the request is held until its client closes the connection
  // (closed_holds() counts it) or the server stops.
  void hold_next(const std::string& path_pattern, std::function<void()> on_arrival = {}, Hold hold = Hold::silent,
                 int count = 1);
  // How many held requests their clients have closed.
  [[nodiscard]] int closed_holds() const;
  // Waits until `n` held requests have been closed by their clients, for at most `limit`; true when they were.
  bool wait_for_closed_holds(int n, std::chrono::milliseconds limit = std::chrono::seconds(60));

 protected:
  // A check every request passes after it is logged and no scripted failure took it (an endpoint's
  // authentication): returns true when it answered the request itself. Set before start().
  void set_gate(std::function<bool(const httplib::Request&, httplib::Response&)> gate) { gate_ = std::move(gate); }
  // Holds `req` as `hold` says until its client closes the connection (counted as a closed hold) or the
  // server stops: for a route that answers only after it has done its work.
  void hold(const httplib::Request& req, httplib::Response& res, Hold hold);
  // Ends the connection `req` came on with a reset, no answer sent, as a broken network would: from its
  // route, after the request was read whole.
  void reset_connection(const httplib::Request& req, httplib::Response& res) const;

 private:
  struct Script {
    std::string pattern;
    ScriptedFailure failure;
    int remaining = 0;
  };
  struct HoldScript {
    std::string pattern;
    std::function<void()> on_arrival;
    Hold hold = Hold::silent;
    int remaining = 0;
  };
  void note_closed_hold();

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  const std::type_info* started_by_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<LoggedRequest> log_;
  std::vector<Script> scripts_;
  std::vector<HoldScript> holds_;
  int closed_holds_ = 0;
  std::function<bool(const httplib::Request&, httplib::Response&)> gate_;
};

// Serves registered files and scripted answers:
//   /files/<name>              the file (its content type), 200
//   /status/<code>[/<any>]     an empty answer with that status
//   /slow/<ms>/files/<name>    waits before answering
//   /stall/<name>              sends headers and half the body, then stalls
//   /truncated                 announces 1000 bytes, sends 400 and closes
//   /huge                      announces 3 GiB (beyond any body bound), sends a little and closes
//   /redirect/<target path>    302 to the target path on this server
//   /redirect-ftp              302 to an ftp:// address
//   /cookie                    sets "session=abc"; /echo-cookie answers with the Cookie header it got
class MediaHttpServer : public LoopbackServer {
 public:
  MediaHttpServer();
  ~MediaHttpServer() override { stop(); }
  void add_file(const std::string& name, std::string bytes, std::string content_type = "application/octet-stream");

 private:
  std::mutex files_mutex_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
};

// Answers every request (any method and path) with `status` and a Location naming the same path and
// query on `target` ("http://127.0.0.1:<port>"), as a hostile or misconfigured API endpoint would.
//   orva_test::LoopbackServer elsewhere;  ...;  orva_test::RedirectServer api{307, elsewhere.base_url()};
class RedirectServer : public LoopbackServer {
 public:
  RedirectServer(int status, std::string target);
  ~RedirectServer() override { stop(); }

 private:
  int status_;
  std::string target_;
};

// Answers every request (any method and path) with 200 and `bytes` of JSON text, generated while it is
// sent (never held whole): announced in a Content-Length, or chunked without one. bytes_sent() tells how
// much of it went out before the client stopped reading.
//   orva_test::FloodServer flood(200'000'000);   // any POST or GET: a 200 MB answer
class FloodServer : public LoopbackServer {
 public:
  explicit FloodServer(std::size_t bytes, bool announce_length = true);
  ~FloodServer() override { stop(); }
  [[nodiscard]] std::size_t bytes_sent() const noexcept { return sent_.load(); }

 private:
  std::atomic<std::size_t> sent_{0};
};

// Answers every request (any method and path) with 200 and a chunked JSON body of which one byte goes out
// every `interval`, until the client goes away or the server stops: a reply that never stalls outright
// and never makes progress.
class TrickleServer : public LoopbackServer {
 public:
  explicit TrickleServer(std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~TrickleServer() override { stop(); }
  [[nodiscard]] std::size_t bytes_sent() const noexcept { return sent_.load(); }

 private:
  std::atomic<std::size_t> sent_{0};
};

// A loopback port that takes no connection: its queue of connections waiting to be accepted is full and
// nothing accepts them, so a connection attempt hangs (its SYN is dropped) until the client gives up, as
// with a host that does not answer.
//   orva_test::UnansweredPort port;  req.url = port.url("/x");  req.connect_timeout = 300ms;
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  // "http://127.0.0.1:<port><path>"
  [[nodiscard]] std::string url(const std::string& path) const;

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> queued_;  // the connections that fill the queue
};

// Runs `work`, prints "peak resident growth: <n> MiB" on stderr and ends the process: exit code 0 when the
// process's peak resident set grew by less than `limit` bytes over `work`, else 1. For the statement of
// an EXPECT_EXIT in the "threadsafe" death-test style, whose child is a fresh process: its peak is the
// work's own. `warm_up`, when given, runs first and outside the measure: the same work on a small input
// starts the pools, the HTTP loop and the sanitizers' arenas, which cost tens of MiB once per process.
[[noreturn]] void exit_with_peak_growth(const std::function<void()>& work, std::size_t limit,
                                        const std::function<void()>& warm_up = {});

// Answers every request (any method and path) with 200 and "{}"; its request log shows what arrived.
class CatchAllServer : public LoopbackServer {
 public:
  CatchAllServer();
  ~CatchAllServer() override { stop(); }
};

}  // namespace orva_test
