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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

class LoopbackServer {
 public:
  LoopbackServer();
  virtual ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 and starts serving; routes must be registered before.
  void start();
  void stop();
  [[nodiscard]] int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string url(const std::string& path) const { return base_url() + path; }
  httplib::Server& server() noexcept { return server_; }
  // Sleeps up to `d`; returns early (false) when the server is stopping.
  bool sleep_unless_stopped(std::chrono::milliseconds d);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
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
  [[nodiscard]] int requests() const noexcept { return requests_.load(); }

 private:
  std::mutex files_mutex_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::atomic<int> requests_{0};
};

}  // namespace orva_test
