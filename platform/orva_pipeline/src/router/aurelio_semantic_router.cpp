/*
 * Picks an image's label by embedding the image and finding the preset utterance whose embedding
 * lies nearest. The constructor flattens the routes into one list of label and text pairs; the
 * first call that needs them has ensure_indexed run build_index, which puts their vectors in the
 * data store or, without one, in memory. A route call then encodes the image, asks nearest for the
 * best match and falls back to the default route when the score is under the threshold. The index
 * state is guarded by mutex_, while index_mutex_ lets one build run at a time.
 */
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"

#include <cmath>
#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_inference/em_invoker/em_invoker.hpp"
#include "orva_inference/exceptions.hpp"

namespace orva_pipeline::router::aurelio_semantic_router {

using orva_core::Json;

namespace {

constinit orva_core::ModuleLogger logger("orva_pipeline.router.aurelio_semantic_router");

// Copies the labels, because the specs hold views while the base class keeps its own strings; the
// order of the routes is kept.
std::vector<std::string> labels_of(const std::vector<RouteSpec>& routes) {
  std::vector<std::string> out;
  out.reserve(routes.size());
  for (const auto& r : routes) out.emplace_back(r.label);
  return out;
}

// An embedding the router cannot compare: the invoker's answer is of no use.
[[noreturn]] void unusable_embedding(const orva_inference::EMInvokerPtr& invoker, std::string message) {
  throw orva_inference::MissingOutputItemError(orva_inference::BaseInvokerError::Details{
      .message = std::move(message), .invoker = std::string(invoker->class_name())});
}

// The vector scaled to length 1; MissingOutputItemError for a zero vector, which has no direction.
Vector unit(Vector v, const orva_inference::EMInvokerPtr& invoker) {
  // The squares are summed in double, so large or tiny float values neither overflow nor vanish.
  // For (3, 4) the norm is 5 and the result (0.6, 0.8).
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  norm = std::sqrt(norm);
  // Written as a negation so that a NaN norm is refused too; the second test catches infinity.
  if (!(norm > 0.0) || !std::isfinite(norm)) unusable_embedding(invoker, "An embedding vector has no direction.");
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

}  // namespace

// Utterances are stored route by route, so those of one label stand together; build_index relies
// on that grouping when it numbers them. Labels and texts are copied, so the caller's routes need
// not outlive the router.
AurelioSemanticRouter::AurelioSemanticRouter(std::vector<RouteSpec> routes, std::string default_route, Options options)
    : BaseRouter(labels_of(routes), std::move(default_route)), options_(std::move(options)) {
  if (options_.encoder == nullptr) throw orva_core::OptionValueError("AurelioSemanticRouter needs an encoder.");
  if (options_.batch_size == 0) throw orva_core::OptionValueError("The router's batch_size must be at least 1.");
  // With a NaN threshold the comparison in route would be false for any score, and the default
  // route would not be taken for a poor match.
  if (!std::isfinite(options_.score_threshold)) {
    throw orva_core::OptionValueError("The router's score_threshold must be a finite number.");
  }
  for (const auto& r : routes) {
    for (const auto& u : r.utterances) utterances_.push_back({std::string(r.label), std::string(u)});
  }
}

// Reads the options key by key over the defaults of Options, and refuses an unknown key or a wrong
// type before any default encoder is built.
std::shared_ptr<AurelioSemanticRouter> AurelioSemanticRouter::from_preset(std::string_view modality,
                                                                          std::string_view preset_name,
                                                                          const orva_core::Kwargs& preset_kwargs) {
  const auto& routes = preset_routes(modality, preset_name);
  Options options;
  for (const auto& [key, value] : preset_kwargs.items()) {
    const Json* json = std::get_if<Json>(&value);
    if (key == "encoder") {
      options.encoder = preset_kwargs.object<EMInvokerEncoder>(key);
      // A null pointer is accepted here when the option was given as JSON null, which counts as
      // not given; otherwise the value was of another type.
      if (options.encoder == nullptr && !(json != nullptr && json->is_null())) {
        throw orva_core::OptionValueError("The router option 'encoder' must be an EMInvokerEncoder.");
      }
    } else if (key == "data_store") {
      options.data_store = preset_kwargs.object<orva_datastore::BaseVectorDataStore>(key);
      if (options.data_store == nullptr && !(json != nullptr && json->is_null())) {
        throw orva_core::OptionValueError("The router option 'data_store' must be a vector data store.");
      }
    } else if (key == "batch_size") {
      // Zero and negative numbers are refused before the conversion to std::size_t, which would
      // turn -1 into a huge batch size.
      if (json == nullptr || !json->is_number_integer() || json->get<long long>() < 1) {
        throw orva_core::OptionValueError("The router option 'batch_size' must be a whole number from 1.");
      }
      options.batch_size = json->get<std::size_t>();
    } else if (key == "score_threshold") {
      if (json == nullptr || !json->is_number() || !std::isfinite(json->get<double>())) {
        throw orva_core::OptionValueError("The router option 'score_threshold' must be a number.");
      }
      options.score_threshold = json->get<double>();
    } else {
      throw orva_core::OptionValueError("The semantic router takes no option '" + key +
                                        "' (encoder, batch_size, data_store, score_threshold).");
    }
  }
  if (options.encoder == nullptr) {
    options.encoder = std::make_shared<EMInvokerEncoder>(
        orva_inference::build_em_invoker(orva_core::Kwargs{{"model_id", std::string(DEFAULT_EMBEDDING_MODEL)}}));
  }
  return std::make_shared<AurelioSemanticRouter>(routes, std::string(DEFAULT_IMAGE_ROUTE), std::move(options));
}

// Checks, waits for the build lock, then checks again. Say two calls both read builds_ended_ as 0:
// the first builds, fails and raises it to 1; the second then gets the lock, sees 1 instead of 0
// and rethrows that error without encoding the texts again.
orva_core::Task<void> AurelioSemanticRouter::ensure_indexed() {
  std::uint64_t builds_seen = 0;
  {
    // mutex_ is held for short blocks without a co_await, since a coroutine may resume on another
    // thread and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    if (indexed_) co_return;
    builds_seen = builds_ended_;
  }
  // One build at a time. A call that waited while a build ran shares that build's outcome: the index it
  // built, or its error (never a cancellation, which belongs to the call that was cancelled). A call that
  // comes after a failed build has been reported builds again.
  const auto held = co_await index_mutex_.lock();
  std::exception_ptr shared;
  {
    std::lock_guard lock(mutex_);
    if (indexed_) co_return;
    if (builds_ended_ != builds_seen) shared = last_failure_;
  }
  if (shared) std::rethrow_exception(shared);
  // The error is kept rather than left to propagate, so that the outcome is recorded before the
  // caller sees it.
  std::exception_ptr failure;
  try {
    co_await build_index();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    ++builds_ended_;
    // After a cancellation the count still rises but no error is stored, so a waiting call finds
    // nothing to rethrow and builds the index itself.
    last_failure_ = failure && !orva_core::is_cancellation(failure) ? failure : nullptr;
    indexed_ = failure == nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

// Runs under index_mutex_, held by ensure_indexed. It leaves either a filled data store or a
// complete memory_.
orva_core::Task<void> AurelioSemanticRouter::build_index() {
  const auto& store = options_.data_store;
  // The count alone decides: a store with as many records as there are utterances is used as it
  // stands, and no text is encoded.
  if (store != nullptr && co_await store->count() == utterances_.size()) {
    logger()->debug("The data store already holds the %d utterances", static_cast<int>(utterances_.size()));
    co_return;
  }
  std::vector<std::string> texts;
  texts.reserve(utterances_.size());
  for (const auto& u : utterances_) texts.push_back(u.text);
  logger()->debug("Indexing %d utterances, %d at a time", static_cast<int>(texts.size()),
                  static_cast<int>(options_.batch_size));
  std::vector<Vector> vectors = co_await options_.encoder->encode_texts(std::move(texts), options_.batch_size);
  // Vectors and utterances are paired by position below, so the two lists must have the same
  // length.
  if (vectors.size() != utterances_.size()) throw std::logic_error("The encoder returned too few vectors.");
  if (store != nullptr) {
    co_await store->ensure_index(options_.encoder->em_invoker()->dimensions());
    std::vector<orva_datastore::VectorRecord> records;
    std::size_t position = 0;
    std::string last;
    for (std::size_t i = 0; i < utterances_.size(); ++i) {
      // Numbers the texts within a label and restarts at 0 when the label changes: the four chart
      // texts of the multimodal preset become chart-0 to chart-3, then comes data_visualization-0.
      position = utterances_[i].label == last ? position + 1 : 0;
      last = utterances_[i].label;
      records.push_back({.id = utterances_[i].label + "-" + std::to_string(position),
                         .content = utterances_[i].text,
                         .metadata = Json{{"route", utterances_[i].label}},
                         .vector = std::move(vectors[i])});
    }
    co_await store->add(std::move(records));
    co_return;
  }
  // The index is filled privately and published at the end, so an unusable vector throws before
  // memory_ is touched.
  auto index = std::make_shared<MemoryIndex>();
  for (std::size_t i = 0; i < utterances_.size(); ++i) {
    index->labels.push_back(utterances_[i].label);
    index->unit_vectors.push_back(unit(std::move(vectors[i]), options_.encoder->em_invoker()));
  }
  std::lock_guard lock(mutex_);
  memory_ = std::move(index);
}

orva_core::Task<AurelioSemanticRouter::Match> AurelioSemanticRouter::nearest(Vector vector) {
  co_await ensure_indexed();
  if (const auto& store = options_.data_store) {
    const auto matches = co_await store->query_by_vector(std::move(vector), 1);
    // A match without a string "route" in its metadata is treated like no match, since no label
    // can be read from it.
    if (matches.empty() || !matches[0].metadata.contains("route") || !matches[0].metadata["route"].is_string()) {
      co_return Match{default_route(), -1.0};
    }
    co_return Match{matches[0].metadata["route"].get<std::string>(), matches[0].score};
  }
  // The pointer is copied under the lock and the scan runs without it; the copy keeps the index
  // alive. It is set here, because ensure_indexed has succeeded and there is no store.
  std::shared_ptr<const MemoryIndex> index;
  {
    std::lock_guard lock(mutex_);
    index = memory_;
  }
  const Vector query = unit(std::move(vector), options_.encoder->em_invoker());
  // Cosines lie between -1 and 1, so -2 loses to the first utterance compared.
  Match best{default_route(), -2.0};
  for (std::size_t i = 0; i < index->unit_vectors.size(); ++i) {
    const Vector& u = index->unit_vectors[i];
    if (u.size() != query.size()) {
      unusable_embedding(options_.encoder->em_invoker(), "The image's embedding has " + std::to_string(query.size()) +
                                                             " values; the utterances' have " +
                                                             std::to_string(u.size()) + ".");
    }
    double dot = 0.0;
    // Both vectors have length 1, so the dot product is their cosine: (0.6, 0.8) against (1, 0)
    // gives 0.6.
    for (std::size_t k = 0; k < u.size(); ++k) dot += static_cast<double>(u[k]) * query[k];
    // The strict comparison keeps the earlier utterance on a tie, so the preset's order decides.
    if (dot > best.score) best = Match{index->labels[i], dot};
  }
  co_return best;
}

orva_core::Task<void> AurelioSemanticRouter::prepare() {
  co_await ensure_indexed();
}

// The image is encoded before the index is looked at, so an image that cannot be embedded fails
// without starting a build.
orva_core::Task<std::string> AurelioSemanticRouter::route(orva_inference::Attachment attachment) {
  Vector vector = co_await options_.encoder->encode_image(std::move(attachment));
  const Match best = co_await nearest(std::move(vector));
  // A score equal to the threshold still counts as a match.
  if (best.score < options_.score_threshold) {
    logger()->debug("Best score %.3f is below %.3f; taking the default route", best.score, options_.score_threshold);
    co_return default_route();
  }
  co_return best.label;
}

}  // namespace orva_pipeline::router::aurelio_semantic_router
