// A loopback Gemini API server in a child process for the request benchmarks: generateContent answers at
// once with a fixed reply (one of its own for a model named in `by_model`); the resumable file upload (start, then
// upload and finalize) and file deletion are answered as the API does, with the file ACTIVE at once. Bodies are read
// whole. Start it in main() before any thread; it ends with the benchmark however that ends (child_server.hpp).
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <string>

#include "child_server.hpp"

namespace bench_gemini {

class ChildGeminiServer {
 public:
  explicit ChildGeminiServer(const std::string& reply_text, const std::map<std::string, std::string>& by_model = {})
      : child_([&](int port_pipe) { serve(reply_text, by_model, port_pipe); }) {}

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(child_.port()); }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  static std::string answer(const std::string& text) {
    return R"({"candidates":[{"content":{"parts":[{"text":)" + quoted(text) +
           R"(}],"role":"model"},"finishReason":"STOP","index":0}]})";
  }

  static void serve(const std::string& reply_text, const std::map<std::string, std::string>& by_model, int port_pipe) {
    httplib::Server server;
    server.set_tcp_nodelay(true);  // replies leave at once, not after the client's delayed ACK
    server.set_payload_max_length(std::size_t{1} << 31);
    const std::string reply = answer(reply_text);
    std::map<std::string, std::string> replies;
    for (const auto& [model, text] : by_model) replies[model] = answer(text);
    int port = 0;
    server.Post(R"(/v1beta/models/([^/]+):generateContent)", [&](const httplib::Request& req, httplib::Response& res) {
      const auto own = replies.find(req.matches[1].str());
      res.set_content(own != replies.end() ? own->second : reply, "application/json");
    });
    server.Post("/upload/v1beta/files", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string base = "http://127.0.0.1:" + std::to_string(port);
      if (!req.has_param("upload_id")) {
        res.set_header("x-goog-upload-url", base + "/upload/v1beta/files?upload_id=1");
        res.set_content("{}", "application/json");
        return;
      }
      res.set_content(R"({"file":{"name":"files/f1","uri":")" + base +
                          R"(/v1beta/files/f1","state":"ACTIVE","mimeType":"video/mp4"}})",
                      "application/json");
    });
    server.Delete(R"(/v1beta/files/([^/]+))",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    port = server.bind_to_any_port("127.0.0.1");
    (void)!::write(port_pipe, &port, sizeof port);
    ::close(port_pipe);
    server.listen_after_bind();
  }

  bench_child::ChildServer child_;
};

}  // namespace bench_gemini
