/*
 * Groups processor classes into families and picks, at build time, the class that serves a
 * requested backend. As classes are declared, register_in_family finds the family base of each and
 * files concrete classes in that family's map, which lives in the ToolkitRegistry. The build and
 * list functions read the same map, so a backend has to be declared before it can be built or
 * listed. The descriptor hooks the lookup into the toolkit's general build path for family bases,
 * while other classes are built the ordinary way.
 */
#include "orva_multimodal/media_toolkit/processor/backend_selectable_processor.hpp"

#include <algorithm>
#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"

namespace orva_multimodal::media_toolkit {

namespace detail {

// Enters a class below BackendSelectableProcessor into its family's backend map; run by
// ToolkitRegistry::declare right after the class was entered by name.
void register_in_family(ToolkitRegistry& registry, const ToolkitClass& cls) {
  using processor::BackendSelectableProcessor;
  // get_family_base hands back the class itself both when it is a family base and when it has no
  // family, so the address comparison below covers both cases and is_family_base then tells them
  // apart.
  const ToolkitClass& family = BackendSelectableProcessor::get_family_base(registry, cls);
  if (&family == &cls) {
    // A family base starts with an empty map; declaring the same name again drops the backends
    // filed before.
    if (BackendSelectableProcessor::is_family_base(cls)) registry.family_for_update(cls.name) = {};
    return;
  }
  // Abstract classes between the family base and the concrete backends are left out of the map and
  // need no key.
  if (cls.is_abstract) return;
  const auto key = registry.backend_of(cls);
  if (!key || key->text().empty()) {
    throw orva_core::TypeError(cls.name + " must define class variable BACKEND to be auto-registered under family " +
                               family.name + ".");
  }
  auto& map = registry.family_for_update(family.name);
  const auto same_key = [&](const auto& entry) { return entry.first == *key; };
  // The search compares keys, not class names, and runs before the insertion, so a refused
  // duplicate leaves the earlier entry in place.
  if (const auto it = std::find_if(map.backends.begin(), map.backends.end(), same_key); it != map.backends.end()) {
    throw orva_core::OptionValueError("Duplicate backend '" + key->text() + "' for family '" + family.name +
                                      "'. Already registered by " + it->second->name + ".");
  }
  // The map keeps a pointer to the class, so cls must stay at this address for as long as the
  // registry is used.
  map.backends.emplace_back(*key, &cls);
  const bool declares_default = registry.is_default_of(cls);
  // The first backend filed becomes the default by order alone. With A undeclared, then B and C
  // both declaring IS_DEFAULT, A is the default first, B replaces it, and C raises because
  // default_declared is already true.
  if (!map.default_backend) {
    map.default_backend = *key;
    map.default_declared = declares_default;
  } else if (declares_default) {
    if (map.default_declared) {
      throw orva_core::OptionValueError("Duplicate IS_DEFAULT=True for family '" + family.name + "': '" + cls.name +
                                        "' conflicts with already-default backend '" + map.default_backend->text() +
                                        "'. Only one backend may declare IS_DEFAULT=True per family.");
    }
    // A declared default replaces one that registration order only implied.
    map.default_backend = *key;
    map.default_declared = true;
  }
}

}  // namespace detail

namespace processor {

// Only a direct base counts: a class two levels below BackendSelectableProcessor is a member of a
// family, not a family of its own.
bool BackendSelectableProcessor::is_family_base(const ToolkitClass& cls) {
  return std::find(cls.bases.begin(), cls.bases.end(), BACKEND_SELECTABLE_PROCESSOR) != cls.bases.end();
}

const ToolkitClass& BackendSelectableProcessor::get_family_base(const ToolkitRegistry& registry,
                                                                const ToolkitClass& cls) {
  if (is_family_base(cls)) return cls;
  const auto* declared = registry.declared_mro(cls.name);
  // The order is computed only when the registry holds no declared one, and it is kept in a local
  // so that the loop below can refer to it without a copy.
  const auto order = declared != nullptr ? std::vector<std::string>{} : registry.mro(cls.name);
  for (const auto& name : declared != nullptr ? *declared : order) {
    const ToolkitClass* c = registry.find(name);
    if (c != nullptr && is_family_base(*c)) return *c;
  }
  return cls;
}

std::vector<std::string> BackendSelectableProcessor::list_backends(const ToolkitRegistry& registry,
                                                                   const ToolkitClass& cls) {
  std::vector<std::string> out;
  if (const auto* family = registry.family(get_family_base(registry, cls).name)) {
    for (const auto& [key, backend_cls] : family->backends) out.push_back(key.text());
  }
  return out;
}

// A concrete backend answers with an empty list here, whereas list_backends would give it the keys
// of its whole family.
std::vector<std::string> BackendSelectableProcessor::list_available_backends(const ToolkitRegistry& registry,
                                                                             const ToolkitClass& cls) {
  return is_family_base(cls) ? list_backends(registry, cls) : std::vector<std::string>{};
}

ToolkitPtr BackendSelectableProcessor::build(const ToolkitRegistry& registry, const ToolkitClass& cls,
                                             const std::optional<BackendKey>& backend,
                                             const orva_core::Kwargs& options) {
  const auto* family = registry.family(get_family_base(registry, cls).name);
  // An explicit backend wins over the family's default; with neither, key stays empty and the
  // lookup is skipped.
  const std::optional<BackendKey> key = backend ? backend : (family ? family->default_backend : std::nullopt);
  const ToolkitClass* chosen = nullptr;
  if (key && family != nullptr) {
    for (const auto& [k, backend_cls] : family->backends) {
      if (k == *key) chosen = backend_cls;
    }
  }
  // Reached for an unknown key, a family without backends and a class without a family map alike;
  // in the last two cases the listed choices are empty.
  if (chosen == nullptr) {
    orva_core::Json keys = orva_core::Json::array();
    for (const auto& k : list_backends(registry, cls)) keys.push_back(k);
    throw exceptions::ComponentConfigError(
        {.component = cls.name,
         .parameter = "backend",
         .next_step = "Select one of the registered backends: " + orva_core::py_str(keys) + ".",
         .debug_info = {{"operation", "media_toolkit.build"}, {"stage", "configure"}}});
  }
  return chosen->construct(options);
}

ToolkitClass BackendSelectableProcessor::descriptor() {
  ToolkitClass cls = toolkit_class<BackendSelectableProcessor>(
      std::string(BACKEND_SELECTABLE_PROCESSOR), "orva_multimodal.media_toolkit.processor.base_processor");
  cls.build_from_registry = [](const ToolkitClass& self, const ToolkitRegistry& registry,
                               const std::optional<BackendKey>& backend, const orva_core::Kwargs& options) {
    // The hook receives the class being built as self, so a concrete class that carries this hook
    // takes the root's build path instead of being swapped for another backend of its family.
    if (is_family_base(self)) return build(registry, self, backend, options);
    return media_toolkit_root().build_from_registry(self, registry, backend, options);
  };
  cls.list_available_backends = [](const ToolkitClass& self, const ToolkitRegistry& registry) {
    return list_available_backends(registry, self);
  };
  return cls;
}

}  // namespace processor

}  // namespace orva_multimodal::media_toolkit
