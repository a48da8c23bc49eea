// tests/support/embed_servers.hpp: loopback servers speaking TwelveLabs' Embed API (v1.3 embed-v2, Marengo)
// and the subset of Elasticsearch's REST API a vector store uses (index, _bulk, _count, knn _search).
//   orva_test::TwelveLabsTestServer embed("tl-key");
//   embed.set_text_vector("organization chart", orva_test::axis_vector(3));   // scripted vectors
//   embed.set_image_vector(orva_test::axis_vector(3));
//   orva_test::ElasticsearchTestServer es;              // or es("elastic", "pw"): basic auth required
// The Embed server checks what the API checks (x-api-key, model_name, input_type, the text, the image's
// base64, JPEG or PNG format, at least 128x128, at most 5 MB) and answers its error bodies ({"code",
// "message"}); unknown texts get a fixed vector derived from the text. Replies are scripted with
// script_reply (answered after the request is read, like a real answer; LoopbackServer::fail_next answers
// before the body is read and closes the connection).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orva_core/json.hpp"
#include "support/http_servers.hpp"

namespace orva_test {

// A 512-value vector: 1 at `axis`, a small `rest` elsewhere.
std::vector<float> axis_vector(std::size_t axis, float rest = 0.0F);

class TwelveLabsTestServer : public LoopbackServer {
 public:
  explicit TwelveLabsTestServer(std::string api_key);
  ~TwelveLabsTestServer() override { stop(); }

  void set_text_vector(const std::string& text, std::vector<float> vector);
  // The vector of every image (a vector derived from the bytes when none is set).
  void set_image_vector(std::vector<float> vector);
  // The next replies' raw "embedding" value (any JSON), once each, after the checks.
  void script_embedding(orva_core::Json embedding);
  // The next replies, once each, in place of everything but the key check; each after `delay` (a hang when
  // it outlasts the client; the server's stop ends it).
  void script_reply(int status, std::string body, std::string content_type = "application/json",
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The request bodies received (parsed), in order.
  [[nodiscard]] std::vector<orva_core::Json> bodies() const;
  // Images received, decoded: (format, width, height, bytes).
  struct ImageSeen {
    std::string format;
    int width = 0;
    int height = 0;
    std::size_t bytes = 0;
  };
  [[nodiscard]] std::vector<ImageSeen> images() const;
  [[nodiscard]] std::vector<std::string> texts() const;
  // {"code", "message"} as the API writes an error.
  static std::string error_body(const std::string& code, const std::string& message);

 private:
  std::string api_key_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<float>> text_vectors_;
  std::optional<std::vector<float>> image_vector_;
  std::vector<orva_core::Json> scripted_;
  struct Reply {
    int status;
    std::string body;
    std::string content_type;
    std::chrono::milliseconds delay;
  };
  std::vector<Reply> replies_;
  std::vector<orva_core::Json> bodies_;
  std::vector<ImageSeen> images_;
  std::vector<std::string> texts_;
};

class ElasticsearchTestServer : public LoopbackServer {
 public:
  // With a user, every request must carry that basic authentication (401 otherwise).
  explicit ElasticsearchTestServer(std::string user = {}, std::string password = {});
  ~ElasticsearchTestServer() override { stop(); }

  // The address with the credentials in it ("http://user:password@127.0.0.1:<port>").
  [[nodiscard]] std::string url_with_credentials() const;
  [[nodiscard]] bool has_index(const std::string& name) const;
  [[nodiscard]] std::size_t documents(const std::string& name) const;
  [[nodiscard]] orva_core::Json mapping(const std::string& name) const;

 private:
  struct Index {
    orva_core::Json mapping;
    std::size_t dims = 0;
    std::map<std::string, orva_core::Json> docs;  // id -> source
  };
  std::string user_;
  std::string password_;
  mutable std::mutex mutex_;
  std::map<std::string, Index> indices_;
};

}  // namespace orva_test
