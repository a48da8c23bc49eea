// orva_clients/http.hpp: blocking and awaitable HTTP(S) transfers over libcurl.
//   orva_clients::HttpSession session;                       // one cookie store, reused connections
//   auto resp = session.send({.url = url, .timeout = std::chrono::seconds(30)});
//   auto resp2 = co_await session.send_async(std::move(req));  // holds no thread while it waits
// Only http and https are spoken (redirects included); every transfer has a time limit and a body bound.
// Transport failures throw (HttpTransportError, HttpTimeoutError, HttpResponseTooLargeError; a client words
// them through http_failure_of, errors.hpp); any status is data in HttpResponse. A session may be shared:
// its transfers run concurrently, driven by libcurl's multi interface on one library-owned event loop
// (sockets watched by Asio), so waiting for a slow server costs no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_clients/errors.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/parse_json.hpp"

namespace orva_clients {

using Bytes = std::vector<std::uint8_t>;

// Header fields in arrival order, looked up without regard to letter case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of `name`, if present.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& items() const noexcept { return items_; }
  void clear() noexcept { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The limit of a whole transfer that names none: the progress floor watches only an answer that has begun,
// so a server that never starts one is ended here; no transfer is without an end.
inline constexpr std::chrono::milliseconds DEFAULT_TRANSFER_LIMIT{std::chrono::hours(1)};

// The limit of making a connection for a request that names none of its own.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{std::chrono::seconds(10)};

// The default bound of a response body (2 GiB). Provider clients name tighter bounds of their own
// (orva_clients/reply_bounds.hpp).
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = std::size_t{2} << 30;

// The slowest an answer may come in once its first byte has come, and a request body go out while it is sent
// (bytes a second, on average over the request's `read_timeout`): a server that trickles a byte now and then,
// falls silent halfway, or stops reading an upload, makes no progress and is cut.
inline constexpr std::size_t DEFAULT_MIN_BYTES_PER_SECOND = 1024;

// A request body produced piece by piece while it is sent, for bodies too large to hold twice (JSON
// around base64 media is encoded as the transfer goes). The size is fixed up front and sent as
// Content-Length. `read` runs on the transfer loop's thread, may be asked for any offset again (a
// redirect or a resent request rewinds) and must neither block nor throw; the transfer keeps the source
// alive, so it must own or share what it reads.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  [[nodiscard]] virtual std::size_t size() const noexcept = 0;
  // Fills `out` with the bytes from `offset` on (fewer only at the end); returns how many were written.
  virtual std::size_t read(std::size_t offset, std::span<char> out) const noexcept = 0;
};

struct HttpRequest {
  std::string method = "GET";
  // Absolute http or https URL; `query` pairs are appended, percent-encoded, in order.
  std::string url;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body shared instead of `body` (used when set): curl reads it in place and the transfer keeps it
  // alive, so a request sent several times (retries) never copies it.
  std::shared_ptr<const std::string> shared_body;
  // When set, the body is read from here while it is sent and `body` is ignored.
  std::shared_ptr<const HttpBodySource> body_source;
  // Limits; each ends the transfer as an HttpTimeoutError whose kind() names it. A limit beyond
  // orva_core::LONGEST_TIME_LIMIT is held there.
  // Limit of making (or taking) a connection, within the total limit.
  std::chrono::milliseconds connect_timeout{DEFAULT_CONNECT_TIMEOUT};
  // Limit of the whole transfer, redirects included; zero means DEFAULT_TRANSFER_LIMIT. While a connection is
  // made and while the server is at work (the request sent whole, no answer yet) it is the only limit.
  std::chrono::milliseconds timeout{0};
  // The caller's own limit when `timeout` is what is left of it (one deadline counted over several requests,
  // as retries or polls): a time-out of the total limit states this figure as the caller gave it ("within
  // 180 s"), never the remainder ("within 179.999 s"). Zero: `timeout` is the caller's limit.
  std::chrono::milliseconds stated_timeout{0};
  // The progress floor's window: while the request body goes out, and once the answer has begun (its first
  // byte, behind a proxy the origin server's; an interim 1xx answer does not begin it), the transfer must
  // move at least `min_bytes_per_second` on average over every `read_timeout`; zero means no floor (the total
  // limit still holds).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // The progress floor (at least 1: an answer that falls silent).
  std::size_t min_bytes_per_second = DEFAULT_MIN_BYTES_PER_SECOND;
  // The largest body taken; a longer one ends the transfer with HttpResponseTooLargeError (an announced
  // Content-Length above it before any of the body is read). The buffer never grows past it.
  std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  bool follow_redirects = true;
  // Sends the path exactly as written, without removing "." and ".." segments (signed object keys).
  bool path_as_is = false;
  // Proxy of this transfer ("http://user:pass@host:port", "https://...", "socks5h://..."); empty: none.
  std::string proxy;
};

struct HttpResponse {
  long status = 0;
  Headers headers;
  Bytes body;

  // The media type of Content-Type: the part before ";", trimmed and lower-cased ("" when absent).
  [[nodiscard]] std::string media_type() const;
  // Cookies set by this response (Set-Cookie name and value), in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> cookies() const;
  // Throws HttpStatusError when the status is 400 or above.
  void raise_for_status() const;
  // The body parsed as JSON; HttpInvalidJsonError when it is not JSON.
  [[nodiscard]] orva_core::Json json() const {
    auto parsed = orva_core::parse_json(text(), false);
    if (parsed.is_discarded()) throw HttpInvalidJsonError(status);
    return parsed;
  }
  [[nodiscard]] std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

// A client scope: its transfers share connections, DNS answers and one cookie store.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Performs one transfer, blocking the calling thread until it ends. Run in a job that asyncify runs, a
  // cancel of the job's caller stops the transfer (orva_core/cancellation.hpp) and ends it with the cancellation.
  HttpResponse send(const HttpRequest& request);
  // Performs one transfer and resumes the caller on its own executor; no thread waits meanwhile.
  // Cancelling the awaiting operation (its cancellation slot) stops the transfer. The session must
  // outlive the returned task.
  orva_core::Task<HttpResponse> send_async(HttpRequest request);
  // Waits for the transfers in flight, then closes the session; later transfers throw
  // HttpTransportError. Idempotent.
  void close() noexcept;
  [[nodiscard]] bool closed() const noexcept;

 private:
  struct Impl;
  struct Transfer;
  // `owned_body`, when given, is moved into the transfer instead of being copied.
  std::shared_ptr<Transfer> prepare(const HttpRequest& request, std::string* owned_body = nullptr);
  void launch(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Impl> impl_;  // shared with the loop's pending handlers
};

// "scheme://host" of a URL for messages and logs (never its path, query or user information).
std::string url_origin_label(std::string_view url);
// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (and outside `keep`).
std::string percent_encode(std::string_view text, std::string_view keep = {});

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// One limit of the transfers whose URL starts with a prefix (empty: every transfer), set while alive and
// put back as it was afterwards: what ScopedTimeoutCap and ScopedStallWindow share.
class ScopedTestLimit {
 public:
  enum class Limit { timeout_cap, stall_window };
  ScopedTestLimit(const ScopedTestLimit&) = delete;
  ScopedTestLimit& operator=(const ScopedTestLimit&) = delete;

 protected:
  ScopedTestLimit(Limit limit, std::chrono::milliseconds value, std::string url_prefix);
  ~ScopedTestLimit();

 private:
  Limit limit_;
  std::chrono::milliseconds previous_;
  std::string previous_prefix_;
};

// Caps the connect, read and total limits of every transfer whose URL starts with `url_prefix` (empty: every
// transfer) while alive (tests of slow servers; a prefix keeps the routes that answer outside the cap).
class ScopedTimeoutCap : public ScopedTestLimit {
 public:
  explicit ScopedTimeoutCap(std::chrono::milliseconds cap, std::string url_prefix = {})
      : ScopedTestLimit(Limit::timeout_cap, cap, std::move(url_prefix)) {}
};

// Sets the progress floor's window (HttpRequest::read_timeout) of every transfer that has one and whose URL
// starts with `url_prefix` (empty: every transfer) while alive: tests of answers that stall once begun,
// without their deadline in the way.
class ScopedStallWindow : public ScopedTestLimit {
 public:
  explicit ScopedStallWindow(std::chrono::milliseconds window, std::string url_prefix = {})
      : ScopedTestLimit(Limit::stall_window, window, std::move(url_prefix)) {}
};

// Sends connections for a host and port to another address while alive ("host:port:127.0.0.1:port"
// entries, as curl's --connect-to), so tests can use production URLs without leaving the machine.
class ScopedConnectTo {
 public:
  explicit ScopedConnectTo(std::vector<std::string> entries);
  ~ScopedConnectTo();
  ScopedConnectTo(const ScopedConnectTo&) = delete;
  ScopedConnectTo& operator=(const ScopedConnectTo&) = delete;

 private:
  std::vector<std::string> previous_;
};

// Trusts the certificates of `pem` instead of the system's for every https transfer while alive: tests of a
// loopback TLS server whose certificate is made at run time.
class ScopedTrustedCertificates {
 public:
  explicit ScopedTrustedCertificates(std::string pem);
  ~ScopedTrustedCertificates();
  ScopedTrustedCertificates(const ScopedTrustedCertificates&) = delete;
  ScopedTrustedCertificates& operator=(const ScopedTrustedCertificates&) = delete;

 private:
  std::string previous_;
};

// While alive, a session that shuts down first queues on the transfer loop what a timer expiry and a ready
// socket run, which then run once its libcurl state is gone: the ordering a close may meet (libcurl asks for
// its timer at once while an answer floods in), made certain.
class ScopedHandlersQueuedAtShutdown {
 public:
  ScopedHandlersQueuedAtShutdown();
  ~ScopedHandlersQueuedAtShutdown();
  ScopedHandlersQueuedAtShutdown(const ScopedHandlersQueuedAtShutdown&) = delete;
  ScopedHandlersQueuedAtShutdown& operator=(const ScopedHandlersQueuedAtShutdown&) = delete;
};

}  // namespace testing

}  // namespace orva_clients
