#include "support/delayed_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string_view>

namespace orva_test {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kPrefix = "GET /after/";

// Answers each request of one connection after the delay its path names.
asio::awaitable<void> serve(tcp::socket socket) {
  try {
    socket.set_option(tcp::no_delay(true));
    std::string buffer;
    for (;;) {
      const std::size_t n =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
      const std::string head = buffer.substr(0, n);
      buffer.erase(0, n);
      int delay_ms = 0;
      std::string status = "404 Not Found";
      if (head.rfind(kPrefix, 0) == 0) {
        delay_ms = std::atoi(head.c_str() + kPrefix.size());
        status = "200 OK";
      }
      asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(delay_ms));
      co_await timer.async_wait(asio::use_awaitable);
      const std::string answer = "HTTP/1.1 " + status +
                                 "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1024\r\n\r\n" +
                                 std::string(1024, 'x');
      co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The client closed the connection (or the server stops).
  }
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

DelayedHttpServer::DelayedHttpServer() : acceptor_(ctx_) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(4096);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ctx_, accept_all(acceptor_), asio::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

DelayedHttpServer::~DelayedHttpServer() {
  ctx_.stop();
  thread_.join();
}

std::string DelayedHttpServer::url(int delay_ms) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/after/" + std::to_string(delay_ms);
}

}  // namespace orva_test
