#include "orva_clients/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>

#include "strings.hpp"

namespace orva_clients {

namespace {

using detail::ascii_lower;
using detail::trim;

std::atomic<std::int64_t> g_timeout_cap_ms{0};
std::mutex g_connect_to_mutex;
std::vector<std::string> g_connect_to_entries;

struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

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

struct Transfer {
  CURL* handle = nullptr;
  HttpResponse* response = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  bool reserved = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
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
  body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts the headers of the next response of a redirect or 100-continue chain.
    t->response->headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

long whole_seconds_up(std::chrono::milliseconds ms) {
  return static_cast<long>((ms.count() + 999) / 1000);
}

std::chrono::milliseconds capped(std::chrono::milliseconds value) {
  const auto cap = g_timeout_cap_ms.load();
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

struct ShareCleanup {
  void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};

// Each transfer gets a fresh easy handle; the share keeps the session's cookies, connections and DNS
// answers between them (reusing one easy handle through curl_easy_reset leaks its cookie-file list).
struct HttpSession::Impl {
  std::unique_ptr<CURLSH, ShareCleanup> share;
  std::mutex locks[CURL_LOCK_DATA_LAST];  // one per kind of shared data, for concurrent transfers
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share.reset(curl_share_init());
  if (!impl_->share) throw HttpTransportError("Cannot create an HTTP session.", CURLE_FAILED_INIT);
  curl_lock_function lock_share = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  };
  curl_unlock_function unlock_share = [](CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  };
  if (curl_share_setopt(impl_->share.get(), CURLSHOPT_LOCKFUNC, lock_share) != CURLSHE_OK ||
      curl_share_setopt(impl_->share.get(), CURLSHOPT_UNLOCKFUNC, unlock_share) != CURLSHE_OK ||
      curl_share_setopt(impl_->share.get(), CURLSHOPT_USERDATA, static_cast<void*>(impl_.get())) != CURLSHE_OK) {
    throw HttpTransportError("Cannot create an HTTP session.", CURLE_FAILED_INIT);
  }
  for (curl_lock_data what : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_CONNECT}) {
    if (curl_share_setopt(impl_->share.get(), CURLSHOPT_SHARE, what) != CURLSHE_OK) {
      throw HttpTransportError("Cannot create an HTTP session.", CURLE_FAILED_INIT);
    }
  }
}

HttpSession::~HttpSession() = default;

void HttpSession::close() noexcept {
  std::unique_lock lock(mutex_);
  impl_->share.reset();
}

bool HttpSession::closed() const noexcept {
  std::shared_lock lock(mutex_);
  return !impl_->share;
}

HttpResponse HttpSession::send(const HttpRequest& request) {
  std::shared_lock lock(mutex_);
  if (!impl_->share) throw HttpTransportError("The HTTP session is closed.", CURLE_FAILED_INIT);
  HeaderList headers;  // declared first: it must outlive the handle that points to it
  HeaderList connect_to;
  EasyHandle easy(curl_easy_init());
  if (!easy) throw HttpTransportError("Cannot create an HTTP transfer handle.", CURLE_FAILED_INIT);
  CURL* h = easy.get();

  std::string url = request.url;
  if (!request.query.empty()) {
    url += (url.find('?') == std::string::npos) ? '?' : '&';
    bool first = true;
    for (const auto& [k, v] : request.query) {
      if (!first) url += '&';
      first = false;
      url += percent_encode(k);
      url += '=';
      url += percent_encode(v);
    }
  }
  const std::string origin = url_origin_label(url);
  // libcurl guesses "http://" for text without a scheme; a request must name http or https itself.
  if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) {
    throw HttpTransportError("The HTTP request failed: the URL does not start with http:// or https://.",
                             CURLE_UNSUPPORTED_PROTOCOL);
  }

  HttpResponse response;
  Transfer transfer{h, &response, request.max_body_bytes, false, false};
  auto append_header = [&headers](const std::string& line) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) throw std::bad_alloc{};
    (void)headers.release();
    headers.reset(head);
  };
  for (const auto& [k, v] : request.headers) append_header(std::string(k).append(": ").append(v));
  append_header("Expect:");

  set_checked(h, CURLOPT_URL, url.c_str());
  set_checked(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set_checked(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set_checked(h, CURLOPT_NOSIGNAL, 1L);
  set_checked(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.path_as_is) set_checked(h, CURLOPT_PATH_AS_IS, 1L);
  set_checked(h, CURLOPT_MAXREDIRS, 10L);
  set_checked(h, CURLOPT_SHARE, impl_->share.get());
  set_checked(h, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on; the store lives in the share
  set_checked(h, CURLOPT_USERAGENT, "orva-multimodal");
  const auto connect = capped(request.connect_timeout);
  if (connect.count() > 0) set_checked(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  auto total = request.timeout;
  auto stall = request.read_timeout;
  if (total.count() <= 0 && stall.count() <= 0) stall = std::chrono::seconds(60);  // never unbounded
  if (total.count() > 0 || g_timeout_cap_ms.load() > 0) {
    total = capped(total);
    set_checked(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  }
  if (stall.count() > 0) {
    stall = capped(stall);
    set_checked(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set_checked(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, whole_seconds_up(stall)));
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
    set_checked(h, CURLOPT_POSTFIELDS, request.body.data());
    set_checked(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  set_checked(h, CURLOPT_HTTPHEADER, headers.get());
  {
    std::lock_guard connect_to_lock(g_connect_to_mutex);
    for (const auto& entry : g_connect_to_entries) {
      curl_slist* head = curl_slist_append(connect_to.get(), entry.c_str());
      if (head == nullptr) throw std::bad_alloc{};
      (void)connect_to.release();
      connect_to.reset(head);
    }
  }
  if (connect_to) set_checked(h, CURLOPT_CONNECT_TO, connect_to.get());
  set_checked(h, CURLOPT_WRITEFUNCTION, &on_body);
  set_checked(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set_checked(h, CURLOPT_HEADERFUNCTION, &on_header);
  set_checked(h, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));

  const CURLcode rc = curl_easy_perform(h);
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    throw HttpResponseTooLargeError(
        "The response from " + origin + " exceeded the limit of " + std::to_string(request.max_body_bytes) + " bytes.",
        request.max_body_bytes);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpTimeoutError("The HTTP request to " + origin + " timed out.");
  if (rc != CURLE_OK) {
    throw HttpTransportError("The HTTP request to " + origin + " failed: " + curl_easy_strerror(rc) + ".", rc);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  return response;
}

orva_core::Task<HttpResponse> HttpSession::send_async(HttpRequest request) {
  auto work = [this, req = std::move(request)] { return send(req); };
  co_return co_await orva_core::asyncify(std::move(work));
}

std::string url_origin_label(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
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

ScopedTimeoutCap::ScopedTimeoutCap(std::chrono::milliseconds cap)
    : previous_(std::chrono::milliseconds(g_timeout_cap_ms.exchange(cap.count()))) {}

ScopedTimeoutCap::~ScopedTimeoutCap() {
  g_timeout_cap_ms.store(previous_.count());
}

ScopedConnectTo::ScopedConnectTo(std::vector<std::string> entries) {
  std::lock_guard lock(g_connect_to_mutex);
  previous_ = std::exchange(g_connect_to_entries, std::move(entries));
}

ScopedConnectTo::~ScopedConnectTo() {
  std::lock_guard lock(g_connect_to_mutex);
  g_connect_to_entries = std::move(previous_);
}

}  // namespace testing

}  // namespace orva_clients
