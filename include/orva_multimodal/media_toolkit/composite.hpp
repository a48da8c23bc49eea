// orva_multimodal/media_toolkit/composite.hpp: the mixin of toolkit components that drive other toolkit
// components (segmenters, keyframe extractors). A composite asks for a nested processor by registered class
// name; the mixin routes the family to a backend key, checks it against the family's registered keys (an
// implicit key the family lacks falls back with a warning), builds it through the registry and caches it per
// (class name, resolved key).
//   class MySegmenter : public virtual MediaToolkit, public CompositeMediaMixin { ... };
//   auto clip = segmenter->get_processor("VideoClipProcessor");            // built once, then cached
//   segmenter->configure_processor_backends({{"VideoClipProcessor", MediaBackend::GSTREAMER}});
//   segmenter->remap_backends({{"gstreamer", "other"}}, /*propagate=*/true);  // nested composites too
// The mixin is a plain second base beside MediaToolkit. A composite's descriptor takes its build hook
// from `CompositeMediaMixin::build_from_registry_hook()`, which keeps the backend given to
// MediaToolkit::build as the composite default and remembers the registry the composite was built from.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/kwargs.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"

namespace orva_multimodal::media_toolkit {

inline constexpr std::string_view COMPOSITE_MEDIA_MIXIN = "CompositeMediaMixin";

// Per-family backend overrides, in the caller's order (a none backend is an override too).
using ProcessorBackends = std::vector<std::pair<std::string, std::optional<BackendKey>>>;
// A remap table: source key -> target key, in the caller's order.
using BackendRemap = std::vector<std::pair<BackendKey, BackendKey>>;

class CompositeMediaMixin {
 public:
  virtual ~CompositeMediaMixin() = default;

  // The composite default: the backend of every nested family without an override.
  std::optional<BackendKey> backend;

  // The build hook of every composite descriptor: constructs through the next class's hook, then stores
  // `backend` (when given) as the composite default and keeps `registry` for nested builds.
  static BuildFromRegistryFn build_from_registry_hook();

  // The cached nested processor of `class_name` for its resolved backend; `options` reach it only when
  // the entry is built. Unknown name: ComponentConfigError; an explicit backend the family lacks:
  // std::invalid_argument; nothing is tracked or cached then.
  ToolkitPtr get_processor(const std::string& class_name, const std::optional<BackendKey>& backend = std::nullopt,
                           const orva_core::Kwargs& options = {});
  // As get_processor, but a new processor every time; the cache is neither read nor written.
  virtual ToolkitPtr build_processor(const std::string& class_name,
                                     const std::optional<BackendKey>& backend = std::nullopt,
                                     const orva_core::Kwargs& options = {});
  // The tracked class names, sorted.
  [[nodiscard]] std::vector<std::string> list_processors() const;
  // Each tracked class name (sorted) -> its routed and remapped key, without check or fall-back.
  [[nodiscard]] std::vector<std::pair<std::string, std::optional<BackendKey>>> processor_backend_map() const;

  // Overrides before use: each pair is checked (not remapped), stored and its cache entries dropped, in
  // order; pairs before a failing one stay applied.
  void configure_processor_backends(const ProcessorBackends& backends);
  // Override after use. Without propagation the family must be tracked here ("Cannot set backend ...").
  // With propagation every composite reached through the caches (each once) that tracks the family takes
  // it; the check depends only on the family and key, so a refusal comes before any change.
  void set_processor_backend(const std::string& class_name, const std::optional<BackendKey>& backend,
                             bool propagate = false);
  // Merges `mapping` into the remap table and empties the cache. Every tracked family's remapped key is
  // checked first; with propagation every composite of the traversal is checked before any changes, so a
  // refusal leaves all of them as they were.
  void remap_backends(const BackendRemap& mapping, bool propagate = false);

  // Routing state, for introspection and tests.
  [[nodiscard]] const ProcessorBackends& processor_backends() const noexcept { return processor_backends_; }
  [[nodiscard]] const BackendRemap& backend_remap() const noexcept { return backend_remap_; }
  // The cache keys in insertion order.
  [[nodiscard]] std::vector<std::pair<std::string, std::optional<BackendKey>>> cached_keys() const;
  // The registry nested processors are built from (the process-wide one unless built from another).
  [[nodiscard]] const ToolkitRegistry& toolkit_registry() const;
  void set_toolkit_registry(const ToolkitRegistry& registry) noexcept { registry_ = &registry; }

  // ---- steps open to composite subclasses ----
  void _track_processor(const std::string& class_name);
  [[nodiscard]] std::optional<BackendKey> _apply_backend_remap(const std::optional<BackendKey>& backend) const;
  // A none key passes; an empty family list passes; an unlisted key: std::invalid_argument.
  void _validate_resolved_backend(const std::string& class_name,
                                  const std::optional<BackendKey>& resolved_backend) const;
  [[nodiscard]] std::optional<BackendKey> _resolve_processor_backend(
      const std::string& class_name, const std::optional<BackendKey>& backend = std::nullopt) const;
  [[nodiscard]] std::optional<BackendKey> _resolve_backend_readonly(const std::string& class_name) const;
  // Drops the entries of one class name, or the whole cache when none is given.
  void _invalidate_processor_cache(const std::optional<std::string>& class_name = std::nullopt);
  // The cached values that are themselves composites, in cache order.
  [[nodiscard]] std::vector<std::shared_ptr<CompositeMediaMixin>> _get_cached_composite_children() const;
  // Checks a local remap against every tracked family without changing anything.
  void _check_remap(const BackendRemap& mapping) const;
  // Checks, then merges `mapping` and empties the cache.
  void _apply_remap_locally(const BackendRemap& mapping);

 protected:
  CompositeMediaMixin() = default;

 private:
  [[nodiscard]] const std::optional<BackendKey>* override_for(const std::string& class_name) const;
  void store_override(const std::string& class_name, const std::optional<BackendKey>& backend);
  void set_processor_backend_recursive(const std::string& class_name, const std::optional<BackendKey>& backend,
                                       std::set<const CompositeMediaMixin*>& visited);
  void collect_traversal(std::vector<CompositeMediaMixin*>& out, std::set<const CompositeMediaMixin*>& visited);

  using CacheKey = std::pair<std::string, std::optional<BackendKey>>;
  ProcessorBackends processor_backends_;
  BackendRemap backend_remap_;
  std::set<std::string> used_processors_;
  std::vector<std::pair<CacheKey, ToolkitPtr>> processor_cache_;  // insertion order
  const ToolkitRegistry* registry_ = nullptr;
};

}  // namespace orva_multimodal::media_toolkit
