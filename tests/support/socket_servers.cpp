/*
 * Runs loopback servers at socket level, for tests that need control over single bytes, stalls and
 * broken connections. ScriptServer gives each accepted connection a thread that runs the script,
 * over TLS on request; SocketFloodServer and CutOffServer are such scripts, and ConnectProxy
 * relays CONNECT tunnels with the same thread layout. An acceptor thread lists each descriptor
 * under mutex_ before its worker starts. Stopping has a fixed order: set the flag, join the
 * acceptor, shut down the sockets, join the workers, close the listener.
 */
#include "support/socket_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "orva_core/handles/openssl.hpp"

namespace orva_test {

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back. The
// caller owns the returned descriptor; on failure it is closed here and the call throws.
int listen_on_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port = ntohs(address.sin_port);
  return fd;
}

namespace {

// Accepts connections on `listener` until `stopping` says so, handing each to `serve` (on the acceptor's thread).
template <class Stopping, class Serve>
void accept_until_stopped(int listener, Stopping stopping, Serve serve) {
  while (!stopping()) {
    pollfd ready{listener, POLLIN, 0};
    // The 50 ms limit bounds how long a stop goes unnoticed; a timeout and an interrupted poll
    // both just lead back to the stopping check.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}

// A TLS server context with a certificate for 127.0.0.1 and localhost, made now (an EC key signing itself);
// its certificate in PEM in `pem`.
std::shared_ptr<void> make_tls_context(std::string& pem) {
  orva_core::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  orva_core::X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  // X.509 versions count from zero, so 2 means version 3, the one that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match the address they dialled against the subject alternative names, and CA:TRUE lets
  // a client load this certificate as its own trust anchor.
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr || X509_add_ext(cert.get(), extension, -1) != 1) {
      X509_EXTENSION_free(extension);
      throw std::runtime_error("cannot make a test certificate");
    }
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers the names, dates and extensions set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
  orva_core::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) throw std::runtime_error("cannot write a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  pem.assign(data, static_cast<std::size_t>(size));
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
    throw std::runtime_error("cannot make a TLS server context");
  }
  // The context holds its own references to key and certificate, and the shared_ptr<void> keeps
  // SSL_CTX_free as its deleter.
  return context;
}

}  // namespace

ScriptServer::ScriptServer(Script script, Tls tls) : script_(std::move(script)) {
  if (tls == Tls::on) tls_context_ = make_tls_context(certificate_pem_);
  listener_ = listen_on_loopback(64, port_);
  acceptor_ = std::thread([this] {
    accept_until_stopped(
        listener_, [this] { return stopping(); },
        [this](int fd) {
          std::lock_guard lock(mutex_);
          connections_.push_back(fd);
          servers_.emplace_back([this, fd] { serve(fd); });
        });
  });
}

ScriptServer::~ScriptServer() {
  {
    // Setting the flag under the mutex keeps pause() from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // After this join no connection or thread can be added, so the loops below see the final lists.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : connections_) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // ends a read or write a script is blocked in
    }
  }
  // mutex_ must be free here, because serve() takes it to close its connection.
  for (auto& server : servers_) server.join();
  ::close(listener_);
}

bool ScriptServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::string ScriptServer::url(const std::string& path) const {
  return std::string(tls_context_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_context_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_.get()));
    // A failed handshake leaves ssl null, so the script is skipped but the socket is still closed
    // below.
    if (ssl != nullptr && (SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1)) {
      SSL_free(ssl);
      ssl = nullptr;
    }
  }
  std::optional<Connection> connection;
  if (!tls_context_ || ssl != nullptr) {
    connection.emplace(*this, fd, ssl);
    script_(*connection);
  }
  // Closed here unless the script reset it: its number is then marked gone, and may already be another
  // connection's, which neither this nor the server's stop touches.
  std::lock_guard lock(mutex_);
  if (connection && connection->was_reset()) return;
  const auto it = std::find(connections_.begin(), connections_.end(), fd);
  if (it == connections_.end()) return;
  *it = -1;
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

bool ScriptServer::Connection::receive_some(std::string& into) {
  char buffer[16 * 1024];
  const long n = tls_ != nullptr ? SSL_read(static_cast<SSL*>(tls_), buffer, sizeof buffer)
                                 : ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Reads up to the blank line that ends the head, then counts body bytes without keeping them.
// False means the peer closed or a read failed before the request was complete.
bool ScriptServer::Connection::read_request(bool take_body) {
  std::string data;
  std::size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!receive_some(data)) return false;
  }
  head_ = data.substr(0, end + 4);
  ++server_.requests_;
  if (!take_body) return true;
  std::string lower = head_;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t length = 0;
  if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text, line break and colon included; stoull skips the space
    // after it and stops at the line end. Without the header the length stays 0 and no body is
    // awaited.
    length = std::stoull(lower.substr(at + 17));
  }
  // Body bytes may have arrived along with the head: with 120 bytes read, a head of 100 and a
  // length of 50, 30 more are awaited.
  std::size_t taken = data.size() - head_.size();
  while (taken < length) {
    std::string more;
    if (!receive_some(more)) return false;
    taken += more.size();
  }
  return true;
}

bool ScriptServer::Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE could end the process.
    const long n = tls_ != nullptr ? SSL_write(static_cast<SSL*>(tls_), bytes.data(), static_cast<int>(bytes.size()))
                                   : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0 || server_.stopping()) return false;
    server_.sent_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ScriptServer::Connection::trickle(std::string_view bytes, std::chrono::milliseconds interval) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Five bytes take four pauses, since the first goes out at once.
    if ((i > 0 && !pause(interval)) || !send(bytes.substr(i, 1))) return false;
  }
  return true;
}

bool ScriptServer::Connection::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(server_.mutex_);
  // wait_for gives back the predicate's value, false after the full time and true on a stop, so
  // pause() reports true only for an undisturbed wait.
  return !server_.stop_cv_.wait_for(lock, d, [this] { return server_.stopping_; });
}

void ScriptServer::Connection::reset() {
  if (reset_) return;
  reset_ = true;
  std::lock_guard lock(server_.mutex_);
  const auto it = std::find(server_.connections_.begin(), server_.connections_.end(), fd_);
  if (it == server_.connections_.end()) return;
  *it = -1;
  if (tls_ != nullptr) SSL_free(static_cast<SSL*>(tls_));  // no close_notify: the connection just breaks
  // Linger on with zero seconds makes close send a TCP reset and drop unsent data.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
}

SocketFloodServer::SocketFloodServer()
    : ScriptServer([](Connection& c) {
        // Chunk sizes are hexadecimal: 100000 is 16^5 = 1048576 bytes, the same as 1 << 20.
        static const std::string chunk = "100000\r\n" + std::string(std::size_t{1} << 20, 'x') + "\r\n";  // 1 MiB
        if (!c.read_request() ||
            !c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")) {
          return;
        }
        // No closing zero chunk is sent; the loop ends when the client goes away or the server
        // stops.
        while (c.send(chunk)) {
        }
      }) {}

CutOffServer::CutOffServer(std::size_t sent, std::size_t announced)
    : ScriptServer([sent, announced](Connection& c) {
        if (!c.read_request()) return;
        std::string body = R"({"text": ")";
        // The opening text has 10 characters. With sent = 15 it is padded by five x; with sent = 4
        // the second resize cuts it to four.
        body.resize(std::max(sent, body.size()), 'x');
        body.resize(sent);
        if (c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) +
                   "\r\n\r\n" + body)) {
          c.reset();
        }
      }) {}

ConnectProxy::ConnectProxy() {
  listener_ = listen_on_loopback(64, port_);
  acceptor_ = std::thread([this] {
    accept_until_stopped(
        listener_, [this] { return stopping_.load(); },
        [this](int fd) {
          std::lock_guard lock(mutex_);
          sockets_.push_back(fd);
          relays_.emplace_back([this, fd] { relay(fd); });
        });
  });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& relay : relays_) relay.join();
  // Relays leave their descriptors open, so no number is reused while one of them still runs.
  for (const int fd : sockets_) ::close(fd);
  ::close(listener_);
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ConnectProxy::relay(int client) {
  std::string head;
  char buffer[16 * 1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // "CONNECT 127.0.0.1:<port> HTTP/1.1": only loopback ports are reached.
  const auto refuse = [client] {
    static constexpr std::string_view kRefusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    (void)::send(client, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL);
  };
  const std::string_view request(head);
  const std::string_view prefix = "CONNECT 127.0.0.1:";
  if (request.substr(0, prefix.size()) != prefix) return refuse();
  // Six characters hold five digits and the space after them. atoi stops at the first non-digit,
  // so "80 HTT" gives 80, and text without digits gives 0, which is refused below.
  const int port = std::atoi(std::string(request.substr(prefix.size(), 6)).c_str());
  const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard lock(mutex_);
    sockets_.push_back(origin);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (origin < 0 || port <= 0 || ::connect(origin, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return refuse();
  }
  ++tunnels_;
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (::send(client, kEstablished.data(), kEstablished.size(), MSG_NOSIGNAL) < 0) return;
  // Whatever followed the CONNECT head already belongs to the tunnel.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (!early.empty() && ::send(origin, early.data(), early.size(), MSG_NOSIGNAL) < 0) return;
  pollfd ends[2] = {{client, POLLIN, 0}, {origin, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(ends, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (ends[i].revents == 0) continue;
      // A hang-up or error also sets revents; once no data is left, recv returns 0 or -1, which
      // ends the tunnel in both directions.
      const auto n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) {
        ::shutdown(ends[1 - i].fd, SHUT_WR);  // the other side learns the tunnel ended
        return;
      }
    }
  }
}

}  // namespace orva_test
