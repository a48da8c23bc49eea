// tests/support/delayed_http_server.hpp: a loopback HTTP/1.1 server for many slow answers at once.
//   orva_test::DelayedHttpServer server;                 // 127.0.0.1, an ephemeral port, running
//   auto url = server.url(600);                          // GET answers 1 KiB after 600 ms
// One thread serves every connection with Asio coroutines, behind a deep accept queue, so hundreds of
// simultaneous connections neither wait for a server thread nor have their connection attempts dropped
// (a short queue makes the client retry its SYN after 1 s, 3 s, ...). Keep-alive connections are kept.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>

namespace orva_test {

class DelayedHttpServer {
 public:
  DelayedHttpServer();
  ~DelayedHttpServer();
  DelayedHttpServer(const DelayedHttpServer&) = delete;
  DelayedHttpServer& operator=(const DelayedHttpServer&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>/after/<delay_ms>"
  [[nodiscard]] std::string url(int delay_ms) const;

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orva_test
