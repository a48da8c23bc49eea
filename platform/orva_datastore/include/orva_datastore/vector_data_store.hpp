// orva_datastore/vector_data_store.hpp: vector data stores: records with an embedding, found again by
// the nearest vectors.
//   auto store = std::make_shared<ElasticsearchVectorDataStore>("routes", "http://127.0.0.1:9200", em_invoker);
//   co_await store->ensure_index(512);
//   co_await store->add({{.id = "chart-0", .content = "chart", .metadata = {{"route", "chart"}}, .vector = v}});
//   auto best = co_await store->query_by_vector(w, 1);   // best[0].score: cosine similarity in [-1, 1]
// A store is safe to share between concurrent calls. Errors are DataStoreError (a std::runtime_error) whose
// text names the store's scheme and host only, never a credential of its address or the server's own words.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/object.hpp"
#include "orva_inference/em_invoker/em_invoker.hpp"

namespace orva_clients {
class HttpSession;
struct HttpRequest;
struct HttpResponse;
}  // namespace orva_clients

namespace orva_datastore {

// A failure of the store: the server refused a request (status() and the server's error type()) or could
// not be reached (status() none).
class DataStoreError : public std::runtime_error {
 public:
  DataStoreError(std::string message, std::optional<long> status = std::nullopt, std::string type = {})
      : std::runtime_error(std::move(message)), status_(status), type_(std::move(type)) {}
  [[nodiscard]] std::optional<long> status() const noexcept { return status_; }
  // The server's machine-readable error type ("index_not_found_exception"), or empty.
  [[nodiscard]] const std::string& type() const noexcept { return type_; }

 private:
  std::optional<long> status_;
  std::string type_;
};

struct VectorRecord {
  std::string id;
  std::string content;
  orva_core::Json metadata = orva_core::Json::object();
  std::vector<float> vector;
};

struct VectorMatch {
  std::string id;
  std::string content;
  orva_core::Json metadata = orva_core::Json::object();
  double score = 0.0;  // cosine similarity, -1 to 1
};

class BaseVectorDataStore : public orva_core::Object {
 public:
  // The embedding invoker the store's records were (and queries are) embedded with.
  [[nodiscard]] virtual const orva_inference::EMInvokerPtr& embedding() const noexcept = 0;
  // Makes the index for vectors of `dimensions` values unless it exists.
  virtual orva_core::Task<void> ensure_index(std::size_t dimensions) = 0;
  // The number of records held.
  virtual orva_core::Task<std::size_t> count() = 0;
  // Adds (or replaces, by id) records; they are searchable when the call returns.
  virtual orva_core::Task<void> add(std::vector<VectorRecord> records) = 0;
  // The `k` records nearest to `vector` by cosine similarity, nearest first.
  virtual orva_core::Task<std::vector<VectorMatch>> query_by_vector(std::vector<float> vector, std::size_t k) = 0;
};

using VectorDataStorePtr = std::shared_ptr<BaseVectorDataStore>;

// An Elasticsearch index over the REST API: a `dense_vector` field "vector" (indexed, cosine similarity),
// "content" and "metadata"; records added with `_bulk` (refreshed at once), found with a `knn` search.
// `url` is the cluster's address ("https://user:password@es.internal:9200"): credentials in it are sent as
// basic authentication and never appear in a message or log line. std::invalid_argument for an address that
// is no http(s) URL or an index name Elasticsearch does not allow.
class ElasticsearchVectorDataStore final : public BaseVectorDataStore {
 public:
  static constexpr std::string_view kClassName = "ElasticsearchVectorDataStore";

  ElasticsearchVectorDataStore(std::string index_name, std::string url, orva_inference::EMInvokerPtr embedding,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~ElasticsearchVectorDataStore() override;

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] const std::string& index_name() const noexcept { return index_name_; }
  // The cluster's scheme, host and port, without credentials or path.
  [[nodiscard]] const std::string& origin() const noexcept { return origin_; }
  [[nodiscard]] const orva_inference::EMInvokerPtr& embedding() const noexcept override { return embedding_; }

  orva_core::Task<void> ensure_index(std::size_t dimensions) override;
  orva_core::Task<std::size_t> count() override;
  orva_core::Task<void> add(std::vector<VectorRecord> records) override;
  orva_core::Task<std::vector<VectorMatch>> query_by_vector(std::vector<float> vector, std::size_t k) override;

 private:
  orva_core::Task<orva_clients::HttpResponse> send(orva_clients::HttpRequest request);
  [[noreturn]] void fail(const orva_clients::HttpResponse& response, std::string_view what) const;

  std::string index_name_;
  std::string base_;    // scheme://host[:port][/path], without credentials
  std::string origin_;  // scheme://host[:port]
  std::optional<std::string> authorization_;
  orva_inference::EMInvokerPtr embedding_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<orva_clients::HttpSession> http_;
};

}  // namespace orva_datastore
