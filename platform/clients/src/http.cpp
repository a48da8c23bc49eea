#include "orva_clients/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "orva_clients/reply_bounds.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/handles/curl.hpp"
#include "orva_core/time_limit.hpp"
#include "orva_core/url.hpp"
#include "strings.hpp"

namespace orva_clients {

namespace {

using detail::ascii_lower;
using detail::trim;

// A limit that tests put on the transfers under a URL prefix.
struct TestLimit {
  std::int64_t ms = 0;     // 0: none
  std::string url_prefix;  // empty: every transfer
};
std::mutex g_test_limit_mutex;
TestLimit g_timeout_cap;   // caps every limit
TestLimit g_stall_window;  // sets the progress floor's window
std::mutex g_connect_to_mutex;
std::vector<std::string> g_connect_to_entries;
std::mutex g_trusted_mutex;
std::string g_trusted_pem;  // certificates trusted instead of the system's (empty: the system's)
std::atomic<int> g_queue_at_shutdown{0};

using HeaderList = orva_core::CurlSlistPtr;
using EasyHandle = orva_core::CurlEasyPtr;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpTransportError("libcurl failed to start.", -1);
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

template <class T>
void set_checked(CURL* handle, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(handle, option, value);
  if (rc != CURLE_OK) {
    throw HttpTransportError(std::string("Cannot configure the HTTP transfer: ") + curl_easy_strerror(rc), rc);
  }
}

using SteadyTime = std::chrono::steady_clock::time_point;

// When the first bytes of an answer came, as its connection saw them, before libcurl hands over a whole line
// of them (on the loop). libcurl's own first-byte time is no help: it times the first byte sent of a request
// body as well.
struct FirstBytes {
  std::optional<SteadyTime> at;
  bool plain = false;  // a plain connection: a socket that turns readable with bytes waiting brings them
};

// A TLS connection: an answer's bytes come in records of application data; a session ticket after the
// handshake (a handshake record) or an alert brings none. OpenSSL names each record it reads to a message
// callback; the connection's watch says which request it serves now.
struct TlsWatch {
  std::weak_ptr<FirstBytes> current;
};

int tls_watch_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* watch, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TlsWatch*>(watch); });
  return index;
}

void on_tls_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void*) {
  if (write_p != 0 || len == 0) return;
  const auto type = *static_cast<const unsigned char*>(buf);
  // TLS 1.3 hides a record's type inside it; earlier versions show it in the record's header.
  const bool data = SSL_version(ssl) == TLS1_3_VERSION
                        ? content_type == SSL3_RT_INNER_CONTENT_TYPE && type == SSL3_RT_APPLICATION_DATA
                        : content_type == SSL3_RT_HEADER && type == SSL3_RT_APPLICATION_DATA;
  if (!data) return;
  const auto* watch = static_cast<const TlsWatch*>(SSL_get_ex_data(ssl, tls_watch_index()));
  if (watch == nullptr) return;
  if (const auto first = watch->current.lock(); first && !first->at) first->at = std::chrono::steady_clock::now();
}

// Where a transfer's headers and body go (callbacks run on the net loop and must not throw).
struct BodySink {
  CURL* handle = nullptr;
  HttpResponse* response = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  bool reserved = false;
  bool failed = false;  // out of memory while storing
  // The request and its answer as the progress watch sees them (on the loop). The request is under way once
  // a connection was made (or a kept one taken) for it. The answer begins with its first byte: on an
  // HTTP/1 connection the first byte the connection receives after that (a status line trickled a byte at a
  // time included; behind a CONNECT proxy, inside the tunnel, the origin's), over HTTP/2, whose streams
  // share a connection, with its headers, which come whole. An interim 1xx answer does not begin it: its
  // own lines are held to the floor as they come, and once it has ended the final answer begins with its
  // own first byte. `received` counts the bytes of the answer under way, status line and headers included.
  std::optional<SteadyTime> request_began;
  std::shared_ptr<FirstBytes> first_bytes;
  std::optional<SteadyTime> answer_began;
  enum class Interim { none, arriving, ended };
  Interim interim = Interim::none;  // arriving: an interim answer's lines; ended: the final one has not begun
  std::size_t received = 0;

  // Watches the connection of a request that begins to go out for the first bytes of its answer.
  void watch_connection() noexcept try {
    first_bytes = std::make_shared<FirstBytes>();
    const curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
        tls->internals != nullptr) {
      if (tls->backend != CURLSSLBACKEND_OPENSSL) return;
      auto* ssl = static_cast<SSL*>(tls->internals);
      const unsigned char* protocol = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(ssl, &protocol, &length);
      if (length == 2 && protocol[0] == 'h' && protocol[1] == '2') return;  // HTTP/2: its headers tell
      auto* watch = static_cast<TlsWatch*>(SSL_get_ex_data(ssl, tls_watch_index()));
      if (watch == nullptr) {
        auto fresh = std::make_unique<TlsWatch>();
        if (SSL_set_ex_data(ssl, tls_watch_index(), fresh.get()) != 1) return;
        watch = fresh.release();  // the connection owns it now
        SSL_set_msg_callback(ssl, &on_tls_message);
      }
      watch->current = first_bytes;
      return;
    }
    first_bytes->plain = true;
  } catch (...) {
    // Out of memory: the answer begins with its status line.
  }

  // When the answer began, if it has.
  std::optional<SteadyTime> answer_start() {
    // After an interim answer, the final one has begun once its first byte came.
    if (interim == Interim::ended) return first_bytes ? first_bytes->at : std::nullopt;
    if (!answer_began && first_bytes) answer_began = first_bytes->at;
    return answer_began;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) try {
  auto* t = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  t->received += n;
  auto& body = t->response->body;
  if (n > t->max_body || body.size() > t->max_body - n) {
    t->too_large = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  if (!t->reserved) {
    // Sizing the buffer once from Content-Length avoids repeated growth copies of large media.
    t->reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= t->max_body) {
      body.reserve(static_cast<std::size_t>(length));
    }
  }
  if (body.capacity() - body.size() < n) {
    // Geometric growth, but never past the bound: the buffer and the one it is copied from stay within
    // twice the bound together.
    const std::size_t doubled = body.capacity() > t->max_body / 2 ? t->max_body : body.capacity() * 2;
    body.reserve(std::max(body.size() + n, doubled));
  }
  body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
  return n;
} catch (...) {
  static_cast<BodySink*>(user)->failed = true;
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) try {
  auto* t = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts the headers of the next response of an interim-answer chain.
    t->response->headers.clear();
    const auto code = line.find(' ');
    if (code != std::string_view::npos && line.substr(code + 1, 1) == "1") {
      t->interim = BodySink::Interim::arriving;
    } else if (t->interim != BodySink::Interim::none) {
      t->interim = BodySink::Interim::none;
      t->answer_began.reset();  // the final answer's first byte, else now
    }
    if (!t->answer_start()) t->answer_began = std::chrono::steady_clock::now();
    t->received += n;
    return n;
  }
  if (t->interim == BodySink::Interim::arriving && (line == "\r\n" || line == "\n")) {
    // The interim answer is whole: the final one begins with its own first byte.
    t->interim = BodySink::Interim::ended;
    t->answer_began.reset();
    if (t->first_bytes) t->first_bytes->at.reset();
    t->received = 0;
    return n;
  }
  t->received += n;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
} catch (...) {
  static_cast<BodySink*>(user)->failed = true;
  return 0;
}

// Where a streamed request body comes from (callbacks run on the net loop).
struct BodyFeed {
  std::shared_ptr<const HttpBodySource> source;
  std::size_t offset = 0;
};

std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user) {
  auto* feed = static_cast<BodyFeed*>(user);
  const std::size_t total = feed->source->size();
  if (feed->offset >= total) return 0;
  const std::size_t n = feed->source->read(feed->offset, std::span<char>(data, size * count));
  // A source that runs dry before its announced size would leave the server waiting: fail instead.
  if (n == 0) return CURL_READFUNC_ABORT;
  feed->offset += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* feed = static_cast<BodyFeed*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > feed->source->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  feed->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Marks the transfer's request as under way: a connection was made (or a kept one taken) for it, and the
// request is about to go out on it.
int on_connected(void* user, char*, char*, int, int) {
  auto* sink = static_cast<BodySink*>(user);
  sink->request_began = std::chrono::steady_clock::now();
  sink->watch_connection();
  return CURL_PREREQFUNC_OK;
}

// What kept a request from being sent at all, from libcurl's result: "no connection could be made (...)".
std::string unreached_detail(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "its host name could not be resolved";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the proxy's host name could not be resolved";
    case CURLE_COULDNT_CONNECT:
      return "no connection could be made";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "its TLS certificate could not be verified";
    case CURLE_SSL_CONNECT_ERROR:
      return "the TLS handshake failed";
    default:
      return std::string("no connection could be made (") + curl_easy_strerror(rc) + ")";
  }
}

// The scheme, host and port (the scheme's default when none is written) of an absolute URL.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  const orva_core::CurlUrlPtr parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  for (auto [part, into, flags] :
       {std::tuple{CURLUPART_SCHEME, &origin.scheme, 0U}, std::tuple{CURLUPART_HOST, &origin.host, 0U},
        std::tuple{CURLUPART_PORT, &origin.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    orva_core::CurlTextPtr value;
    const CURLUcode rc = curl_url_get(parsed.get(), part, orva_core::out_ptr(value), flags);
    if (rc != CURLUE_OK || !value) return std::nullopt;  // the owner holds the text once the call's line ends
    *into = ascii_lower(value.get());
  }
  return origin;
}

// A header that carries a credential (keys, tokens, sessions, signatures, cookies, authorization).
bool is_credential_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  static constexpr std::string_view kWords[] = {"auth",   "key",       "token",      "secret",  "session",
                                                "cookie", "signature", "credential", "password"};
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&lower](std::string_view w) { return lower.find(w) != std::string::npos; });
}

constexpr int kMaxRedirects = 10;

// The test limit that applies to `url` (0: none).
std::int64_t test_limit(const TestLimit& limit, const std::string& url) {
  std::lock_guard lock(g_test_limit_mutex);
  return url.rfind(limit.url_prefix, 0) == 0 ? limit.ms : 0;
}

std::chrono::milliseconds capped(std::chrono::milliseconds value, const std::string& url) {
  const std::int64_t cap = test_limit(g_timeout_cap, url);
  if (cap <= 0) return value;
  if (value.count() <= 0 || value.count() > cap) return std::chrono::milliseconds(cap);
  return value;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

std::string HttpResponse::media_type() const {
  const auto value = headers.get("Content-Type").value_or("");
  return ascii_lower(trim(std::string_view(value).substr(0, value.find(';'))));
}

std::vector<std::pair<std::string, std::string>> HttpResponse::cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : headers.get_all("Set-Cookie")) {
    std::string_view pair = std::string_view(line).substr(0, line.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(trim(pair.substr(0, eq))), std::string(trim(pair.substr(eq + 1))));
  }
  return out;
}

void HttpResponse::raise_for_status() const {
  if (status >= 400) throw HttpStatusError(status);
}

namespace {

using Completion = boost::asio::any_completion_handler<void(std::exception_ptr, HttpResponse)>;
// A blocking send's outcome: the error, or the response.
using Outcome = std::pair<std::exception_ptr, HttpResponse>;

// The one event loop that drives every session's transfers: a thread of its own running an io_context,
// started on first use and left running until the process exits (transfers may outlive static objects).
class NetLoop {
 public:
  static NetLoop& get() {
    static auto* loop = new NetLoop();
    return *loop;
  }
  boost::asio::io_context& context() noexcept { return ctx_; }
  [[nodiscard]] bool in_loop_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }

  // Runs `fn` on the loop and waits for it (directly when already there).
  template <class F>
  void run_and_wait(F&& fn) {
    if (in_loop_thread()) {
      fn();
      return;
    }
    std::promise<void> done;
    boost::asio::post(ctx_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  NetLoop() : work_(boost::asio::make_work_guard(ctx_)) {
    std::promise<std::thread::id> started;
    std::thread([this, &started] {
      started.set_value(std::this_thread::get_id());
      for (;;) {
        try {
          ctx_.run();
          return;
        } catch (...) {
          // A handler that throws must not stop every transfer of the process; the loop goes on.
        }
      }
    }).detach();
    thread_id_ = started.get_future().get();
  }

  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread::id thread_id_;
};

}  // namespace

// One transfer from its configuration to its completion. Built on the caller's thread; once handed to
// the loop, only the loop touches it.
struct HttpSession::Transfer {
  HeaderList headers;
  HeaderList connect_to;
  std::string body;  // the request body the asynchronous path hands over (curl reads it in place)
  std::shared_ptr<const std::string> shared_body;  // or a body shared with the caller
  BodyFeed feed;                                   // or the source a streamed body is read from
  std::string url;
  std::string origin;
  std::size_t max_body = 0;
  HttpResponse response;
  BodySink sink;
  // What a redirect needs to know of the request (redirects are followed here, not by libcurl).
  std::string method;
  bool follow = true;
  bool sends_body = false;
  bool sends_credentials = false;
  int redirects = 0;
  // The limits as this transfer applies them. libcurl ends it at the connect limit or at the total one
  // (`leg_limit`: what is left of it for the current request of a redirect chain); the progress watch
  // below ends it at the floor.
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds total_limit{0};
  std::chrono::milliseconds leg_limit{0};
  std::chrono::milliseconds stated_limit{0};  // what a time-out of the total limit states
  SteadyTime deadline;                        // of the whole transfer, redirects included
  std::chrono::milliseconds stall{0};         // the stall window (0: no progress floor)
  std::size_t floor = 0;                      // the progress floor, bytes a second
  std::size_t upload_bytes = 0;               // the size of the request body the current request sends (0: none)
  // The progress watch (on the loop): what moves (the request body while it goes out, then the answer once
  // begun), and what it had brought at each look back to one stall window ago.
  enum class Watched { nothing, upload, answer };
  Watched watched = Watched::nothing;
  std::optional<boost::asio::steady_timer> watch;
  std::deque<std::pair<SteadyTime, std::size_t>> seen;
  // Exactly one of the two ways back to the caller.
  std::promise<Outcome>* waiter = nullptr;
  std::optional<Completion> handler;
  boost::asio::any_io_executor handler_work;  // keeps the caller's loop running until the result arrives
  boost::asio::cancellation_slot slot;
  // Declared last, so destroyed first: nothing the handle points into (header lists, bodies, the sink, the
  // flag above) is gone while it lives.
  EasyHandle easy;

  // Hands the outcome to the caller: the waiting thread, or the awaiting coroutine on its own executor. An
  // error is moved there, never copied (as a promise's set_exception would), so the loop keeps no reference
  // to it: its last one goes on the caller's thread, which reads it.
  void complete(std::exception_ptr error) {
    if (waiter != nullptr) {
      Outcome outcome;
      if (!error) outcome.second = std::move(response);
      outcome.first = std::move(error);
      waiter->set_value(std::move(outcome));
      return;
    }
    auto work = std::move(handler_work);
    auto hand_back = [h = std::move(*handler), s = slot, e = std::move(error), r = std::move(response)]() mutable {
      if (s.is_connected()) s.clear();
      std::move(h)(std::move(e), std::move(r));
    };
    boost::asio::post(work, std::move(hand_back));
    handler.reset();
  }

  // Points the finished transfer at the redirect's target, or answers false to hand the 3xx answer back as
  // data. Within the origin everything is sent again (303, and 301/302 after a POST, continue as a GET
  // without the body, as libcurl and browsers do). To another origin, or from https to plain http, only a
  // request without a body goes on, and without its credential headers; a request that carries a body
  // (an API call) is not sent there at all: the caller sees the 3xx status instead.
  bool retarget_redirect() {
    const long status = response.status;
    if (!follow || (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)) return false;
    char* location = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      return false;
    }
    const std::string next(location);
    const auto from = origin_of(url);
    const auto to = origin_of(next);
    if (!from || !to || (to->scheme != "http" && to->scheme != "https")) {
      throw HttpTransportError(
          "The HTTP request to " + origin + " was redirected to an address that is not http or https.",
          CURLE_UNSUPPORTED_PROTOCOL, HttpTransportKind::not_reached,
          "it was redirected to an address that is not http or https");
    }
    const bool to_get = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
    const bool elsewhere = !(*from == *to);
    if (elsewhere && sends_body) return false;
    if (++redirects > kMaxRedirects) {
      throw HttpTransportError("The HTTP request to " + origin + " was redirected too many times.",
                               CURLE_TOO_MANY_REDIRECTS, HttpTransportKind::not_reached,
                               "it was redirected too many times");
    }
    CURL* h = easy.get();
    leg_limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (leg_limit.count() <= 0) std::rethrow_exception(timeout(HttpTimeoutKind::total));
    set_checked(h, CURLOPT_TIMEOUT_MS, static_cast<long>(leg_limit.count()));
    if (elsewhere && sends_credentials) {
      // The same request without its credentials; the new list is in place before the old one goes.
      HeaderList kept;
      for (curl_slist* line = headers.get(); line != nullptr; line = line->next) {
        const std::string_view text(line->data);
        if (is_credential_header(text.substr(0, text.find(':')))) continue;
        curl_slist* head = curl_slist_append(kept.get(), line->data);
        if (head == nullptr) throw std::bad_alloc{};
        (void)kept.release();
        kept.reset(head);
      }
      set_checked(h, CURLOPT_HTTPHEADER, kept.get());
      headers = std::move(kept);
      sends_credentials = false;
    }
    url = next;
    origin = url_origin_label(url);
    set_checked(h, CURLOPT_URL, url.c_str());
    if (to_get) {
      set_checked(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
      set_checked(h, CURLOPT_HTTPGET, 1L);
      method = "GET";
      sends_body = false;
      upload_bytes = 0;
    } else {
      feed.offset = 0;  // a streamed body starts again
    }
    response = HttpResponse{};
    sink = BodySink{.handle = h, .response = &response, .max_body = max_body};
    watched = Watched::nothing;
    seen.clear();
    return true;
  }

  std::exception_ptr timeout(HttpTimeoutKind kind) const {
    const bool at_floor = kind == HttpTimeoutKind::progress_floor || kind == HttpTimeoutKind::upload_floor;
    const auto limit = kind == HttpTimeoutKind::connect ? connect_limit : at_floor ? stall : stated_limit;
    const std::size_t held_to = at_floor ? floor : 0;
    return std::make_exception_ptr(HttpTimeoutError(
        "The HTTP request to " + origin + " timed out: " + describe_timeout(kind, limit, held_to) + ".", kind, limit,
        held_to));
  }

  // The progress floor's verdict at `now`, from what moved over the last stall window: a time-out once the
  // request body has begun to go out and went slower than the floor for a whole window, or once the answer
  // has begun and came in slower than that. While a connection is made and while the server is at work (the
  // body sent whole, no answer yet) only the deadline counts.
  std::exception_ptr stalled(SteadyTime now) {
    Watched phase = Watched::nothing;
    SteadyTime since{};
    std::size_t count = 0;
    curl_off_t sent = 0;
    if (const auto began = sink.answer_start()) {
      phase = Watched::answer;
      since = *began;
      count = sink.received;
    } else if (sink.request_began && upload_bytes > 0 &&
               curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent >= 0 &&
               static_cast<std::uint64_t>(sent) < upload_bytes) {
      phase = Watched::upload;
      since = *sink.request_began;
      count = static_cast<std::size_t>(sent);
    }
    if (phase != watched) {
      watched = phase;
      seen.clear();
    }
    if (phase == Watched::nothing) return nullptr;
    // A count that went back belongs to another answer (a final one after an interim) or a request sent
    // again: it is watched afresh.
    if (!seen.empty() && count < seen.back().second) seen.clear();
    if (seen.empty()) seen.emplace_back(since, 0);
    // Kept a sixteenth of the window apart at least, so a long window holds a few looks, not one a second.
    if (now - seen.back().first >= stall / 16) seen.emplace_back(now, count);
    while (seen.size() > 1 && seen[1].first <= now - stall) seen.pop_front();
    const auto [from, had] = seen.front();
    if (now - from < stall) return nullptr;
    const double seconds = std::chrono::duration<double>(now - from).count();
    if (static_cast<double>(count - had) >= static_cast<double>(floor) * seconds) return nullptr;
    return timeout(phase == Watched::answer ? HttpTimeoutKind::progress_floor : HttpTimeoutKind::upload_floor);
  }

  // A transfer that libcurl ended with `rc` before its answer was whole, said from how far it had come: no
  // answer at all (no connection, or the connection ended before the answer's first byte), or an answer cut off.
  std::exception_ptr transport_failure(CURLcode rc) {
    const bool broke = rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR;  // a reset, or TLS failing on the way
    const bool closed = rc == CURLE_PARTIAL_FILE || rc == CURLE_GOT_NOTHING;
    auto kind = HttpTransportKind::not_reached;
    std::string detail;
    if (sink.answer_start()) {
      kind = HttpTransportKind::cut_off;
      // Bytes count once libcurl hands them over, a header line once whole.
      const std::string after = sink.received > 0 ? "after " + std::to_string(sink.received) + " bytes of the answer"
                                                  : "in the answer's first line";
      detail = broke    ? "the connection broke " + after
               : closed ? "the connection was closed " + after
                        : "the answer ended " + after + " (" + curl_easy_strerror(rc) + ")";
    } else if (sink.request_began) {
      detail = broke    ? std::string("the connection broke before any answer came")
               : closed ? std::string("the connection was closed before any answer came")
                        : std::string("no answer came (") + curl_easy_strerror(rc) + ")";
    } else {
      detail = unreached_detail(rc);
    }
    return std::make_exception_ptr(
        HttpTransportError("The HTTP request to " + origin + " failed: " + detail + ".", rc, kind, detail));
  }

  // The result of a finished transfer as the caller sees it.
  std::exception_ptr outcome(CURLcode rc) {
    try {
      if (sink.failed) throw std::bad_alloc{};
      if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        throw HttpResponseTooLargeError(
            "The response from " + origin + " was larger than the limit of " + describe_bound(max_body) + ".",
            max_body);
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        // libcurl's two limits: the connect limit when no connection came and it is not the longer, else the total.
        const bool at_connect = !sink.request_began && connect_limit.count() > 0 && connect_limit <= leg_limit;
        return timeout(at_connect ? HttpTimeoutKind::connect : HttpTimeoutKind::total);
      }
      if (rc != CURLE_OK) return transport_failure(rc);
      long status = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
      response.status = status;
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  }
};

// The session's libcurl state. The share (cookies, DNS answers) and the multi handle (connections,
// running transfers) are used only on the net loop; sockets are watched by the loop's reactor, so a
// transfer holds no thread while it waits for its server.
struct HttpSession::Impl : std::enable_shared_from_this<HttpSession::Impl> {
  struct Watch {
    explicit Watch(boost::asio::io_context& ctx, curl_socket_t fd) : descriptor(ctx, fd) {}
    boost::asio::posix::stream_descriptor descriptor;  // released, never closed: libcurl owns the socket
    int wanted = 0;
    CURL* easy = nullptr;  // the transfer libcurl last named with the socket (one at a time over HTTP/1)
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  orva_core::CurlSharePtr share;
  orva_core::CurlMultiPtr multi;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  boost::asio::steady_timer timer{NetLoop::get().context()};
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;

  // Caller-side bookkeeping: close() waits until no transfer is in flight.
  std::mutex state_mutex;
  std::condition_variable idle;
  std::size_t active = 0;
  bool closed = false;

  void start(std::shared_ptr<Transfer> t) {
    CURL* easy = t->easy.get();
    try {
      running.emplace(easy, t);
    } catch (...) {
      finish(*t, std::current_exception());
      return;
    }
    const CURLMcode rc = curl_multi_add_handle(multi.get(), easy);
    if (rc != CURLM_OK) {
      running.erase(easy);
      finish(*t, std::make_exception_ptr(HttpTransportError(
                     std::string("Cannot start the HTTP transfer: ") + curl_multi_strerror(rc), CURLE_FAILED_INIT)));
      return;
    }
    watch_progress(t);
  }

  // Ends a running transfer before libcurl has (a cancelled await, the progress floor): it leaves the multi
  // handle, and whatever libcurl still had queued for it goes with it.
  void stop(const std::shared_ptr<Transfer>& t, std::exception_ptr error) {
    if (running.erase(t->easy.get()) == 0) return;
    curl_multi_remove_handle(multi.get(), t->easy.get());
    finish(*t, std::move(error));
  }

  void cancel(const std::weak_ptr<Transfer>& weak) {
    if (auto t = weak.lock()) {
      stop(t, orva_core::cancellation_error());
    }
  }

  // Looks at a transfer's answer a few times per stall window (at most a second apart) and stops the
  // transfer once the progress floor says so.
  void watch_progress(const std::shared_ptr<Transfer>& t) {
    if (t->stall.count() <= 0) return;
    using std::chrono::milliseconds;
    if (!t->watch) t->watch.emplace(NetLoop::get().context());
    t->watch->expires_after(std::clamp<milliseconds>(t->stall / 4, milliseconds(10), milliseconds(1000)));
    t->watch->async_wait([self = shared_from_this(), weak = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
      auto t = weak.lock();
      if (ec || !t) return;
      const auto it = self->running.find(t->easy.get());
      if (it == self->running.end() || it->second != t) return;
      if (auto stalled = t->stalled(std::chrono::steady_clock::now())) {
        self->stop(t, std::move(stalled));
        return;
      }
      self->watch_progress(t);
    });
  }

  void finish(Transfer& t, std::exception_ptr error) {
    if (t.watch) t.watch->cancel();
    t.complete(std::move(error));
    std::lock_guard lock(state_mutex);
    if (--active == 0) idle.notify_all();
  }

  void drain_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running.find(msg->easy_handle);
      if (it == running.end()) continue;
      auto t = std::move(it->second);
      running.erase(it);
      const CURLcode rc = msg->data.result;  // read before the handle leaves the multi
      curl_multi_remove_handle(multi.get(), t->easy.get());
      std::exception_ptr error = t->outcome(rc);
      if (!error) {
        try {
          if (t->retarget_redirect()) {
            start(std::move(t));  // the same handle, sent again to the redirect's target
            continue;
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      finish(*t, std::move(error));
    }
  }

  // Every handler that reaches libcurl comes through here. A timer expiry or a socket readiness already
  // queued when the session shut down still runs (cancelling reaches only waits not yet complete); by then
  // the multi handle is gone, and libcurl must not be handed what is left of it.
  void act(curl_socket_t fd, int events) {
    if (!multi) return;
    int still_running = 0;
    curl_multi_socket_action(multi.get(), fd, events, &still_running);
    drain_finished();
  }

  // A direction of a socket: what libcurl asks to watch, the wait for it, and what it is told when it came.
  struct Direction {
    int poll;
    bool Watch::*pending;
    boost::asio::posix::descriptor_base::wait_type wait;
    int select;
  };
  static constexpr Direction kRead{CURL_POLL_IN, &Watch::reading, boost::asio::posix::descriptor_base::wait_read,
                                   CURL_CSELECT_IN};
  static constexpr Direction kWrite{CURL_POLL_OUT, &Watch::writing, boost::asio::posix::descriptor_base::wait_write,
                                    CURL_CSELECT_OUT};

  // Waits for every direction libcurl wants on the socket that is not already awaited.
  void arm(const std::shared_ptr<Watch>& w) {
    for (const Direction& d : {kRead, kWrite}) {
      if ((w->wanted & d.poll) == 0 || (*w).*d.pending) continue;
      (*w).*d.pending = true;
      w->descriptor.async_wait(d.wait, [self = shared_from_this(), w, d](boost::system::error_code ec) {
        (*w).*d.pending = false;
        self->on_ready(w, d, ec);
      });
    }
  }

  // A socket became ready (or its wait ended). A socket libcurl has let go of, or whose session has shut
  // down, is not libcurl's concern any more.
  void on_ready(const std::shared_ptr<Watch>& w, const Direction& d, boost::system::error_code ec) {
    if (ec || w->removed) return;
    const curl_socket_t fd = w->descriptor.native_handle();
    if (d.select == CURL_CSELECT_IN) notice_answer(*w, fd);
    act(fd, d.select);
    if (!w->removed) arm(w);
  }

  // The plain connection of a request whose answer has not begun turned readable: bytes waiting there (not
  // the end of the connection), looked at before libcurl reads them, begin the answer now.
  void notice_answer(const Watch& w, curl_socket_t fd) {
    const auto it = running.find(w.easy);
    if (it == running.end()) return;
    const auto& first = it->second->sink.first_bytes;
    if (!first || !first->plain || first->at) return;
    int waiting = 0;  // asked without reading: a read would take a pending reset away from libcurl
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) first->at = std::chrono::steady_clock::now();
  }

  // libcurl's timer ran out (or its wait ended).
  void on_timer_expired(boost::system::error_code ec) {
    if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
  }

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
    auto* impl = static_cast<Impl*>(user);
    auto it = impl->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != impl->sockets.end()) {
        it->second->removed = true;
        boost::system::error_code ignored;
        it->second->descriptor.cancel(ignored);
        (void)it->second->descriptor.release();
        impl->sockets.erase(it);
      }
      return 0;
    }
    try {
      if (it == impl->sockets.end()) {
        it = impl->sockets.emplace(fd, std::make_shared<Watch>(NetLoop::get().context(), fd)).first;
      }
      it->second->wanted = what;
      it->second->easy = easy;
      impl->arm(it->second);
      return 0;
    } catch (...) {
      return -1;  // libcurl fails the transfers on this socket
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* impl = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      impl->timer.cancel();
      return 0;
    }
    // Never calls back into libcurl from here: the expiry runs as a handler of its own.
    impl->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    impl->timer.async_wait(
        [self = impl->shared_from_this()](boost::system::error_code ec) { self->on_timer_expired(ec); });
    return 0;
  }

  // Ends every transfer and frees libcurl's state (on the loop).
  void shut_down() {
    if (g_queue_at_shutdown.load() > 0) {
      // The handlers a timer expiry and a ready socket run, queued now: they run after the state is gone.
      auto& ctx = NetLoop::get().context();
      boost::asio::post(ctx, [self = shared_from_this()] { self->on_timer_expired({}); });
      for (auto& [fd, w] : sockets) {
        boost::asio::post(ctx, [self = shared_from_this(), w = w] { self->on_ready(w, kRead, {}); });
      }
    }
    for (auto& [easy, t] : running) {
      curl_multi_remove_handle(multi.get(), easy);
      finish(*t, std::make_exception_ptr(HttpTransportError("The HTTP session is closed.", CURLE_FAILED_INIT,
                                                            HttpTransportKind::not_reached,
                                                            "the HTTP session was closed")));
    }
    running.clear();
    multi.reset();
    for (auto& [fd, w] : sockets) {
      w->removed = true;
      boost::system::error_code ignored;
      w->descriptor.cancel(ignored);
      (void)w->descriptor.release();
    }
    sockets.clear();
    timer.cancel();
    share.reset();
  }
};

HttpSession::HttpSession() : impl_(std::make_shared<Impl>()) {
  global_init();
  impl_->share.reset(curl_share_init());
  impl_->multi.reset(curl_multi_init());
  if (!impl_->share || !impl_->multi) throw HttpTransportError("Cannot create an HTTP session.", CURLE_FAILED_INIT);
  curl_lock_function lock_share = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  };
  curl_unlock_function unlock_share = [](CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  };
  CURLSH* share = impl_->share.get();
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(impl_.get())) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    throw HttpTransportError("Cannot create an HTTP session.", CURLE_FAILED_INIT);
  }
  CURLM* multi = impl_->multi.get();
  if (curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(impl_.get())) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(impl_.get())) != CURLM_OK) {
    throw HttpTransportError("Cannot create an HTTP session.", CURLE_FAILED_INIT);
  }
}

HttpSession::~HttpSession() {
  close();
}

void HttpSession::close() noexcept {
  {
    std::unique_lock lock(impl_->state_mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->idle.wait(lock, [this] { return impl_->active == 0; });
  }
  auto impl = impl_;
  NetLoop::get().run_and_wait([impl] { impl->shut_down(); });
}

bool HttpSession::closed() const noexcept {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->closed;
}

std::shared_ptr<HttpSession::Transfer> HttpSession::prepare(const HttpRequest& request, std::string* owned_body) {
  // Counted from the start, so close() waits for this transfer (and keeps the share it is configured
  // with) and no transfer starts on a closed session.
  {
    std::lock_guard lock(impl_->state_mutex);
    if (impl_->closed) {
      throw HttpTransportError("The HTTP session is closed.", CURLE_FAILED_INIT, HttpTransportKind::not_reached,
                               "the HTTP session was closed");
    }
    ++impl_->active;
  }
  struct Uncount {
    Impl* impl;
    bool armed = true;
    ~Uncount() {
      if (!armed) return;
      std::lock_guard lock(impl->state_mutex);
      if (--impl->active == 0) impl->idle.notify_all();
    }
  } uncount{impl_.get()};

  auto transfer = std::make_shared<Transfer>();
  Transfer& t = *transfer;
  t.easy.reset(curl_easy_init());
  if (!t.easy) throw HttpTransportError("Cannot create an HTTP transfer handle.", CURLE_FAILED_INIT);
  CURL* h = t.easy.get();

  t.url = request.url;
  if (!request.query.empty()) {
    t.url += (t.url.find('?') == std::string::npos) ? '?' : '&';
    bool first = true;
    for (const auto& [k, v] : request.query) {
      if (!first) t.url += '&';
      first = false;
      t.url += percent_encode(k);
      t.url += '=';
      t.url += percent_encode(v);
    }
  }
  t.origin = url_origin_label(t.url);
  // libcurl guesses "http://" for text without a scheme; a request must name http or https itself.
  if (t.origin.rfind("http://", 0) != 0 && t.origin.rfind("https://", 0) != 0) {
    throw HttpTransportError("The HTTP request failed: the URL does not start with http:// or https://.",
                             CURLE_UNSUPPORTED_PROTOCOL, HttpTransportKind::not_reached,
                             "its URL does not start with http:// or https://");
  }
  t.max_body = request.max_body_bytes;
  t.sink = BodySink{.handle = h, .response = &t.response, .max_body = request.max_body_bytes};

  auto append = [](HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) throw std::bad_alloc{};
    (void)list.release();
    list.reset(head);
  };
  for (const auto& [k, v] : request.headers) append(t.headers, std::string(k).append(": ").append(v));
  append(t.headers, "Expect:");

  set_checked(h, CURLOPT_URL, t.url.c_str());
  set_checked(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set_checked(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set_checked(h, CURLOPT_NOSIGNAL, 1L);
  set_checked(h, CURLOPT_PREREQFUNCTION, &on_connected);
  set_checked(h, CURLOPT_PREREQDATA, static_cast<void*>(&t.sink));
  // A proxy's answer to CONNECT (its "200 Connection established") is no part of the origin's answer.
  set_checked(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set_checked(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by retarget_redirect, under our rules
  t.follow = request.follow_redirects;
  t.method = request.method;
  t.sends_body = request.method != "GET" && request.method != "HEAD";
  t.sends_credentials = std::any_of(request.headers.begin(), request.headers.end(),
                                    [](const auto& header) { return is_credential_header(header.first); });
  if (request.path_as_is) set_checked(h, CURLOPT_PATH_AS_IS, 1L);
  set_checked(h, CURLOPT_SHARE, impl_->share.get());
  set_checked(h, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on; the store lives in the share
  set_checked(h, CURLOPT_USERAGENT, "orva-multimodal");
  if (!request.proxy.empty()) set_checked(h, CURLOPT_PROXY, request.proxy.c_str());  // libcurl copies it
  {
    std::lock_guard trusted_lock(g_trusted_mutex);
    if (!g_trusted_pem.empty()) {
      curl_blob blob{g_trusted_pem.data(), g_trusted_pem.size(), CURL_BLOB_COPY};
      set_checked(h, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  // Limits beyond the longest one mean "a very long time" (a figure that would wrap the clock never does).
  const auto bounded = [&t](std::chrono::milliseconds limit) {
    return capped(std::min(limit, orva_core::LONGEST_TIME_LIMIT), t.url);
  };
  t.connect_limit = bounded(request.connect_timeout);
  if (t.connect_limit.count() > 0)
    set_checked(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect_limit.count()));
  t.total_limit = bounded(request.timeout.count() > 0 ? request.timeout : DEFAULT_TRANSFER_LIMIT);  // never unbounded
  t.leg_limit = t.total_limit;
  t.stated_limit = request.stated_timeout.count() > 0 ? bounded(request.stated_timeout) : t.total_limit;
  set_checked(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total_limit.count()));
  t.deadline = std::chrono::steady_clock::now() + t.total_limit;
  // The progress floor is the layer's own watch (Impl::watch_progress), not libcurl's speed check, which
  // would also count the time before the answer begins.
  if (request.read_timeout.count() > 0) {
    const std::int64_t window = test_limit(g_stall_window, t.url);
    t.stall = window > 0 ? std::chrono::milliseconds(window) : bounded(request.read_timeout);
    t.floor = std::max<std::size_t>(request.min_bytes_per_second, 1);
  }
  if (request.max_body_bytes <= static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
    set_checked(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  if (request.method == "GET") {
    set_checked(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set_checked(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") set_checked(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    set_checked(h, CURLOPT_POST, 1L);
    if (request.shared_body != nullptr) {
      t.shared_body = request.shared_body;
      t.upload_bytes = t.shared_body->size();
      set_checked(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.shared_body->size()));
      set_checked(h, CURLOPT_POSTFIELDS, t.shared_body->data());
    } else if (request.body_source) {
      // Read while sending: the body is never held whole.
      t.feed.source = request.body_source;
      t.upload_bytes = t.feed.source->size();
      set_checked(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.feed.source->size()));
      set_checked(h, CURLOPT_READFUNCTION, &on_read);
      set_checked(h, CURLOPT_READDATA, static_cast<void*>(&t.feed));
      set_checked(h, CURLOPT_SEEKFUNCTION, &on_seek);
      set_checked(h, CURLOPT_SEEKDATA, static_cast<void*>(&t.feed));
    } else if (owned_body != nullptr) {
      // The asynchronous path hands its body over: the transfer owns it and curl reads it in place, so
      // a large body (base64 media) is never copied.
      t.body = std::move(*owned_body);
      t.upload_bytes = t.body.size();
      set_checked(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      set_checked(h, CURLOPT_POSTFIELDS, t.body.data());
    } else {
      // COPYPOSTFIELDS: the transfer may outlive the caller's request.
      t.upload_bytes = request.body.size();
      set_checked(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set_checked(h, CURLOPT_COPYPOSTFIELDS, request.body.data());
    }
  }
  set_checked(h, CURLOPT_HTTPHEADER, t.headers.get());
  {
    std::lock_guard connect_to_lock(g_connect_to_mutex);
    for (const auto& entry : g_connect_to_entries) append(t.connect_to, entry);
  }
  if (t.connect_to) set_checked(h, CURLOPT_CONNECT_TO, t.connect_to.get());
  set_checked(h, CURLOPT_WRITEFUNCTION, &on_body);
  set_checked(h, CURLOPT_WRITEDATA, static_cast<void*>(&t.sink));
  set_checked(h, CURLOPT_HEADERFUNCTION, &on_header);
  set_checked(h, CURLOPT_HEADERDATA, static_cast<void*>(&t.sink));

  uncount.armed = false;  // from here the loop ends the count when the transfer finishes
  return transfer;
}

void HttpSession::launch(std::shared_ptr<Transfer> transfer) {
  auto impl = impl_;
  boost::asio::post(NetLoop::get().context(), [impl, t = std::move(transfer)]() mutable { impl->start(std::move(t)); });
}

HttpResponse HttpSession::send(const HttpRequest& request) {
  if (NetLoop::get().in_loop_thread()) {
    throw HttpTransportError("A blocking HTTP transfer cannot run on the transfer loop itself.", CURLE_FAILED_INIT);
  }
  orva_core::throw_if_stop_requested();
  auto transfer = prepare(request);
  std::promise<Outcome> result;
  auto fut = result.get_future();
  transfer->waiter = &result;
  const std::weak_ptr<Transfer> weak = transfer;
  launch(std::move(transfer));
  // A stop request of the job this thread runs (its caller was cancelled) ends the transfer as a cancelled
  // await does: it leaves libcurl, and the wait below ends with the cancellation.
  const std::stop_callback on_stop(orva_core::current_stop_token(), [impl = impl_, weak] {
    boost::asio::post(NetLoop::get().context(), [impl, weak] { impl->cancel(weak); });
  });
  auto [error, response] = fut.get();
  if (error) std::rethrow_exception(std::move(error));
  return std::move(response);
}

orva_core::Task<HttpResponse> HttpSession::send_async(HttpRequest request) {
  auto transfer = prepare(request, &request.body);
  auto initiate = [this, &transfer](auto handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    transfer->handler_work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    transfer->slot = boost::asio::get_associated_cancellation_slot(handler);
    transfer->handler.emplace(std::move(handler));
    if (transfer->slot.is_connected()) {
      transfer->slot.assign([impl = impl_, weak = std::weak_ptr<Transfer>(transfer)](boost::asio::cancellation_type) {
        boost::asio::post(NetLoop::get().context(), [impl, weak] { impl->cancel(weak); });
      });
    }
    launch(std::move(transfer));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, HttpResponse)>(initiate,
                                                                                         boost::asio::use_awaitable);
}

std::string url_origin_label(std::string_view url) {
  const auto origin = orva_core::url_origin(url);
  if (!origin) return {};
  std::string scheme = ascii_lower(origin->scheme);
  std::string_view rest = origin->authority;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    rest = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return scheme + "://" + ascii_lower(rest);
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace testing {

namespace {

// Puts `next` in place of a test limit and returns the one it replaces.
TestLimit exchange_test_limit(ScopedTestLimit::Limit limit, TestLimit next) {
  std::lock_guard lock(g_test_limit_mutex);
  return std::exchange(limit == ScopedTestLimit::Limit::timeout_cap ? g_timeout_cap : g_stall_window, std::move(next));
}

}  // namespace

ScopedTestLimit::ScopedTestLimit(Limit limit, std::chrono::milliseconds value, std::string url_prefix) : limit_(limit) {
  auto previous = exchange_test_limit(limit_, {value.count(), std::move(url_prefix)});
  previous_ = std::chrono::milliseconds(previous.ms);
  previous_prefix_ = std::move(previous.url_prefix);
}

ScopedTestLimit::~ScopedTestLimit() {
  (void)exchange_test_limit(limit_, {previous_.count(), std::move(previous_prefix_)});
}

ScopedConnectTo::ScopedConnectTo(std::vector<std::string> entries) {
  std::lock_guard lock(g_connect_to_mutex);
  previous_ = std::exchange(g_connect_to_entries, std::move(entries));
}

ScopedConnectTo::~ScopedConnectTo() {
  std::lock_guard lock(g_connect_to_mutex);
  g_connect_to_entries = std::move(previous_);
}

ScopedTrustedCertificates::ScopedTrustedCertificates(std::string pem) {
  std::lock_guard lock(g_trusted_mutex);
  previous_ = std::exchange(g_trusted_pem, std::move(pem));
}

ScopedTrustedCertificates::~ScopedTrustedCertificates() {
  std::lock_guard lock(g_trusted_mutex);
  g_trusted_pem = std::move(previous_);
}

ScopedHandlersQueuedAtShutdown::ScopedHandlersQueuedAtShutdown() {
  ++g_queue_at_shutdown;
}

ScopedHandlersQueuedAtShutdown::~ScopedHandlersQueuedAtShutdown() {
  --g_queue_at_shutdown;
}

}  // namespace testing

}  // namespace orva_clients
