#include "orva_datastore/vector_data_store.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cmath>

#include "orva_clients/errors.hpp"
#include "orva_clients/http.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/base64.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/parse_json.hpp"

namespace orva_datastore {

using orva_core::Json;

namespace {

constexpr std::string_view kForbiddenIndexChars = "\\/*?\"<>| ,#:";

void check_index_name(const std::string& name) {
  const bool bad = name.empty() || name.size() > 255 || name == "." || name == ".." ||
                   name.find_first_of(kForbiddenIndexChars) != std::string::npos || name.front() == '-' ||
                   name.front() == '_' || name.front() == '+' || std::any_of(name.begin(), name.end(), [](char c) {
                     return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) < 0x20;
                   });
  if (bad) {
    throw orva_core::OptionValueError(
        "The Elasticsearch index name must be lower-case text of at most 255 bytes, without \\ / * ? \" < > | , # : "
        "or blanks, not starting with -, _ or +.");
  }
}

// The machine-readable error type of an Elasticsearch error body ({"error": {"type": ...}}), when it
// looks like one; the server's free text ("reason") is never taken.
std::string error_type(const orva_clients::HttpResponse& response) {
  const auto body = orva_core::parse_json(response.text(), false);
  if (body.is_discarded() || !body.is_object() || !body.contains("error") || !body["error"].is_object()) return {};
  const auto& e = body["error"];
  if (!e.contains("type") || !e["type"].is_string()) return {};
  std::string t = e["type"].get<std::string>();
  const bool plain =
      !t.empty() && t.size() <= 64 && t.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
  return plain ? t : std::string();
}

}  // namespace

ElasticsearchVectorDataStore::ElasticsearchVectorDataStore(std::string index_name, std::string url,
                                                           orva_inference::EMInvokerPtr embedding,
                                                           std::chrono::milliseconds timeout)
    : index_name_(std::move(index_name)),
      embedding_(std::move(embedding)),
      timeout_(timeout),
      http_(std::make_unique<orva_clients::HttpSession>()) {
  check_index_name(index_name_);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    throw orva_core::OptionValueError("The Elasticsearch address must be an http or https URL.");
  }
  boost::urls::url u(*parsed);
  if (u.has_userinfo()) {
    const std::string user = u.user();
    const std::string password = u.password();
    const std::string pair = user + ":" + password;
    authorization_ =
        "Basic " + orva_core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
    u.remove_userinfo();
  }
  u.remove_query();
  u.remove_fragment();
  base_ = std::string(u.buffer());
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  origin_ = std::string(u.scheme()) + "://" + std::string(u.encoded_host_and_port());
  if (timeout_ <= std::chrono::milliseconds(0))
    throw orva_core::OptionValueError("The store's time-out must be positive.");
}

ElasticsearchVectorDataStore::~ElasticsearchVectorDataStore() = default;

orva_core::Task<orva_clients::HttpResponse> ElasticsearchVectorDataStore::send(orva_clients::HttpRequest request) {
  if (authorization_) request.headers.emplace_back("Authorization", *authorization_);
  request.timeout = timeout_;
  request.max_body_bytes = orva_clients::MAX_SEARCH_REPLY_BYTES;
  request.follow_redirects = false;  // credentials go to this cluster only
  try {
    co_return co_await http_->send_async(std::move(request));
  } catch (const orva_clients::HttpResponseTooLargeError& e) {
    throw DataStoreError("The Elasticsearch store at " + origin_ + " answered more than the limit of " +
                         orva_clients::describe_bound(e.limit()) + ".");
  } catch (const orva_clients::HttpTimeoutError& e) {
    // No connection in time, an answer (or an upload) below the progress floor, or the store's time limit.
    throw DataStoreError(orva_clients::http_failure_of(e)->sentence("the Elasticsearch store at " + origin_));
  } catch (const orva_clients::HttpTransportError& e) {
    // No answer, or an answer cut off.
    throw DataStoreError(orva_clients::http_failure_of(e)->sentence("the Elasticsearch store at " + origin_));
  }
}

void ElasticsearchVectorDataStore::fail(const orva_clients::HttpResponse& response, std::string_view what) const {
  std::string type = error_type(response);
  std::string message = "The Elasticsearch store at " + origin_ + " refused to " + std::string(what) + " (HTTP " +
                        std::to_string(response.status);
  if (!type.empty()) message += ", " + type;
  message += ").";
  throw DataStoreError(std::move(message), response.status, std::move(type));
}

orva_core::Task<void> ElasticsearchVectorDataStore::ensure_index(std::size_t dimensions) {
  orva_clients::HttpRequest head;
  head.method = "HEAD";
  head.url = base_ + "/" + index_name_;
  const auto exists = co_await send(std::move(head));
  if (exists.status == 200) co_return;
  if (exists.status != 404) fail(exists, "look up the index");
  const Json mapping{
      {"mappings",
       {{"properties",
         {{"vector", {{"type", "dense_vector"}, {"dims", dimensions}, {"index", true}, {"similarity", "cosine"}}},
          {"content", {{"type", "text"}}},
          {"metadata", {{"type", "object"}, {"enabled", false}}}}}}}};
  orva_clients::HttpRequest put;
  put.method = "PUT";
  put.url = base_ + "/" + index_name_;
  put.headers.emplace_back("Content-Type", "application/json");
  put.body = orva_core::dump_json(mapping);
  const auto created = co_await send(std::move(put));
  // Made meanwhile by another caller: as good as made here.
  if (created.status >= 400 && error_type(created) != "resource_already_exists_exception") {
    fail(created, "create the index");
  }
}

orva_core::Task<std::size_t> ElasticsearchVectorDataStore::count() {
  orva_clients::HttpRequest r;
  r.method = "GET";
  r.url = base_ + "/" + index_name_ + "/_count";
  const auto response = co_await send(std::move(r));
  if (response.status == 404) co_return 0;
  if (response.status >= 400) fail(response, "count the records");
  const auto body = orva_core::parse_json(response.text(), false);
  if (body.is_discarded() || !body.is_object() || !body.contains("count") || !body["count"].is_number_unsigned()) {
    throw DataStoreError("The Elasticsearch store at " + origin_ + " gave no record count.", response.status);
  }
  co_return body["count"].get<std::size_t>();
}

orva_core::Task<void> ElasticsearchVectorDataStore::add(std::vector<VectorRecord> records) {
  if (records.empty()) co_return;
  std::string body;
  for (const auto& record : records) {
    for (float v : record.vector) {
      if (!std::isfinite(v))
        throw orva_core::OptionValueError("A record's vector holds a value that is no finite number.");
    }
    body += orva_core::dump_json(Json{{"index", {{"_id", record.id}}}});
    body += '\n';
    body += orva_core::dump_json(
        Json{{"content", record.content}, {"metadata", record.metadata}, {"vector", record.vector}});
    body += '\n';
  }
  orva_clients::HttpRequest r;
  r.method = "POST";
  r.url = base_ + "/" + index_name_ + "/_bulk";
  r.query.emplace_back("refresh", "true");
  r.headers.emplace_back("Content-Type", "application/x-ndjson");
  r.body = std::move(body);
  const auto response = co_await send(std::move(r));
  if (response.status >= 400) fail(response, "add the records");
  const auto reply = orva_core::parse_json(response.text(), false);
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("errors") || !reply["errors"].is_boolean()) {
    throw DataStoreError("The Elasticsearch store at " + origin_ + " gave no bulk result.", response.status);
  }
  if (reply["errors"].get<bool>()) {
    std::string type;
    if (reply.contains("items") && reply["items"].is_array()) {
      for (const auto& item : reply["items"]) {
        const Json* op = item.is_object() && item.contains("index") ? &item["index"] : nullptr;
        if (op != nullptr && op->is_object() && op->contains("error") && (*op)["error"].is_object() &&
            (*op)["error"].contains("type") && (*op)["error"]["type"].is_string()) {
          type = (*op)["error"]["type"].get<std::string>();
          if (type.size() > 64 ||
              type.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
            type.clear();
          }
          break;
        }
      }
    }
    throw DataStoreError("The Elasticsearch store at " + origin_ + " refused some of the records" +
                             (type.empty() ? std::string(".") : " (" + type + ")."),
                         response.status, type);
  }
}

orva_core::Task<std::vector<VectorMatch>> ElasticsearchVectorDataStore::query_by_vector(std::vector<float> vector,
                                                                                        std::size_t k) {
  if (k == 0) co_return std::vector<VectorMatch>{};
  for (float v : vector) {
    if (!std::isfinite(v))
      throw orva_core::OptionValueError("The query vector holds a value that is no finite number.");
  }
  const Json query{
      {"knn",
       {{"field", "vector"}, {"query_vector", vector}, {"k", k}, {"num_candidates", std::max<std::size_t>(k, 100)}}},
      {"size", k},
      {"_source", {"content", "metadata"}}};
  orva_clients::HttpRequest r;
  r.method = "POST";
  r.url = base_ + "/" + index_name_ + "/_search";
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = orva_core::dump_json(query);
  const auto response = co_await send(std::move(r));
  if (response.status >= 400) fail(response, "search the index");
  const auto reply = orva_core::parse_json(response.text(), false);
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("hits") || !reply["hits"].is_object() ||
      !reply["hits"].contains("hits") || !reply["hits"]["hits"].is_array()) {
    throw DataStoreError("The Elasticsearch store at " + origin_ + " gave no search hits.", response.status);
  }
  std::vector<VectorMatch> out;
  for (const auto& hit : reply["hits"]["hits"]) {
    if (!hit.is_object() || !hit.contains("_score") || !hit["_score"].is_number() || !hit.contains("_id") ||
        !hit["_id"].is_string()) {
      throw DataStoreError("The Elasticsearch store at " + origin_ + " gave a search hit without id or score.",
                           response.status);
    }
    VectorMatch m;
    m.id = hit["_id"].get<std::string>();
    // A cosine knn search scores (1 + cosine) / 2.
    m.score = 2.0 * hit["_score"].get<double>() - 1.0;
    if (hit.contains("_source") && hit["_source"].is_object()) {
      const auto& s = hit["_source"];
      if (s.contains("content") && s["content"].is_string()) m.content = s["content"].get<std::string>();
      if (s.contains("metadata") && s["metadata"].is_object()) m.metadata = s["metadata"];
    }
    out.push_back(std::move(m));
    if (out.size() == k) break;
  }
  co_return out;
}

}  // namespace orva_datastore
