// orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp: the semantic router: an image
// is embedded and takes the label of the most similar utterance.
//   orva_core::Kwargs preset_kwargs;
//   preset_kwargs.set_object("encoder", encoder);  preset_kwargs.set("batch_size", 10);
//   preset_kwargs.set_object("data_store", store);                  // optional: utterances kept in the store
//   auto router = AurelioSemanticRouter::from_preset("image", "multimodal", preset_kwargs);
//   std::string label = co_await router->route(attachment);
// The utterances are embedded once, at the first `route`, `batch_size` requests at a time (the first alone,
// so a key or address the service refuses costs one request), into the data store when one is given
// (skipped when the store already holds them all), else into memory. Concurrent first calls share that one
// build: the others wait for it and take its outcome, the index or the build's error. A build that fails
// leaves the router as it was, so a call made after the failure builds again.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/async_mutex.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_datastore/vector_data_store.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/encoders.hpp"
#include "orva_pipeline/router/router.hpp"

namespace orva_pipeline::router::aurelio_semantic_router {

// The embedding model of a preset built without an "encoder".
inline constexpr std::string_view DEFAULT_EMBEDDING_MODEL = "twelvelabs/marengo3.0";
inline constexpr std::size_t DEFAULT_BATCH_SIZE = 10;

class AurelioSemanticRouter final : public BaseRouter {
 public:
  static constexpr std::string_view kClassName = "AurelioSemanticRouter";

  struct Options {
    std::shared_ptr<EMInvokerEncoder> encoder;
    std::size_t batch_size = DEFAULT_BATCH_SIZE;
    orva_datastore::VectorDataStorePtr data_store;
    // Below this cosine similarity the default route is taken.
    double score_threshold = 0.0;
  };

  AurelioSemanticRouter(std::vector<RouteSpec> routes, std::string default_route, Options options);

  // The preset's router. `preset_kwargs`: "encoder" (an EMInvokerEncoder; without one, an encoder over
  // build_em_invoker of DEFAULT_EMBEDDING_MODEL), "batch_size" (a whole number from 1), "data_store" (a
  // vector data store), "score_threshold" (a number). std::invalid_argument for an unknown preset or
  // modality, an unknown option or a value of the wrong kind; the invoker factory's errors pass unchanged.
  static std::shared_ptr<AurelioSemanticRouter> from_preset(std::string_view modality, std::string_view preset_name,
                                                            const orva_core::Kwargs& preset_kwargs = {});

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] const Options& options() const noexcept { return options_; }
  // Builds the index of the utterances once (ensure_indexed): what the first `route` would do first.
  orva_core::Task<void> prepare() override;
  orva_core::Task<std::string> route(orva_inference::Attachment attachment) override;

  // The label and similarity of the utterance nearest to `vector` (indexing first when needed).
  struct Match {
    std::string label;
    double score = 0.0;
  };
  orva_core::Task<Match> nearest(Vector vector);

 private:
  struct Utterance {
    std::string label;
    std::string text;
  };
  struct MemoryIndex {
    std::vector<std::string> labels;
    std::vector<Vector> unit_vectors;  // normalised, so a dot product is the cosine
  };
  orva_core::Task<void> ensure_indexed();
  orva_core::Task<void> build_index();

  std::vector<Utterance> utterances_;
  Options options_;
  orva_core::AsyncMutex index_mutex_;  // held by the one call that builds the index
  std::mutex mutex_;                   // guards the fields below; never held across an await
  bool indexed_ = false;
  std::uint64_t builds_ended_ = 0;   // builds that have ended, either way
  std::exception_ptr last_failure_;  // the error of the last build when it failed (never a cancellation)
  std::shared_ptr<const MemoryIndex> memory_;
};

}  // namespace orva_pipeline::router::aurelio_semantic_router

namespace orva_pipeline::router {
using aurelio_semantic_router::AurelioSemanticRouter;
}  // namespace orva_pipeline::router
