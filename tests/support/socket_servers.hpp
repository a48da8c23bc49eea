// tests/support/socket_servers.hpp: loopback servers on plain sockets, for what an HTTP library will not write.
//   orva_test::ScriptServer server([](orva_test::ScriptServer::Connection& c) {
//     c.read_request();
//     c.trickle("HTTP/1.1 200 OK", std::chrono::milliseconds(200));   // a status line a byte at a time
//   });
//   orva_test::ScriptServer tls(script, orva_test::ScriptServer::Tls::on);   // the same over TLS
//   orva_test::ConnectProxy proxy;   req.proxy = proxy.url();               // https through a CONNECT tunnel
// Servers bind 127.0.0.1 on a free port, serve each connection on a thread of its own and stop (waking any
// paused script and ending any blocked write) when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orva_test {

// A listening loopback socket on a free port (`backlog` connections queued); its port in `port`.
int listen_on_loopback(int backlog, int& port);

// Plays `script` on every connection it accepts: read the request, pause, send an answer whole or a byte at a
// time, leave a body unread, end with a reset. Over TLS (Tls::on) with a certificate made when the server
// starts, for 127.0.0.1 and localhost (certificate_pem(): what a client trusts, through
// orva_clients::testing::ScopedTrustedCertificates).
class ScriptServer {
 public:
  enum class Tls { off, on };

  class Connection {
   public:
    Connection(ScriptServer& server, int fd, void* tls) : server_(server), fd_(fd), tls_(tls) {}
    // Reads the request's head, then (`take_body`) as much body as its Content-Length announces. False when
    // the client went away first.
    bool read_request(bool take_body = true);
    // The request's head as read.
    [[nodiscard]] const std::string& head() const noexcept { return head_; }
    // Sends `bytes` in one write; false once the client is gone or the server stops.
    bool send(std::string_view bytes);
    // Sends `bytes` one at a time, `interval` apart; false as send().
    bool trickle(std::string_view bytes, std::chrono::milliseconds interval);
    // Waits `d`, or until the server stops (false then).
    bool pause(std::chrono::milliseconds d);
    // Ends the connection with a reset (SO_LINGER 0) instead of an orderly close.
    void reset();
    // Whether reset() ended it: its number may then belong to another connection already.
    [[nodiscard]] bool was_reset() const noexcept { return reset_; }

   private:
    bool receive_some(std::string& into);

    ScriptServer& server_;
    int fd_;
    void* tls_;  // the connection's SSL, or none
    std::string head_;
    bool reset_ = false;
  };
  using Script = std::function<void(Connection&)>;

  explicit ScriptServer(Script script, Tls tls = Tls::off);
  virtual ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // "http://127.0.0.1:<port><path>", or https over TLS.
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] int port() const noexcept { return port_; }
  // The certificate clients are to trust (PEM; empty without TLS).
  [[nodiscard]] const std::string& certificate_pem() const noexcept { return certificate_pem_; }
  // The bytes sent so far over every connection.
  [[nodiscard]] std::size_t bytes_sent() const noexcept { return sent_.load(); }
  // The requests whose head was read so far.
  [[nodiscard]] int requests() const noexcept { return requests_.load(); }

 private:
  void serve(int fd);
  [[nodiscard]] bool stopping() const;

  Script script_;
  std::shared_ptr<void> tls_context_;  // the SSL_CTX, or none
  std::string certificate_pem_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

// Answers every connection with 200 and a chunked answer that never ends, written from one buffer as fast as
// the socket takes it, until the client goes away: a service on a fast link that outruns its client, so the
// client always has more waiting than it reads at once.
//   orva_test::SocketFloodServer flood;  req.url = flood.url("/answer");
class SocketFloodServer : public ScriptServer {
 public:
  SocketFloodServer();
};

// Answers every request with 200 and a Content-Length of `announced` bytes of JSON text, sends only the first
// `sent` of them, then resets the connection (SO_LINGER 0): an answer cut off halfway, as a connection lost
// in the middle of an answer leaves it.
//   orva_test::CutOffServer cut;  req.url = cut.url("/v1/x");   // HttpTransportError, kind() cut_off
class CutOffServer : public ScriptServer {
 public:
  explicit CutOffServer(std::size_t sent = 100, std::size_t announced = 1000);
};

// An HTTP proxy that opens CONNECT tunnels to loopback ports only (and answers anything else 405): every
// tunnel is answered "HTTP/1.1 200 Connection established" once the origin took the connection, then relays
// bytes both ways until either side closes.
//   orva_test::ConnectProxy proxy;  req.proxy = proxy.url();  ...  EXPECT_EQ(proxy.tunnels(), 1);
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;
  // The tunnels opened so far.
  [[nodiscard]] int tunnels() const noexcept { return tunnels_.load(); }

 private:
  void relay(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tunnels_{0};
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace orva_test
