#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "orva_clients/http.hpp"
#include "orva_core/exceptions.hpp"
#include "support/async_test.hpp"
#include "support/delayed_http_server.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/socket_servers.hpp"

namespace {

using orva_clients::HttpRequest;
using orva_clients::HttpSession;

class HttpClientTest : public orva_test::AsyncTest {
 protected:
  orva_test::MediaHttpServer server_;
  HttpSession session_;

  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server_.url(path);
    r.timeout = std::chrono::seconds(10);
    return r;
  }
};

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
  server_.add_file("a.bin", std::string("\x00\x01\x02", 3), "Image/PNG; charset=binary");
  const auto resp = session_.send(get("/files/a.bin"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, (orva_clients::Bytes{0, 1, 2}));
  EXPECT_EQ(resp.headers.get("content-type"), "Image/PNG; charset=binary");
  EXPECT_EQ(resp.headers.get("CONTENT-LENGTH"), "3");
  EXPECT_EQ(resp.media_type(), "image/png");
}

TEST_F(HttpClientTest, ErrorStatusesAreDataUntilAskedFor) {
  for (int status : {204, 404, 500}) {
    SCOPED_TRACE(status);
    const auto resp = session_.send(get("/status/" + std::to_string(status)));
    EXPECT_EQ(resp.status, status);
    if (status >= 400) {
      EXPECT_THROW(resp.raise_for_status(), orva_clients::HttpStatusError);
    } else {
      EXPECT_NO_THROW(resp.raise_for_status());
    }
  }
}

TEST_F(HttpClientTest, SlowServerTimesOutWithinTheLimit) {
  server_.add_file("a.bin", "data");
  auto req = get("/slow/5000/files/a.bin");
  req.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)session_.send(req);
    FAIL() << "no time-out";
  } catch (const orva_clients::HttpTimeoutError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find("/slow"), std::string::npos) << what;  // no URL path in messages
    EXPECT_NE(what.find("http://127.0.0.1"), std::string::npos) << what;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(HttpClientTest, StalledBodyTimesOutThroughTheReadLimit) {
  server_.add_file("big.bin", std::string(1 << 20, 'x'));
  auto req = get("/stall/big.bin");
  req.timeout = std::chrono::milliseconds(0);
  req.read_timeout = std::chrono::seconds(1);
  const auto e = orva_test::expect_throw<orva_clients::HttpTimeoutError>([&] { (void)session_.send(req); });
  EXPECT_EQ(e.kind(), orva_clients::HttpTimeoutKind::progress_floor);
}

// A time-out says which limit ran out, from what the transfer saw itself (whether a connection came, when
// the answer began and what it brought), with that limit's figure: no connection in time, no complete answer
// within the total limit, or an answer that, once begun, stayed below the floor for a whole window.
TEST_F(HttpClientTest, ATimeOutSaysWhichLimitRanOut) {
  using orva_clients::HttpTimeoutKind;
  server_.add_file("a.bin", std::string(4096, 'x'));
  orva_test::UnansweredPort unanswered;
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;
    HttpTimeoutKind kind;
    std::chrono::milliseconds limit;
    std::size_t floor;
    std::string message;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"no connection", unanswered.url("/x"), milliseconds(300), milliseconds(20000), HttpTimeoutKind::connect,
       milliseconds(300), 0, "The HTTP request to http://127.0.0.1 timed out: no connection within 0.3 s."},
      {"no answer in time", server_.url("/slow/5000/files/a.bin"), milliseconds(10000), milliseconds(300),
       HttpTimeoutKind::total, milliseconds(300), 0,
       "The HTTP request to http://127.0.0.1 timed out: no complete answer within 0.3 s."},
      {"an answer fallen silent", server_.url("/stall/a.bin"), milliseconds(10000), milliseconds(20000),
       HttpTimeoutKind::progress_floor, milliseconds(400), orva_clients::DEFAULT_MIN_BYTES_PER_SECOND,
       "The HTTP request to http://127.0.0.1 timed out: its answer stayed below 1024 bytes a second for 0.4 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = c.url;
    req.connect_timeout = c.connect;
    req.timeout = c.total;
    req.read_timeout = milliseconds(400);
    const auto e = orva_test::expect_throw<orva_clients::HttpTimeoutError>([&] { (void)session_.send(req); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.limit(), c.limit);
    EXPECT_EQ(e.min_bytes_per_second(), c.floor);
    EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0U) << e.what();  // the time-out kind adds its own words
  }
}

// Before the answer's first byte only the total limit counts: a server at work for longer than the floor's
// window is waited for, after an interim answer, after it took the request's body whole, after a redirect, and
// through an https proxy, whose own answer to CONNECT is no part of the origin's. Each answer comes in one
// write, so once it has begun it is whole at once and the floor has nothing to judge.
TEST_F(HttpClientTest, TheProgressFloorWaitsForTheAnswerToBegin) {
  using std::chrono::milliseconds;
  static constexpr milliseconds kWindow(200);
  static constexpr milliseconds kAtWork(4 * kWindow);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ndone";
  const auto at_work = [&](std::string first) {
    return [&answer, first](orva_test::ScriptServer::Connection& c) {
      while (c.read_request()) {
        if (c.head().rfind("GET /moved ", 0) == 0) {
          if (!c.send("HTTP/1.1 302 Found\r\nLocation: /here\r\nContent-Length: 0\r\n\r\n")) return;
          continue;
        }
        if (!c.send(first) || !c.pause(kAtWork) || !c.send(answer)) return;
      }
    };
  };
  orva_test::ScriptServer plain(at_work(""));
  orva_test::ScriptServer interim(at_work("HTTP/1.1 100 Continue\r\n\r\n"));
  orva_test::ScriptServer tls(at_work(""), orva_test::ScriptServer::Tls::on);
  orva_test::ConnectProxy proxy;
  const orva_clients::testing::ScopedTrustedCertificates trust(tls.certificate_pem());
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::string proxy;
  };
  for (const auto& c : {Case{"a server at work", "GET", plain.url("/here"), ""},
                        Case{"an interim answer, then a server at work", "GET", interim.url("/here"), ""},
                        Case{"a body taken whole, then a server at work", "POST", plain.url("/here"), ""},
                        Case{"a redirect, then a server at work", "GET", plain.url("/moved"), ""},
                        Case{"an https proxy, then a server at work", "GET", tls.url("/here"), proxy.url()}}) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    req.proxy = c.proxy;
    if (c.method == "POST") req.body = std::string(std::size_t{1} << 20, 'u');
    req.timeout = std::chrono::seconds(30);
    req.read_timeout = kWindow;
    const auto resp = session_.send(req);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.text(), "done");
  }
  EXPECT_EQ(proxy.tunnels(), 1);
}

// The answer begins with its first byte, not its first whole line: a status line trickled a byte at a time
// (and never finished) is ended by the floor a window after its first byte, long before it is whole, and
// never runs on to the deadline; after a request body that took a while to send, over TLS, and after an
// interim answer alike. An interim answer's own lines are held to the floor too.
TEST_F(HttpClientTest, TheAnswerBeginsWithItsFirstByte) {
  // Too long to come whole within the request's 30 s at a byte every 200 ms: only the floor ends it sooner.
  const std::string status_line = "HTTP/1.1 200 " + std::string(200, 'O') + "\r\n";
  const auto trickle_after = [](std::string whole, std::string trickled) {
    return [whole, trickled](orva_test::ScriptServer::Connection& c) {
      if (c.read_request() && c.send(whole)) {
        (void)c.trickle(trickled + std::string(1000, 'x'), std::chrono::milliseconds(200));
      }
    };
  };
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string processing = "HTTP/1.1 102 Processing\r\n";
  orva_test::ScriptServer plain(trickle_after("", status_line));
  orva_test::ScriptServer tls(trickle_after("", status_line), orva_test::ScriptServer::Tls::on);
  orva_test::ScriptServer after_interim(trickle_after(interim, status_line));
  orva_test::ScriptServer interim_trickled(trickle_after(processing, "X-Progress: "));
  const orva_clients::testing::ScopedTrustedCertificates trust(tls.certificate_pem());
  struct Case {
    const char* name;
    orva_test::ScriptServer& server;
    std::string method;
    std::size_t whole_before;  // what the server sent whole before it trickled
  };
  for (const auto& c :
       {Case{"a GET", plain, "GET", 0}, Case{"after an upload", plain, "POST", 0}, Case{"over TLS", tls, "GET", 0},
        Case{"after an interim answer", after_interim, "GET", interim.size()},
        Case{"an interim answer's own lines", interim_trickled, "GET", processing.size()}}) {
    SCOPED_TRACE(c.name);
    const std::size_t sent_before = c.server.bytes_sent();
    HttpRequest req;
    req.method = c.method;
    req.url = c.server.url("/answer");
    if (c.method == "POST") req.body = std::string(std::size_t{4} << 20, 'u');
    req.timeout = std::chrono::seconds(30);
    req.read_timeout = std::chrono::milliseconds(400);
    const auto e = orva_test::expect_throw<orva_clients::HttpTimeoutError>([&] { (void)session_.send(req); });
    EXPECT_EQ(e.kind(), orva_clients::HttpTimeoutKind::progress_floor);
    // The trickled line was never whole.
    EXPECT_LT(c.server.bytes_sent() - sent_before, c.whole_before + status_line.size());
  }
}

// A request body that stops going out (a server that takes none of it) is held to the same floor once it
// has begun to be sent, and says so; the deadline is not waited for.
TEST_F(HttpClientTest, AStalledUploadEndsAtTheProgressFloor) {
  orva_test::ScriptServer unread([](orva_test::ScriptServer::Connection& c) {
    if (c.read_request(false)) (void)c.pause(std::chrono::seconds(60));
  });
  HttpRequest req;
  req.method = "POST";
  req.url = unread.url("/upload");
  req.body = std::string(std::size_t{64} << 20, 'u');  // far more than the connection's buffers hold
  req.timeout = std::chrono::seconds(30);
  req.read_timeout = std::chrono::milliseconds(300);
  const auto e = orva_test::expect_throw<orva_clients::HttpTimeoutError>([&] { (void)session_.send(req); });
  EXPECT_EQ(e.kind(), orva_clients::HttpTimeoutKind::upload_floor);
  const std::string said = e.what();
  EXPECT_EQ(said.rfind("The HTTP request to http://127.0.0.1 timed out: its upload stayed below 1024 bytes a second "
                       "for 0.3 s.",
                       0),
            0U)
      << said;  // the time-out kind adds its own words
}

// A scripted failure answers a POST before its body is read; the next request the session sends (on its
// kept connection) still reaches its route whole.
TEST_F(HttpClientTest, ScriptedFailureOfAPostLeavesTheNextRequestWhole) {
  orva_test::LoopbackServer api;
  api.server().Post(
      "/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  api.start();
  api.fail_next("/echo", {.status = 503, .body = R"({"error":"busy"})"});
  const auto post = [&](std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.url = api.url("/echo");
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(10);
    return session_.send(r);
  };
  EXPECT_EQ(post(std::string(4096, 'x')).status, 503);
  const auto second = post("second");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.text(), "second");
  session_.close();  // and its kept connection, which the server would wait out when it stops
}

// A transport failure says how far the transfer had come, from what it saw itself: no answer at all (no
// connection, or the connection ended before the answer's first byte), or an answer cut off, with what
// happened in words.
TEST_F(HttpClientTest, ATransportFailureSaysHowFarTheTransferCame) {
  using orva_clients::HttpTransportKind;
  using Connection = orva_test::ScriptServer::Connection;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";  // 40 bytes
  orva_test::ScriptServer closes([](Connection& c) { (void)c.read_request(); });
  orva_test::ScriptServer resets([](Connection& c) {
    if (c.read_request()) c.reset();
  });
  orva_test::ScriptServer cut_closed([&](Connection& c) {
    if (c.read_request()) (void)c.send(head + std::string(400, 'x'));
  });
  orva_test::CutOffServer cut_reset(400, 1000);
  std::string refused;
  {
    orva_test::ScriptServer gone([](Connection&) {});
    refused = gone.url("/x");
  }
  struct Case {
    const char* name;
    std::string url;
    HttpTransportKind kind;
    std::string detail;
  };
  const Case cases[] = {
      {"connection refused", refused, HttpTransportKind::not_reached, "no connection could be made"},
      {"closed before an answer", closes.url("/x"), HttpTransportKind::not_reached,
       "the connection was closed before any answer came"},
      {"reset before an answer", resets.url("/x"), HttpTransportKind::not_reached,
       "the connection broke before any answer came"},
      {"closed in the middle of the answer", cut_closed.url("/x"), HttpTransportKind::cut_off,
       "the connection was closed after " + std::to_string(head.size() + 400) + " bytes of the answer"},
      {"reset in the middle of the answer", cut_reset.url("/x"), HttpTransportKind::cut_off,
       "the connection broke after 473 bytes of the answer"},  // its head is 73 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = c.url;
    req.timeout = std::chrono::seconds(10);
    const auto e = orva_test::expect_throw<orva_clients::HttpTransportError>([&] { (void)session_.send(req); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.detail(), c.detail);
    EXPECT_EQ(std::string(e.what()), "The HTTP request to http://127.0.0.1 failed: " + c.detail + ".");
  }
}

// A request that names no proxy of its own goes where libcurl's variables say: through http_proxy (which
// is sent the whole address), directly to the hosts no_proxy names, and directly when the variable is set
// but empty.
TEST_F(HttpClientTest, RequestsGoThroughTheProxyTheEnvironmentNames) {
  orva_test::LoopbackServer proxy;
  proxy.server().Get(
      ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
  proxy.start();
  server_.add_file("a.txt", "direct", "text/plain");
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string body;
  };
  const std::vector<Case> cases{
      {"http_proxy", {{"http_proxy", proxy.base_url()}}, "via proxy"},
      {"no_proxy naming the host", {{"http_proxy", proxy.base_url()}, {"no_proxy", "127.0.0.1"}}, "direct"},
      {"http_proxy set but empty", {{"http_proxy", ""}}, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    orva_test::ScopedEnvVars env;
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);
    for (const auto& [name, value] : c.env) env.set(name, value);
    const int before = proxy.requests();
    EXPECT_EQ(session_.send(get("/files/a.txt")).text(), c.body);
    EXPECT_EQ(proxy.requests() - before, c.body == "via proxy" ? 1 : 0);
  }
  ASSERT_EQ(proxy.requests(), 1);
  EXPECT_EQ(proxy.request_log().front().path, server_.url("/files/a.txt"));
}

TEST_F(HttpClientTest, BodyBeyondTheBoundStopsTheTransfer) {
  server_.add_file("big.bin", std::string(100000, 'x'));
  auto req = get("/files/big.bin");
  req.max_body_bytes = 1000;
  EXPECT_THROW((void)session_.send(req), orva_clients::HttpResponseTooLargeError);
}

// A 200 MB answer against a 1 MiB bound: refused naming the bound, whether its length is announced (refused
// before its body is read) or not (refused as the bound is crossed), and read no further.
TEST_F(HttpClientTest, AnAnswerBeyondTheBoundIsRefusedNamingTheBound) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "Content-Length" : "chunked");
    orva_test::FloodServer flood(200'000'000, announced);
    HttpRequest req;
    req.url = flood.url("/answer");
    req.timeout = std::chrono::seconds(60);
    req.max_body_bytes = std::size_t{1} << 20;
    try {
      (void)session_.send(req);
      ADD_FAILURE() << "the answer was taken";
    } catch (const orva_clients::HttpResponseTooLargeError& e) {
      EXPECT_EQ(e.limit(), std::size_t{1} << 20);
      EXPECT_EQ(std::string(e.what()), "The response from http://127.0.0.1 was larger than the limit of 1 MiB.");
    }
    // What the server got out is what the connection buffers held, far from the whole answer.
    EXPECT_LT(flood.bytes_sent(), std::size_t{64} << 20);
  }
}

// A server that sends a byte every 100 ms never stalls outright: the progress floor ends it within the read
// limit, and says so. A floor set below the trickle lets it run into the total limit instead.
TEST_F(HttpClientTest, ATricklingAnswerEndsAtTheProgressFloor) {
  struct Case {
    std::size_t floor;
    std::chrono::seconds total;
    std::string message;
  };
  for (const auto& c :
       {Case{orva_clients::DEFAULT_MIN_BYTES_PER_SECOND, std::chrono::seconds(60),
             "The HTTP request to http://127.0.0.1 timed out: its answer stayed below 1024 bytes a second for 1 s."},
        Case{1, std::chrono::seconds(2),
             "The HTTP request to http://127.0.0.1 timed out: no complete answer within 2 s."}}) {
    SCOPED_TRACE(c.floor);
    orva_test::TrickleServer trickle;
    HttpRequest req;
    req.url = trickle.url("/answer");
    req.timeout = c.total;
    req.read_timeout = std::chrono::seconds(1);
    req.min_bytes_per_second = c.floor;
    try {
      (void)session_.send(req);
      ADD_FAILURE() << "the trickle was taken";
    } catch (const orva_clients::HttpTimeoutError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0U) << e.what();  // the time-out kind adds its own words
    }
  }
}

TEST_F(HttpClientTest, FollowsRedirectsOverHttpOnly) {
  server_.add_file("a.bin", "moved");
  EXPECT_EQ(session_.send(get("/redirect/files/a.bin")).text(), "moved");
  auto no_follow = get("/redirect/files/a.bin");
  no_follow.follow_redirects = false;
  EXPECT_EQ(session_.send(no_follow).status, 302);
  EXPECT_THROW((void)session_.send(get("/redirect-ftp")), orva_clients::HttpTransportError);
}

TEST_F(HttpClientTest, OtherSchemesAreRefused) {
  // Without a scheme libcurl would guess http and reach the server.
  const std::string schemeless = server_.url("/files/a.bin").substr(std::string("http://").size());
  for (const std::string& url : {std::string("file:///etc/hostname"), schemeless, std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.url = url;
    EXPECT_THROW((void)session_.send(req), orva_clients::HttpTransportError);
  }
}

TEST_F(HttpClientTest, CookiesStayWithinTheirSession) {
  const auto first = session_.send(get("/cookie"));
  ASSERT_EQ(first.cookies().size(), 1U);
  EXPECT_EQ(first.cookies()[0], (std::pair<std::string, std::string>{"session", "abc"}));
  EXPECT_EQ(session_.send(get("/echo-cookie")).text(), "session=abc");
  HttpSession other;
  EXPECT_EQ(other.send(get("/echo-cookie")).text(), "");
}

TEST_F(HttpClientTest, QueryPairsAreEncoded) {
  server_.server().Get("/q", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("a") + "|" + req.get_param_value("b"), "text/plain");
  });
  auto req = get("/q");
  req.query = {{"a", "x y&z"}, {"b", "ü"}};
  EXPECT_EQ(session_.send(req).text(), "x y&z|ü");
}

TEST_F(HttpClientTest, AsyncSendRunsOffTheLoop) {
  server_.add_file("a.bin", "async");
  const auto resp = run(session_.send_async(get("/files/a.bin")));
  EXPECT_EQ(resp.text(), "async");
}

TEST_F(HttpClientTest, SharedSessionRunsTransfersConcurrently) {
  // The server holds every request until four are in flight at once, and records the peak: a session that
  // ran fewer at a time would leave them waiting out the server's limit and show a lower peak.
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0;
  int peak = 0;
  orva_test::LoopbackServer latch;
  latch.server().Get("/latch", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    peak = std::max(peak, ++in_flight);
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return peak >= 4; });
    --in_flight;
    res.set_content("data", "text/plain");
  });
  latch.start();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      HttpRequest r;
      r.url = latch.url("/latch");
      r.timeout = std::chrono::seconds(60);
      if (session_.send(r).text() == "data") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  session_.close();  // and its kept connections, which the server would wait out when it stops
  EXPECT_EQ(ok.load(), 4);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(peak, 4);
}

// Keeps every worker-pool thread busy while alive, so work that needs one cannot run.
class SaturatedWorkerPool {
 public:
  SaturatedWorkerPool() : gate_(release_.get_future().share()) {
    for (unsigned i = 0; i < 4 * std::max(4U, std::thread::hardware_concurrency()); ++i) {
      boost::asio::post(orva_core::worker_pool(), [g = gate_] { g.wait(); });
    }
  }
  ~SaturatedWorkerPool() { release_.set_value(); }
  SaturatedWorkerPool(const SaturatedWorkerPool&) = delete;
  SaturatedWorkerPool& operator=(const SaturatedWorkerPool&) = delete;

 private:
  std::promise<void> release_;
  std::shared_future<void> gate_;
};

TEST_F(HttpClientTest, WaitingTransfersHoldNoThread) {
  orva_test::DelayedHttpServer slow;  // answers every request at once, each after 600 ms
  SaturatedWorkerPool busy;           // a transfer that needed a worker would never finish
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<orva_clients::HttpResponse>> results;
  for (int i = 0; i < 48; ++i) {
    HttpRequest r;
    r.url = slow.url(600);
    r.timeout = std::chrono::seconds(10);
    results.push_back(boost::asio::co_spawn(ctx_, session_.send_async(std::move(r)), boost::asio::use_future));
  }
  auto all_ready = [&] {
    for (auto& f : results) {
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    }
    return true;
  };
  while (!all_ready() && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    ctx_.run_for(std::chrono::milliseconds(20));
    ctx_.restart();
  }
  ASSERT_TRUE(all_ready());
  const auto took = std::chrono::steady_clock::now() - start;
  for (auto& f : results) EXPECT_EQ(f.get().body.size(), 1024U);
  EXPECT_LT(took, std::chrono::seconds(3)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

TEST_F(HttpClientTest, CancellingTheAwaitStopsTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The server answers a byte at a time until a write fails, so it sees the client go; the await is
  // cancelled once the answer has begun.
  std::mutex mutex;
  std::condition_variable changed;
  bool client_gone = false;
  boost::asio::steady_timer answering(ctx_, boost::asio::steady_timer::time_point::max());
  orva_test::LoopbackServer server;
  server.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        std::size_t{1} << 20, "application/octet-stream", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
          boost::asio::post(ctx_, [&] { answering.expires_at(boost::asio::steady_timer::time_point::min()); });
          while (sink.write("x", 1)) {
            if (!server.sleep_unless_stopped(std::chrono::milliseconds(10))) return false;  // pacing
          }
          {
            const std::lock_guard lock(mutex);
            client_gone = true;
          }
          changed.notify_all();
          return false;
        });
  });
  server.start();
  auto race = [&]() -> orva_core::Task<bool> {
    HttpRequest r;
    r.url = server.url("/endless");
    r.timeout = std::chrono::seconds(60);
    auto winner = co_await (session_.send_async(std::move(r)) ||
                            answering.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run(race()));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return client_gone; }));
  lock.unlock();
  session_.close();  // nothing left in flight to wait for
}

// A blocking transfer made in a job off the loop (what the S3, Drive, Google and YouTube clients do) ends when
// the job's caller is cancelled, whether its server is silent or its answer has begun and trickles: the server
// sees the connection closed, and the caller ends with the cancellation at once.
TEST_F(HttpClientTest, ABlockingTransferInAJobStopsWhenItsCallerIsCancelled) {
  using Hold = orva_test::LoopbackServer::Hold;
  for (const Hold hold : {Hold::silent, Hold::trickle}) {
    SCOPED_TRACE(hold == Hold::silent ? "silent" : "trickle");
    orva_test::CatchAllServer server;
    boost::asio::cancellation_signal signal;
    server.hold_next("/held", canceller(signal), hold);
    const std::exception_ptr outcome = run_cancellable(orva_core::asyncify([&] {
                                                         HttpSession own;
                                                         HttpRequest r;
                                                         r.url = server.url("/held");
                                                         r.timeout = std::chrono::minutes(5);
                                                         return own.send(r);
                                                       }),
                                                       signal, std::chrono::seconds(30));
    EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
    EXPECT_LT(since_cancel(), std::chrono::seconds(5));
    EXPECT_TRUE(server.wait_for_closed_holds(1));
  }
}

// A transfer that ends early (its answer cut at the bound, its deadline or its progress floor passed, its
// await cancelled) leaves the loop sound when its session is closed at once, as a client's own session is.
// A timer expiry or a socket readiness already queued on the loop when the session shuts down (libcurl asks
// for its timer at once while an answer floods in) must not reach libcurl once the session's libcurl state is
// gone: the hook queues both at every shutdown, so each close meets them; a last request shows the loop still
// serving.
TEST_F(HttpClientTest, ATransferEndedEarlyLeavesTheLoopSoundWhenItsSessionCloses) {
  using namespace boost::asio::experimental::awaitable_operators;
  using orva_clients::HttpTimeoutKind;
  const orva_clients::testing::ScopedHandlersQueuedAtShutdown queued;
  orva_test::SocketFloodServer flood;
  orva_test::TrickleServer trickle(std::chrono::milliseconds(20));
  const auto request = [](std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeout = std::chrono::seconds(60);
    return r;
  };
  const auto timed_out = [](HttpSession& session, const HttpRequest& r) {
    return orva_test::expect_throw<orva_clients::HttpTimeoutError>([&] { (void)session.send(r); }).kind();
  };
  {
    HttpSession once;
    auto r = request(flood.url("/answer"));
    r.max_body_bytes = std::size_t{4} << 20;
    EXPECT_THROW((void)once.send(r), orva_clients::HttpResponseTooLargeError);
  }
  {
    HttpSession once;
    auto r = request(flood.url("/answer"));
    r.timeout = std::chrono::milliseconds(100);  // long before the default body bound could be reached
    EXPECT_EQ(timed_out(once, r), HttpTimeoutKind::total);
  }
  {
    HttpSession once;
    auto r = request(trickle.url("/answer"));
    r.read_timeout = std::chrono::milliseconds(200);
    EXPECT_EQ(timed_out(once, r), HttpTimeoutKind::progress_floor);
  }
  {
    HttpSession once;
    boost::asio::steady_timer soon(ctx_, std::chrono::milliseconds(100));
    auto race = [&]() -> orva_core::Task<std::size_t> {
      auto winner = co_await (once.send_async(request(trickle.url("/answer"))) ||
                              soon.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
      co_return winner.index();
    };
    EXPECT_EQ(run(race()), 1U);  // the trickle never ends first
  }
  server_.add_file("a.bin", "still serving");
  EXPECT_EQ(HttpSession().send(get("/files/a.bin")).text(), "still serving");
}

// A limit too large to count (a caller's "forever") is a very long time: the transfer runs, and a
// redirect, which measures what is left of it, goes on.
TEST_F(HttpClientTest, LimitsBeyondTheLongestAreAVeryLongTime) {
  server_.add_file("a.bin", "moved");
  auto req = get("/redirect/files/a.bin");
  req.timeout = std::chrono::milliseconds::max();
  req.connect_timeout = std::chrono::milliseconds::max();
  req.read_timeout = std::chrono::milliseconds::max();
  EXPECT_EQ(session_.send(req).text(), "moved");
}

TEST_F(HttpClientTest, ClosedSessionRefusesTransfers) {
  session_.close();
  session_.close();
  EXPECT_TRUE(session_.closed());
  EXPECT_THROW((void)session_.send(get("/files/a.bin")), orva_clients::HttpTransportError);
}

// A body handed out in reads of at most 1000 bytes (as a generated body is); it may announce more than it has.
class TextSource : public orva_clients::HttpBodySource {
 public:
  TextSource(std::string text, std::size_t announced) : text_(std::move(text)), announced_(announced) {}
  [[nodiscard]] std::size_t size() const noexcept override { return announced_; }
  std::size_t read(std::size_t offset, std::span<char> out) const noexcept override {
    if (offset >= text_.size()) return 0;
    const std::size_t n = std::min({out.size(), std::size_t{1000}, text_.size() - offset});
    std::memcpy(out.data(), text_.data() + offset, n);
    return n;
  }

 private:
  std::string text_;
  std::size_t announced_;
};

TEST_F(HttpClientTest, StreamedBodiesArriveWholeAndRewindForARedirect) {
  orva_test::LoopbackServer echo;
  echo.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
  echo.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;  // the same method and body again, elsewhere: the body is read a second time
    res.set_header("Location", "/echo");
  });
  echo.start();
  std::string text(300000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
  HttpRequest r;
  r.method = "POST";
  r.body = "not sent";
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.timeout = std::chrono::seconds(20);
  r.body_source = std::make_shared<TextSource>(text, text.size());
  for (const char* path : {"/echo", "/moved"}) {
    SCOPED_TRACE(path);
    r.url = echo.url(path);
    const auto blocking = session_.send(r);
    EXPECT_EQ(blocking.status, 200);
    EXPECT_TRUE(blocking.text() == text) << blocking.text().size() << " bytes came back";
    const auto awaited = run(session_.send_async(r));
    EXPECT_TRUE(awaited.text() == text) << awaited.text().size() << " bytes came back";
  }
  // Announced up front, never sent in chunks.
  for (const auto& logged : echo.request_log()) {
    EXPECT_EQ(logged.headers.find("Content-Length")->second, std::to_string(text.size()));
  }
  // A source that runs dry before its announced size fails the transfer instead of leaving the server waiting.
  r.url = echo.url("/echo");
  r.body_source = std::make_shared<TextSource>(text, text.size() + 10);
  EXPECT_THROW((void)session_.send(r), orva_clients::HttpTransportError);
}

// Two loopback ports are two origins: what a redirect may take to the other one.
TEST_F(HttpClientTest, CredentialsAndBodiesNeverFollowARedirectToAnotherOrigin) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool followed;
  };
  // A request with a body (an API call) is never sent elsewhere; a GET goes on without its credentials.
  const Case cases[] = {
      {"api key on a POST, 307", "POST", {{"x-api-key", "prosa-secret"}}, 307, false},
      {"Gemini key on a POST, 302", "POST", {{"x-goog-api-key", "AIza-secret"}}, 302, false},
      {"bearer token on a POST, 307", "POST", {{"Authorization", "Bearer sk-secret"}}, 307, false},
      {"bearer token on a POST, 308", "POST", {{"Authorization", "Bearer sk-secret"}}, 308, false},
      {"body without credentials, 307", "POST", {}, 307, false},
      {"body without credentials, 303", "POST", {}, 303, false},
      {"key on a GET, 302", "GET", {{"X-Goog-Api-Key", "AIza-secret"}, {"Accept", "image/*"}}, 302, true},
      {"session cookie header on a GET, 301", "GET", {{"Cookie", "sid=secret"}}, 301, true},
      {"plain GET, 302", "GET", {{"Accept", "image/*"}}, 302, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_test::CatchAllServer elsewhere;
    orva_test::RedirectServer api{c.status, elsewhere.base_url()};
    HttpSession session;  // closed (with its kept connections) before the servers stop, which would wait them out
    HttpRequest r;
    r.method = c.method;
    r.url = api.url("/v1/call?x=1");
    r.headers = c.headers;
    if (c.method == "POST") r.body = R"({"prompt": "secret body"})";
    r.timeout = std::chrono::seconds(10);
    const auto blocking = session.send(r);
    const auto awaited = run(session.send_async(r));
    EXPECT_EQ(blocking.status, c.followed ? 200 : c.status);
    EXPECT_EQ(awaited.status, blocking.status);
    const auto arrived = elsewhere.request_log();
    ASSERT_EQ(arrived.size(), c.followed ? 2U : 0U);
    for (const auto& request : arrived) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.path, "/v1/call");
      EXPECT_EQ(request.body, "");
      for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    }
  }
}

TEST_F(HttpClientTest, RedirectsWithinTheOriginKeepCredentialsAndBody) {
  orva_test::LoopbackServer api;
  api.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/here");
  });
  api.server().Post("/here", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("x-api-key") + "|" + req.body, "text/plain");
  });
  api.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  api.start();
  HttpRequest r;
  r.method = "POST";
  r.url = api.url("/moved");
  r.headers = {{"x-api-key", "k"}};
  r.body = "payload";
  r.timeout = std::chrono::seconds(10);
  EXPECT_EQ(session_.send(r).text(), "k|payload");
  // A redirect loop ends after ten hops, as a transport failure.
  HttpRequest loop;
  loop.url = api.url("/loop");
  loop.timeout = std::chrono::seconds(10);
  EXPECT_THROW((void)session_.send(loop), orva_clients::HttpTransportError);
  EXPECT_EQ(api.requests(), 2 + 11);
  session_.close();  // and its kept connection, which the server would wait out when it stops
}

TEST(HttpHelpers, OriginLabelShowsSchemeAndHostOnly) {
  EXPECT_EQ(orva_clients::url_origin_label("HTTPS://user:pw@Example.COM:8443/a/b?token=x#f"), "https://example.com");
  EXPECT_EQ(orva_clients::url_origin_label("http://[::1]:80/x"), "http://[::1]");
  EXPECT_EQ(orva_clients::url_origin_label("no url"), "");
  EXPECT_EQ(orva_clients::percent_encode("a b/c~", "/"), "a%20b/c~");
}

// Every client words a failed transfer from one reading of the layer's errors: no answer, an answer cut
// off, too slow (either floor), out of time; also when the layer's error is the cause of another.
TEST(HttpHelpers, AFailedTransferIsReadAsOneOfFourFailures) {
  using orva_clients::HttpFailure;
  using orva_clients::HttpTimeoutError;
  using orva_clients::HttpTimeoutKind;
  using orva_clients::HttpTransportError;
  using orva_clients::HttpTransportKind;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::exception_ptr error;
    HttpFailure::Kind kind;
    std::string sentence;
  };
  const Case cases[] = {
      {"no connection", std::make_exception_ptr(HttpTransportError("m", 7, HttpTransportKind::not_reached, "no way")),
       HttpFailure::Kind::not_reached, "The store could not be reached: no way."},
      {"no connection in time", std::make_exception_ptr(HttpTimeoutError("m", HttpTimeoutKind::connect, seconds(10))),
       HttpFailure::Kind::not_reached, "The store could not be reached: no connection within 10 s."},
      {"cut off", std::make_exception_ptr(HttpTransportError("m", 56, HttpTransportKind::cut_off, "it broke")),
       HttpFailure::Kind::cut_off, "The answer from the store was cut off: it broke."},
      {"a slow answer",
       std::make_exception_ptr(HttpTimeoutError("m", HttpTimeoutKind::progress_floor, seconds(60), 1024)),
       HttpFailure::Kind::too_slow, "The store was too slow: its answer stayed below 1024 bytes a second for 60 s."},
      {"a slow upload",
       std::make_exception_ptr(HttpTimeoutError("m", HttpTimeoutKind::upload_floor, seconds(60), 1024)),
       HttpFailure::Kind::too_slow, "The store was too slow: its upload stayed below 1024 bytes a second for 60 s."},
      {"out of time", std::make_exception_ptr(HttpTimeoutError("m", HttpTimeoutKind::total, seconds(300))),
       HttpFailure::Kind::out_of_time, "The store did not answer in time: no complete answer within 300 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = orva_clients::http_failure_of(c.error);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, c.kind);
    EXPECT_EQ(failure->sentence("the store"), c.sentence);
    // As the cause of another error.
    try {
      try {
        std::rethrow_exception(c.error);
      } catch (...) {
        std::throw_with_nested(std::runtime_error("outer"));
      }
    } catch (...) {
      const auto nested = orva_clients::http_failure_of(std::current_exception());
      ASSERT_TRUE(nested.has_value());
      EXPECT_EQ(nested->kind, c.kind);
    }
  }
  EXPECT_FALSE(orva_clients::http_failure_of(std::make_exception_ptr(std::runtime_error("x"))).has_value());
  EXPECT_EQ((HttpFailure{HttpFailure::Kind::cut_off, "it broke"}.clause("the store")),
            "the answer from the store was cut off (it broke)");
}

TEST(HttpHelpers, ErrorTypeNamesAreUnqualified) {
  EXPECT_EQ(orva_core::type_name(orva_clients::HttpTimeoutError("t")), "HttpTimeoutError");
  EXPECT_EQ(orva_core::type_name(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(orva_core::type_name(std::make_exception_ptr(std::invalid_argument("x"))), "invalid_argument");
}

}  // namespace
