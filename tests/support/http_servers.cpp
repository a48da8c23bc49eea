#include "support/http_servers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "orva_clients/google.hpp"
#include "orva_clients/youtube.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"

namespace orva_test {

ScopedEnvVars::~ScopedEnvVars() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnvVars::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnvVars& ScopedEnvVars::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnvVars& ScopedEnvVars::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

void clear_cloud_environment(ScopedEnvVars& env) {
  for (const char* name : {"AWS_ACCESS_KEY_ID",
                           "AWS_SECRET_ACCESS_KEY",
                           "AWS_SESSION_TOKEN",
                           "AWS_SECURITY_TOKEN",
                           "AWS_PROFILE",
                           "AWS_DEFAULT_PROFILE",
                           "AWS_REGION",
                           "AWS_DEFAULT_REGION",
                           "AWS_ENDPOINT_URL",
                           "AWS_ENDPOINT_URL_S3",
                           "AWS_ENDPOINT_URL_STS",
                           "AWS_WEB_IDENTITY_TOKEN_FILE",
                           "AWS_ROLE_ARN",
                           "AWS_ROLE_SESSION_NAME",
                           "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                           "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                           "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                           "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                           "AWS_SHARED_CREDENTIALS_FILE",
                           "AWS_CONFIG_FILE",
                           "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                           "GCP_CREDENTIALS",
                           "GOOGLE_APPLICATION_CREDENTIALS",
                           "GOOGLE_API_KEY",
                           "GOOGLE_GEMINI_BASE_URL",
                           "OPENAI_API_KEY"}) {
    env.unset(name);
  }
  env.set("AWS_EC2_METADATA_DISABLED", "true");
  // Shared files default to $HOME/.aws; point them at a place that holds none.
  env.set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/orva-test/credentials");
  env.set("AWS_CONFIG_FILE", "/nonexistent/orva-test/config");
  // Without an endpoint the S3 and STS clients would address amazonaws.com.
  env.set("AWS_ENDPOINT_URL", kDeadLoopbackUrl);
  // Without a base address the OpenAI-compatible clients and invokers would address the provider's own service.
  env.set("OPENAI_BASE_URL", kDeadLoopbackUrl);
}

void keep_tests_on_loopback() {
  static ScopedEnvVars env;
  static const bool cleared = (clear_cloud_environment(env), true);
  static const orva_clients::testing::ScopedGoogleEndpoints drive(kDeadLoopbackUrl, kDeadLoopbackUrl);
  static const orva_clients::testing::ScopedGoogleCloudEndpoints cloud(kDeadLoopbackUrl, kDeadLoopbackUrl);
  static const orva_clients::testing::ScopedYouTubeBaseUrl youtube(kDeadLoopbackUrl);
  static const orva_inference::testing::ScopedGoogleGenAIEndpoints genai(kDeadLoopbackUrl, kDeadLoopbackUrl);
  (void)cleared;
}

void ReplyScript::push(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::optional<ScriptedReply> ReplyScript::next() {
  std::lock_guard lock(mutex_);
  if (replies_.empty()) return std::nullopt;
  ScriptedReply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

namespace {

// httplib's task queue with a worker for each connection being served, up to `limit`: a worker starts when
// a connection comes while every worker is busy, and stays for the connections after it; past the limit,
// connections wait for a worker. A server that is asked little starts few threads (a thread is costly
// under the sanitizers, and a test world runs a dozen servers).
class WorkerPerConnection : public httplib::TaskQueue {
 public:
  explicit WorkerPerConnection(std::size_t limit) : limit_(limit) {}
  WorkerPerConnection(const WorkerPerConnection&) = delete;
  WorkerPerConnection& operator=(const WorkerPerConnection&) = delete;
  ~WorkerPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
      // Each idle worker takes one waiting job; a job beyond them gets a worker of its own.
      if (!shutdown_ && jobs_.size() > idle_ && workers_.size() < limit_) {
        workers_.emplace_back([this] { work(); });
        ++idle_;  // the new worker takes a job as soon as it runs
      }
    }
    cond_.notify_one();
  }

  // Runs the jobs still waiting, then ends and joins every worker.
  void shutdown() override {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
      workers.swap(workers_);
    }
    cond_.notify_all();
    for (auto& worker : workers) worker.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cond_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      fn();
      lock.lock();
      ++idle_;
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;  // workers not running a job
  bool shutdown_ = false;
};

}  // namespace

LoopbackServer::LoopbackServer() {
  // Each reply leaves at once: httplib writes the head and the body apart, and with Nagle's algorithm the
  // body waits for the client's delayed acknowledgement (about 40 ms per request on a kept connection).
  server_.set_tcp_nodelay(true);
  // One worker per connection a client may hold open at once, up to 64. httplib's own pool (eight workers on
  // a small machine) lets ten concurrent requests, a router's index batch, wait behind kept-alive connections
  // until those idle out after five seconds; the client then reuses connections at the very moment the
  // server closes them, and a request with one attempt fails as a connection error.
  server_.new_task_queue = [] { return new WorkerPerConnection(64); };
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    log_.push_back({req.method, req.path, req.headers, req.body});
    for (auto& script : scripts_) {
      if (script.remaining > 0 && std::regex_match(req.path, std::regex(script.pattern))) {
        --script.remaining;
        res.status = script.failure.status;
        res.set_content(script.failure.body, script.failure.content_type);
        // Answered before the request's body is read: the connection ends with this reply, or the unread
        // body would be read as the next request on it.
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    for (auto& script : holds_) {
      if (script.remaining > 0 && std::regex_match(req.path, std::regex(script.pattern))) {
        --script.remaining;
        const auto on_arrival = script.on_arrival;
        const Hold how = script.hold;
        lock.unlock();
        if (on_arrival) on_arrival();
        hold(req, res, how);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    lock.unlock();
    if (gate_ && gate_(req, res)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

namespace {

// Whether the loopback connection between the server's `local_port` and the client's `remote_port` is still
// open on the server's side (established, the client has not closed it), as the kernel lists it.
bool connection_open(int local_port, int remote_port) {
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) return false;
  char line[512];
  bool open = false;
  (void)std::fgets(line, sizeof line, table);  // the heading
  while (std::fgets(line, sizeof line, table) != nullptr) {
    unsigned local_address = 0;
    unsigned local = 0;
    unsigned remote_address = 0;
    unsigned remote = 0;
    unsigned state = 0;
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X", &local_address, &local, &remote_address, &remote, &state) == 5 &&
        static_cast<int>(local) == local_port && static_cast<int>(remote) == remote_port) {
      open = state == 0x01;  // TCP_ESTABLISHED; CLOSE_WAIT (0x08) once the client has closed its end
      break;
    }
  }
  std::fclose(table);
  return open;
}

// The inode of the loopback connection between the server's `local_port` and the client's `remote_port`, as
// the kernel lists it; 0 when there is none.
unsigned long connection_inode(int local_port, int remote_port) {
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) return 0;
  char line[512];
  unsigned long inode = 0;
  (void)std::fgets(line, sizeof line, table);  // the heading
  while (std::fgets(line, sizeof line, table) != nullptr) {
    unsigned local = 0;
    unsigned remote = 0;
    unsigned long found = 0;
    if (std::sscanf(line, " %*u: %*8X:%4X %*8X:%4X %*2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &local, &remote, &found) ==
            3 &&
        static_cast<int>(local) == local_port && static_cast<int>(remote) == remote_port) {
      inode = found;
      break;
    }
  }
  std::fclose(table);
  return inode;
}

}  // namespace

void LoopbackServer::reset_connection(const httplib::Request& req, httplib::Response& res) const {
  res.status = 503;  // written to a connection that is gone: nobody reads it
  const unsigned long inode = connection_inode(port_, req.remote_port);
  ASSERT_NE(inode, 0UL) << "the connection of the request is not listed";
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != wanted) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // A linger of 0 makes the disconnect a reset; the server's own close of the socket comes later.
    const linger abort_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(fd, &unspecified, sizeof unspecified);  // a TCP socket disconnected this way sends a reset
    return;
  }
  ADD_FAILURE() << "no socket of this process is the request's connection";
}

void LoopbackServer::hold(const httplib::Request& req, httplib::Response& res, Hold hold) {
  if (hold == Hold::trickle) {
    res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
      const char byte = ' ';
      if (!sink.write(&byte, 1)) {
        note_closed_hold();
        return false;
      }
      return sleep_unless_stopped(std::chrono::milliseconds(100));
    });
    return;
  }
  // Nothing is sent: the server watches the connection until its client closes it.
  while (connection_open(port_, req.remote_port)) {
    if (!sleep_unless_stopped(std::chrono::milliseconds(20))) {
      res.status = 503;
      return;
    }
  }
  note_closed_hold();
  res.status = 503;  // written to a closed connection: nobody reads it
}

void LoopbackServer::note_closed_hold() {
  {
    std::lock_guard lock(mutex_);
    ++closed_holds_;
  }
  cv_.notify_all();
}

void LoopbackServer::hold_next(const std::string& path_pattern, std::function<void()> on_arrival, Hold hold,
                               int count) {
  std::lock_guard lock(mutex_);
  holds_.push_back({path_pattern, std::move(on_arrival), hold, count});
}

int LoopbackServer::closed_holds() const {
  std::lock_guard lock(mutex_);
  return closed_holds_;
}

bool LoopbackServer::wait_for_closed_holds(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return closed_holds_ >= n || stopping_; }) && closed_holds_ >= n;
}

LoopbackServer::~LoopbackServer() {
  if (thread_.joinable() && started_by_ != nullptr && *started_by_ != typeid(LoopbackServer)) {
    // The derived class's members are gone while its handlers may still run.
    std::fprintf(stderr, "%s did not call stop() in its destructor\n", started_by_->name());
    std::abort();
  }
  stop();
}

void LoopbackServer::start(std::chrono::milliseconds deadline) {
  started_by_ = &typeid(*this);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!server_.is_running()) {
    if (std::chrono::steady_clock::now() >= until) {
      stop();
      throw std::runtime_error("the loopback server did not start in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string LoopbackServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

bool LoopbackServer::sleep_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::vector<LoopbackServer::LoggedRequest> LoopbackServer::request_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

int LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(log_.size());
}

void LoopbackServer::fail_next(const std::string& path_pattern, ScriptedFailure failure, int count) {
  std::lock_guard lock(mutex_);
  scripts_.push_back({path_pattern, std::move(failure), count});
}

MediaHttpServer::MediaHttpServer() {
  auto& s = server();
  auto serve_file = [this](const std::string& name, httplib::Response& res) {
    std::lock_guard lock(files_mutex_);
    const auto it = files_.find(name);
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("<html>not found</html>", "text/html");
      return;
    }
    res.set_content(it->second.first, it->second.second);
  };
  s.Get(R"(/files/(.+))",
        [serve_file](const httplib::Request& req, httplib::Response& res) { serve_file(req.matches[1], res); });
  s.Get(R"(/status/(\d+)(/.*)?)",
        [](const httplib::Request& req, httplib::Response& res) { res.status = std::stoi(req.matches[1]); });
  s.Get(R"(/slow/(\d+)/files/(.+))", [this, serve_file](const httplib::Request& req, httplib::Response& res) {
    sleep_unless_stopped(std::chrono::milliseconds(std::stoi(req.matches[1])));
    serve_file(req.matches[2], res);
  });
  s.Get(R"(/stall/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    {
      std::lock_guard lock(files_mutex_);
      body = files_.count(req.matches[1]) ? files_[req.matches[1]].first : std::string(64, 'x');
    }
    res.set_content_provider(body.size(), "application/octet-stream",
                             [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               }
                               sleep_unless_stopped(std::chrono::seconds(30));
                               return false;
                             });
  });
  s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // closes the connection mid-body
                               sink.write(std::string(400, 'x').data(), 400);
                               return true;
                             });
  });
  s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(std::size_t{3} << 30, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(std::string(4096, 'x').data(), 4096);
                               return true;
                             });
  });
  s.Get(R"(/redirect(/.+))",
        [this](const httplib::Request& req, httplib::Response& res) { res.set_redirect(url(req.matches[1]), 302); });
  s.Get("/redirect-ftp",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/file.bin", 302); });
  s.Get("/cookie", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=abc; Path=/");
    res.set_content("ok", "text/plain");
  });
  s.Get("/echo-cookie", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  start();
}

void MediaHttpServer::add_file(const std::string& name, std::string bytes, std::string content_type) {
  std::lock_guard lock(files_mutex_);
  files_[name] = {std::move(bytes), std::move(content_type)};
}

namespace {

// Registers `answer` for every method and path.
template <class F>
void answer_everything(httplib::Server& s, F answer) {
  s.Get(R"(/.*)", answer);
  s.Post(R"(/.*)", answer);
  s.Put(R"(/.*)", answer);
  s.Delete(R"(/.*)", answer);
}

}  // namespace

RedirectServer::RedirectServer(int status, std::string target) : status_(status), target_(std::move(target)) {
  const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
    res.status = status_;
    res.set_header("Location", target_ + req.target);  // the same path and query, as the client sent them
  };
  answer_everything(server(), answer);
  start();
}

CatchAllServer::CatchAllServer() {
  const auto answer = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  };
  answer_everything(server(), answer);
  start();
}

namespace {

// Filler of a JSON answer: `{"text": "xxxx...` from `offset` on, into `out`.
std::size_t json_filler(std::size_t offset, char* out, std::size_t n) {
  static constexpr std::string_view kHead = R"({"text": ")";
  std::memset(out, 'x', n);  // at the speed of a real server: a flood must outrun the client
  if (offset < kHead.size()) kHead.copy(out, std::min(n, kHead.size() - offset), offset);
  return n;
}

}  // namespace

FloodServer::FloodServer(std::size_t bytes, bool announce_length) {
  answer_everything(server(), [this, bytes, announce_length](const httplib::Request&, httplib::Response& res) {
    auto provider = [this, bytes](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= bytes) {
        sink.done();
        return true;
      }
      char chunk[64 * 1024];
      const std::size_t n = json_filler(offset, chunk, std::min(sizeof chunk, bytes - offset));
      if (!sink.write(chunk, n)) return false;
      sent_ += n;
      return true;
    };
    if (announce_length) {
      res.set_content_provider(
          bytes, "application/json",
          [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provider(offset, sink); });
    } else {
      res.set_chunked_content_provider("application/json", provider);
    }
  });
  start();
}

TrickleServer::TrickleServer(std::chrono::milliseconds interval) {
  answer_everything(server(), [this, interval](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this, interval](std::size_t offset, httplib::DataSink& sink) {
      char byte = 'x';
      (void)json_filler(offset, &byte, 1);
      if (!sink.write(&byte, 1)) return false;
      ++sent_;
      return sleep_unless_stopped(interval);
    });
  });
  start();
}

UnansweredPort::UnansweredPort() {
  listener_ = listen_on_loopback(0, port_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  // A queue of length 0 still holds one connection; a few more attempts make sure it is full.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued_.push_back(fd);
  }
}

UnansweredPort::~UnansweredPort() {
  for (const int fd : queued_) ::close(fd);
  ::close(listener_);
}

std::string UnansweredPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void exit_with_peak_growth(const std::function<void()>& work, std::size_t limit, const std::function<void()>& warm_up) {
  const auto peak = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
  };
  std::size_t before = 0;
  try {
    if (warm_up) warm_up();
    before = peak();
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the work failed: %s\n", e.what());
    std::_Exit(2);
  }
  const std::size_t grown = peak() - before;
  std::fprintf(stderr, "peak resident growth: %zu MiB\n", grown >> 20);
  std::fflush(stderr);
  std::_Exit(grown < limit ? 0 : 1);
}

}  // namespace orva_test
