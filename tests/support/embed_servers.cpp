#include "support/embed_servers.hpp"

#include <cmath>
#include <functional>
#include <sstream>

#include "orva_core/base64.hpp"

namespace orva_test {

using orva_core::Json;

namespace {

constexpr std::size_t kDims = 512;
constexpr std::size_t kMaxImageBytes = 5 * 1024 * 1024;

std::optional<std::vector<std::uint8_t>> decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;
    const auto pos = alphabet.find(c);
    if (pos == std::string::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// (format, width, height) from the file header, or none.
std::optional<TwelveLabsTestServer::ImageSeen> image_header(const std::vector<std::uint8_t>& b) {
  TwelveLabsTestServer::ImageSeen seen;
  seen.bytes = b.size();
  const auto be16 = [&](std::size_t i) { return (b[i] << 8) | b[i + 1]; };
  const auto be32 = [&](std::size_t i) {
    return static_cast<int>((static_cast<std::uint32_t>(b[i]) << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
  };
  if (b.size() >= 24 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') {
    seen.format = "png";
    seen.width = be32(16);
    seen.height = be32(20);
    return seen;
  }
  if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    std::size_t i = 2;
    while (i + 9 < b.size()) {
      if (b[i] != 0xFF) return std::nullopt;
      const int marker = b[i + 1];
      const int length = be16(i + 2);
      const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        seen.format = "jpeg";
        seen.height = be16(i + 5);
        seen.width = be16(i + 7);
        return seen;
      }
      i += 2 + static_cast<std::size_t>(length);
    }
  }
  return std::nullopt;
}

std::vector<float> derived_vector(std::string_view seed) {
  std::vector<float> v(kDims);
  std::size_t h = std::hash<std::string_view>{}(seed);
  for (auto& x : v) {
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<float>(static_cast<double>(h >> 33) / static_cast<double>(1ULL << 31)) - 0.5F;
  }
  return v;
}

double cosine(const std::vector<float>& a, const Json& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double y = b[i].get<double>();
    dot += a[i] * y;
    na += static_cast<double>(a[i]) * a[i];
    nb += y * y;
  }
  return na > 0 && nb > 0 ? dot / std::sqrt(na * nb) : 0.0;
}

void es_error(httplib::Response& res, int status, const std::string& type, const std::string& reason) {
  res.status = status;
  res.set_content(
      Json{{"error",
            {{"root_cause", Json::array({{{"type", type}, {"reason", reason}}})}, {"type", type}, {"reason", reason}}},
           {"status", status}}
          .dump(),
      "application/json");
}

}  // namespace

std::vector<float> axis_vector(std::size_t axis, float rest) {
  std::vector<float> v(kDims, rest);
  v.at(axis) = 1.0F;
  return v;
}

std::string TwelveLabsTestServer::error_body(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}}.dump();
}

TwelveLabsTestServer::TwelveLabsTestServer(std::string api_key) : api_key_(std::move(api_key)) {
  server().Post("/v1.3/embed-v2", [this](const httplib::Request& req, httplib::Response& res) {
    const auto fail = [&](int status, const std::string& code, const std::string& message) {
      res.status = status;
      res.set_content(error_body(code, message), "application/json");
    };
    if (req.get_header_value("x-api-key") != api_key_) {
      return fail(401, "api_key_invalid",
                  "The API key you provided is not valid: " + req.get_header_value("x-api-key"));
    }
    const Json body = Json::parse(req.body, nullptr, false);
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(body.is_discarded() ? Json(nullptr) : body);
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.erase(replies_.begin());
      }
    }
    if (reply) {
      if (reply->delay.count() > 0 && !sleep_unless_stopped(reply->delay)) return;
      res.status = reply->status;
      res.set_content(reply->body, reply->content_type);
      return;
    }
    if (body.is_discarded() || !body.is_object()) return fail(400, "parameter_invalid", "The body is not JSON.");
    if (body.value("model_name", "") != "marengo3.0") {
      return fail(400, "parameter_invalid", "The model_name parameter is invalid.");
    }
    const std::string type = body.value("input_type", "");
    std::vector<float> vector;
    if (type == "text") {
      if (!body.contains("text") || !body["text"].is_object() || !body["text"].contains("input_text") ||
          !body["text"]["input_text"].is_string() || body["text"]["input_text"].get<std::string>().empty()) {
        return fail(400, "parameter_invalid", "text.input_text is required.");
      }
      const auto text = body["text"]["input_text"].get<std::string>();
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
      const auto it = text_vectors_.find(text);
      vector = it != text_vectors_.end() ? it->second : derived_vector(text);
    } else if (type == "image") {
      const Json* source = body.contains("image") && body["image"].is_object() && body["image"].contains("media_source")
                               ? &body["image"]["media_source"]
                               : nullptr;
      if (source == nullptr || !source->is_object() || !source->contains("base64_string") ||
          !(*source)["base64_string"].is_string()) {
        return fail(400, "parameter_invalid", "image.media_source.base64_string is required.");
      }
      const auto bytes = decode_base64((*source)["base64_string"].get<std::string>());
      if (!bytes) return fail(400, "parameter_invalid", "The base64 string is not valid.");
      const auto seen = image_header(*bytes);
      if (!seen) return fail(400, "media_format_unsupported", "The image must be JPEG or PNG.");
      if (seen->width < 128 || seen->height < 128) {
        return fail(400, "media_resolution_invalid", "The image must be at least 128x128 pixels.");
      }
      if (bytes->size() > kMaxImageBytes) return fail(400, "media_too_large", "The image must be at most 5 MB.");
      std::lock_guard lock(mutex_);
      images_.push_back(*seen);
      vector = image_vector_ ? *image_vector_ : derived_vector(std::string(bytes->begin(), bytes->end()));
    } else {
      return fail(400, "parameter_invalid", "input_type must be text, image, audio or video.");
    }
    Json embedding = vector;
    {
      std::lock_guard lock(mutex_);
      if (!scripted_.empty()) {
        embedding = scripted_.front();
        scripted_.erase(scripted_.begin());
      }
    }
    res.set_content(Json{{"data", Json::array({{{"embedding", embedding}}})}}.dump(), "application/json");
  });
  start();
}

void TwelveLabsTestServer::set_text_vector(const std::string& text, std::vector<float> vector) {
  std::lock_guard lock(mutex_);
  text_vectors_[text] = std::move(vector);
}

void TwelveLabsTestServer::set_image_vector(std::vector<float> vector) {
  std::lock_guard lock(mutex_);
  image_vector_ = std::move(vector);
}

void TwelveLabsTestServer::script_embedding(Json embedding) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(embedding));
}

void TwelveLabsTestServer::script_reply(int status, std::string body, std::string content_type,
                                        std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  replies_.push_back({status, std::move(body), std::move(content_type), delay});
}

std::vector<Json> TwelveLabsTestServer::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

std::vector<TwelveLabsTestServer::ImageSeen> TwelveLabsTestServer::images() const {
  std::lock_guard lock(mutex_);
  return images_;
}

std::vector<std::string> TwelveLabsTestServer::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

ElasticsearchTestServer::ElasticsearchTestServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  const auto authorised = [this](const httplib::Request& req, httplib::Response& res) {
    if (user_.empty()) return true;
    const std::string pair = user_ + ":" + password_;
    const std::string expected =
        "Basic " + orva_core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
    if (req.get_header_value("Authorization") == expected) return true;
    es_error(res, 401, "security_exception", "missing authentication credentials for REST request");
    return false;
  };
  const std::string index = R"(/([a-z0-9][a-z0-9_.\-]*))";
  server().Get(index + "/_count", [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    std::lock_guard lock(mutex_);
    const auto it = indices_.find(std::string(req.matches[1]));
    if (it == indices_.end()) return es_error(res, 404, "index_not_found_exception", "no such index");
    res.set_content(Json{{"count", it->second.docs.size()}}.dump(), "application/json");
  });
  server().Post(index + "/_bulk", [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    if (req.get_header_value("Content-Type").rfind("application/x-ndjson", 0) != 0) {
      return es_error(res, 406, "media_type_header_exception", "Content-Type must be application/x-ndjson");
    }
    std::lock_guard lock(mutex_);
    auto it = indices_.find(std::string(req.matches[1]));
    if (it == indices_.end()) return es_error(res, 404, "index_not_found_exception", "no such index");
    std::istringstream lines(req.body);
    std::string action_line;
    std::string doc_line;
    Json items = Json::array();
    bool errors = false;
    while (std::getline(lines, action_line)) {
      if (action_line.empty()) continue;
      if (!std::getline(lines, doc_line)) return es_error(res, 400, "illegal_argument_exception", "no document");
      const Json action = Json::parse(action_line, nullptr, false);
      const Json doc = Json::parse(doc_line, nullptr, false);
      if (action.is_discarded() || doc.is_discarded() || !action.contains("index")) {
        return es_error(res, 400, "x_content_parse_exception", "bad bulk line");
      }
      const std::string id = action["index"].value("_id", "");
      if (!doc.contains("vector") || !doc["vector"].is_array() || doc["vector"].size() != it->second.dims) {
        errors = true;
        items.push_back(
            {{"index",
              {{"_id", id},
               {"status", 400},
               {"error", {{"type", "document_parsing_exception"}, {"reason", "wrong number of dimensions"}}}}}});
        continue;
      }
      it->second.docs[id] = doc;
      items.push_back({{"index", {{"_id", id}, {"status", 201}, {"result", "created"}}}});
    }
    res.set_content(Json{{"took", 1}, {"errors", errors}, {"items", items}}.dump(), "application/json");
  });
  server().Post(index + "/_search", [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    std::lock_guard lock(mutex_);
    const auto it = indices_.find(std::string(req.matches[1]));
    if (it == indices_.end()) return es_error(res, 404, "index_not_found_exception", "no such index");
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.contains("knn") || !body["knn"].contains("query_vector") ||
        body["knn"].value("field", "") != "vector") {
      return es_error(res, 400, "parsing_exception", "knn query expected");
    }
    const auto& q = body["knn"]["query_vector"];
    if (q.size() != it->second.dims) {
      return es_error(res, 400, "illegal_argument_exception", "the query vector has a different number of dimensions");
    }
    std::vector<float> query;
    for (const auto& x : q) query.push_back(x.get<float>());
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& [id, doc] : it->second.docs) scored.emplace_back((1.0 + cosine(query, doc["vector"])) / 2.0, id);
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::size_t k = body["knn"].value("k", 10);
    Json hits = Json::array();
    for (std::size_t i = 0; i < scored.size() && i < k; ++i) {
      const auto& doc = it->second.docs.at(scored[i].second);
      hits.push_back({{"_index", std::string(req.matches[1])},
                      {"_id", scored[i].second},
                      {"_score", scored[i].first},
                      {"_source", {{"content", doc["content"]}, {"metadata", doc["metadata"]}}}});
    }
    res.set_content(Json{{"hits", {{"total", {{"value", hits.size()}, {"relation", "eq"}}}, {"hits", hits}}}}.dump(),
                    "application/json");
  });
  server().Put(index, [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const Json body = Json::parse(req.body, nullptr, false);
    const Json* vector = body.is_object() && body.contains("mappings") && body["mappings"].contains("properties") &&
                                 body["mappings"]["properties"].contains("vector")
                             ? &body["mappings"]["properties"]["vector"]
                             : nullptr;
    if (vector == nullptr || vector->value("type", "") != "dense_vector" || !(*vector)["dims"].is_number_unsigned() ||
        vector->value("similarity", "") != "cosine") {
      return es_error(res, 400, "mapper_parsing_exception", "a dense_vector field with cosine similarity is expected");
    }
    std::lock_guard lock(mutex_);
    if (indices_.count(std::string(req.matches[1])) != 0U) {
      return es_error(res, 400, "resource_already_exists_exception", "index already exists");
    }
    indices_[std::string(req.matches[1])] = Index{body["mappings"], (*vector)["dims"].get<std::size_t>(), {}};
    res.set_content(
        Json{{"acknowledged", true}, {"shards_acknowledged", true}, {"index", std::string(req.matches[1])}}.dump(),
        "application/json");
  });
  // HEAD is answered by the GET route of the same path.
  server().Get(index, [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    std::lock_guard lock(mutex_);
    if (indices_.count(std::string(req.matches[1])) == 0U)
      return es_error(res, 404, "index_not_found_exception", "no such index");
    res.set_content(
        Json{{std::string(req.matches[1]), {{"mappings", indices_.at(std::string(req.matches[1])).mapping}}}}.dump(),
        "application/json");
  });
  start();
}

std::string ElasticsearchTestServer::url_with_credentials() const {
  return "http://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port());
}

bool ElasticsearchTestServer::has_index(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return indices_.count(name) != 0U;
}

std::size_t ElasticsearchTestServer::documents(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = indices_.find(name);
  return it == indices_.end() ? 0 : it->second.docs.size();
}

Json ElasticsearchTestServer::mapping(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = indices_.find(name);
  return it == indices_.end() ? Json(nullptr) : it->second.mapping;
}

}  // namespace orva_test
