/*
 * Lets a toolkit build, cache and re-route the nested processors it uses. A request resolves a
 * backend from the explicit argument, the per-class override or the composite's own backend,
 * passes it through the remap table, and then builds through the registry. Classes requested are
 * remembered in used_processors_, which later routing changes and reports rely on. Changing a
 * route must also drop the affected cache entries, or get_processor would go on returning
 * instances built for the old backend. Propagated changes reach only nested composites that are
 * still cached.
 */
#include "orva_multimodal/media_toolkit/composite.hpp"

#include <algorithm>
#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/media_toolkit/processor/backend_selectable_processor.hpp"

namespace orva_multimodal::media_toolkit {

namespace {

using processor::BackendSelectableProcessor;

// Goes through Json so that error texts show the keys as a Python list literal.
std::string backends_literal(const std::vector<std::string>& keys) {
  orva_core::Json list = orva_core::Json::array();
  for (const auto& k : keys) list.push_back(k);
  return orva_core::py_repr(list);
}

bool contains(const std::vector<std::string>& keys, const std::optional<BackendKey>& key) {
  return key && std::find(keys.begin(), keys.end(), key->text()) != keys.end();
}

// The target of `key` in `table`, when it has one.
const BackendKey* lookup(const BackendRemap& table, const BackendKey& key) {
  // The first matching source wins. The pointer refers into the table, so it must not be kept
  // across a change to it.
  for (const auto& [source, target] : table) {
    if (source == key) return &target;
  }
  return nullptr;
}

}  // namespace

BuildFromRegistryFn CompositeMediaMixin::build_from_registry_hook() {
  return [](const ToolkitClass& self, const ToolkitRegistry& registry, const std::optional<BackendKey>& backend,
            const orva_core::Kwargs& options) -> ToolkitPtr {
    // The next class after the mixin in the method order that replaces the hook; else the root's.
    const BuildFromRegistryFn* next = &media_toolkit_root().build_from_registry;
    // The search starts after the mixin because classes before it may carry this same hook, and
    // picking one of those would recurse without end. If the mixin is not in the order, the loop
    // does not run and the root's hook is used.
    const auto order = registry.mro(self.name);
    const auto mixin = std::find(order.begin(), order.end(), COMPOSITE_MEDIA_MIXIN);
    for (auto it = mixin == order.end() ? order.end() : mixin + 1; it != order.end(); ++it) {
      const ToolkitClass* c = registry.find(*it);
      if (c != nullptr && c->build_from_registry) {
        next = &c->build_from_registry;
        break;
      }
    }
    ToolkitPtr built = (*next)(self, registry, backend, options);
    // Registry and backend are attached only once the object exists, so a constructor cannot rely
    // on them. Without a requested backend the object keeps the one it already has.
    if (auto* composite = dynamic_cast<CompositeMediaMixin*>(built.get())) {
      composite->set_toolkit_registry(registry);
      if (backend) composite->backend = backend;
    }
    return built;
  };
}

const ToolkitRegistry& CompositeMediaMixin::toolkit_registry() const {
  return registry_ != nullptr ? *registry_ : MediaToolkit::registry();
}

// ---- resolution ----

const std::optional<BackendKey>* CompositeMediaMixin::override_for(const std::string& class_name) const {
  // Has three outcomes: a null pointer means no override, a pointer to an empty optional means the
  // class is deliberately routed to no backend, and otherwise a key is set. Only the first lets
  // callers fall back to the composite's backend.
  for (const auto& [name, key] : processor_backends_) {
    if (name == class_name) return &key;
  }
  return nullptr;
}

void CompositeMediaMixin::store_override(const std::string& class_name, const std::optional<BackendKey>& key) {
  for (auto& [name, stored] : processor_backends_) {
    if (name == class_name) {
      stored = key;
      return;
    }
  }
  processor_backends_.emplace_back(class_name, key);
}

void CompositeMediaMixin::_track_processor(const std::string& class_name) {
  used_processors_.insert(class_name);
}

std::optional<BackendKey> CompositeMediaMixin::_apply_backend_remap(const std::optional<BackendKey>& key) const {
  if (!key) return std::nullopt;
  // Applies a single step: with a->b and b->c in the table, "a" resolves to "b", not "c".
  const BackendKey* target = lookup(backend_remap_, *key);
  return target != nullptr ? *target : *key;
}

void CompositeMediaMixin::_validate_resolved_backend(const std::string& class_name,
                                                     const std::optional<BackendKey>& resolved) const {
  if (!resolved) return;
  const auto available = toolkit_registry().available_backends_for(class_name);
  // An empty list means the class names no backends, so any key passes.
  if (available.empty() || contains(available, resolved)) return;
  throw orva_core::OptionValueError(class_name + " does not support backend '" + resolved->text() +
                                    "'. Available backends: " + backends_literal(available));
}

std::optional<BackendKey> CompositeMediaMixin::_resolve_processor_backend(
    const std::string& class_name, const std::optional<BackendKey>& explicit_backend) const {
  // The explicit argument beats the override, which beats the composite's backend. An override
  // holding no key still counts and stops the search.
  std::optional<BackendKey> raw;
  if (explicit_backend) {
    raw = explicit_backend;
  } else if (const auto* entry = override_for(class_name)) {
    raw = *entry;
  } else {
    raw = backend;
  }
  std::optional<BackendKey> resolved = _apply_backend_remap(raw);
  const ToolkitRegistry& registry = toolkit_registry();
  const auto available = registry.available_backends_for(class_name);
  if (available.empty() || !resolved || contains(available, resolved)) return resolved;
  // A caller who named a backend gets an error instead of a silent substitute. The conditions
  // checked above guarantee that the call throws.
  if (explicit_backend) {
    _validate_resolved_backend(class_name, resolved);  // throws: the family lacks the remapped key
  }
  // Tries the family default, then the key as it was before remapping, then the first backend
  // listed. If "a" was remapped to "b" and only "a" and "c" exist, the result is "a" unless the
  // family has a usable default.
  std::optional<BackendKey> fallback;
  const ToolkitClass* cls = registry.find(class_name);
  if (cls != nullptr && BackendSelectableProcessor::is_family_base(*cls)) {
    if (const auto* family = registry.family(cls->name);
        family != nullptr && contains(available, family->default_backend)) {
      fallback = family->default_backend;
    }
  }
  if (!fallback && contains(available, raw)) fallback = raw;
  if (!fallback) fallback = BackendKey(available.front());
  // The mixin is not itself a MediaToolkit, so the logger is reached by a cross-cast. The fallback
  // goes ahead without a warning when the cast or the logger is missing.
  if (const auto* self = dynamic_cast<const MediaToolkit*>(this); self != nullptr && self->logger()) {
    self->logger()->warning("Resolved backend '" + resolved->text() + "' is not supported by '" + class_name +
                            "'. Falling back to '" + fallback->text() +
                            "'. Available backends: " + backends_literal(available));
  }
  return fallback;
}

std::optional<BackendKey> CompositeMediaMixin::_resolve_backend_readonly(const std::string& class_name) const {
  // Skips the availability check and the fallback, so the key reported can differ from the one
  // get_processor ends up building with.
  const auto* entry = override_for(class_name);
  return _apply_backend_remap(entry != nullptr ? *entry : backend);
}

// ---- nested processors ----

ToolkitPtr CompositeMediaMixin::get_processor(const std::string& class_name,
                                              const std::optional<BackendKey>& explicit_backend,
                                              const orva_core::Kwargs& options) {
  // Resolution comes before tracking, so a rejected explicit backend does not mark the class as
  // used.
  const auto resolved = _resolve_processor_backend(class_name, explicit_backend);
  _track_processor(class_name);
  CacheKey key{class_name, resolved};
  // The cache is keyed by class and resolved backend only. On a hit the options are ignored, so
  // they matter just for the call that builds the instance.
  for (const auto& [k, processor] : processor_cache_) {
    if (k == key) return processor;
  }
  ToolkitPtr built = toolkit_registry().build(class_name, resolved, options);
  processor_cache_.emplace_back(std::move(key), built);
  return built;
}

ToolkitPtr CompositeMediaMixin::build_processor(const std::string& class_name,
                                                const std::optional<BackendKey>& explicit_backend,
                                                const orva_core::Kwargs& options) {
  // Never reads or fills the cache, so each call builds anew. The class is still tracked, which
  // makes it eligible for set_processor_backend.
  const auto resolved = _resolve_processor_backend(class_name, explicit_backend);
  _track_processor(class_name);
  return toolkit_registry().build(class_name, resolved, options);
}

std::vector<std::string> CompositeMediaMixin::list_processors() const {
  return {used_processors_.begin(), used_processors_.end()};  // std::set keeps them sorted
}

std::vector<std::pair<std::string, std::optional<BackendKey>>> CompositeMediaMixin::processor_backend_map() const {
  std::vector<std::pair<std::string, std::optional<BackendKey>>> out;
  for (const auto& name : used_processors_) out.emplace_back(name, _resolve_backend_readonly(name));
  return out;
}

std::vector<std::pair<std::string, std::optional<BackendKey>>> CompositeMediaMixin::cached_keys() const {
  std::vector<CacheKey> out;
  out.reserve(processor_cache_.size());
  for (const auto& [key, processor] : processor_cache_) out.push_back(key);
  return out;
}

void CompositeMediaMixin::_invalidate_processor_cache(const std::optional<std::string>& class_name) {
  if (!class_name) {
    processor_cache_.clear();
    return;
  }
  // Drops the class's entries for every backend. Callers that hold a processor keep it alive
  // through their shared pointer.
  std::erase_if(processor_cache_, [&](const auto& entry) { return entry.first.first == *class_name; });
}

std::vector<std::shared_ptr<CompositeMediaMixin>> CompositeMediaMixin::_get_cached_composite_children() const {
  std::vector<std::shared_ptr<CompositeMediaMixin>> out;
  for (const auto& [key, processor] : processor_cache_) {
    if (auto child = std::dynamic_pointer_cast<CompositeMediaMixin>(processor)) out.push_back(std::move(child));
  }
  return out;
}

// ---- routing changes ----

void CompositeMediaMixin::configure_processor_backends(const ProcessorBackends& backends) {
  // Works for classes not used yet, unlike set_processor_backend. Entries are applied in turn, so
  // if the third is rejected the first two stay in force.
  for (const auto& [class_name, key] : backends) {
    _validate_resolved_backend(class_name, key);
    store_override(class_name, key);
    _invalidate_processor_cache(class_name);
  }
}

void CompositeMediaMixin::set_processor_backend(const std::string& class_name, const std::optional<BackendKey>& key,
                                                bool propagate) {
  if (propagate) {
    std::set<const CompositeMediaMixin*> visited;
    set_processor_backend_recursive(class_name, key, visited);
    return;
  }
  // Applies to the direct form only. The propagating form passes over composites that have not
  // used the class.
  if (used_processors_.count(class_name) == 0) {
    throw orva_core::OptionValueError("Cannot set backend for '" + class_name +
                                      "' before it is used. Call get_processor(...) or build_processor(...) first.");
  }
  _validate_resolved_backend(class_name, key);
  store_override(class_name, key);
  _invalidate_processor_cache(class_name);
}

void CompositeMediaMixin::set_processor_backend_recursive(const std::string& class_name,
                                                          const std::optional<BackendKey>& key,
                                                          std::set<const CompositeMediaMixin*>& visited) {
  // Stops a composite reachable by two paths, or by a cycle, from being handled twice.
  if (!visited.insert(this).second) return;
  if (used_processors_.count(class_name) != 0) {
    _validate_resolved_backend(class_name, key);
    store_override(class_name, key);
    // Runs before the children are collected, so cached composites of class_name itself are
    // dropped here and not visited.
    _invalidate_processor_cache(class_name);
  }
  // The children are held here, so each stays alive while the traversal visits it.
  for (const auto& child : _get_cached_composite_children()) {
    child->set_processor_backend_recursive(class_name, key, visited);
  }
}

// Tests, without changing anything, the route each used class would have after the merge: the new
// mapping is consulted before the existing table, as new entries replace old ones.
void CompositeMediaMixin::_check_remap(const BackendRemap& mapping) const {
  for (const auto& name : used_processors_) {
    const auto* entry = override_for(name);
    const std::optional<BackendKey> routed = entry != nullptr ? *entry : backend;
    if (!routed) continue;
    const BackendKey* target = lookup(mapping, *routed);
    if (target == nullptr) target = lookup(backend_remap_, *routed);
    _validate_resolved_backend(name, target != nullptr ? *target : *routed);
  }
}

void CompositeMediaMixin::_apply_remap_locally(const BackendRemap& mapping) {
  // Checking first means a rejected mapping leaves this composite's table and cache untouched.
  _check_remap(mapping);
  // Merges instead of replacing: a table {a->b} given {a->c, d->e} becomes {a->c, d->e}.
  for (const auto& [source, target] : mapping) {
    bool replaced = false;
    for (auto& [s, t] : backend_remap_) {
      if (s == source) {
        t = target;
        replaced = true;
      }
    }
    if (!replaced) backend_remap_.emplace_back(source, target);
  }
  // Clears the whole cache, since a new mapping can change the resolved key of any class.
  _invalidate_processor_cache();
}

void CompositeMediaMixin::collect_traversal(std::vector<CompositeMediaMixin*>& out,
                                            std::set<const CompositeMediaMixin*>& visited) {
  if (!visited.insert(this).second) return;
  // Added before its children, so parents come first in the list.
  out.push_back(this);
  for (const auto& child : _get_cached_composite_children()) child->collect_traversal(out, visited);
}

void CompositeMediaMixin::remap_backends(const BackendRemap& mapping, bool propagate) {
  if (!propagate) {
    _apply_remap_locally(mapping);
    return;
  }
  // Depth first in cache order, each composite once. Every composite is checked before any changes; the
  // nodes stay alive while they are changed because their parents' caches are emptied only after the
  // children were taken (the root's children are held here).
  std::vector<CompositeMediaMixin*> nodes;
  std::set<const CompositeMediaMixin*> visited;
  collect_traversal(nodes, visited);
  for (const auto* node : nodes) node->_check_remap(mapping);
  // nodes holds raw pointers, and applying the mapping to a parent empties the cache that may own
  // its children. All the shared pointers must therefore be collected before the last loop starts.
  std::vector<std::shared_ptr<CompositeMediaMixin>> keep_alive;
  for (auto* node : nodes) {
    for (auto& child : node->_get_cached_composite_children()) keep_alive.push_back(std::move(child));
  }
  for (auto* node : nodes) node->_apply_remap_locally(mapping);
}

}  // namespace orva_multimodal::media_toolkit
