// orva_core/class_registry.hpp: the one class descriptor and the one registry template.
//   using WidgetClass = orva_core::ClassDescriptor<Widget>;
//   WidgetClass cls = orva_core::class_descriptor<Gauge>();     // kClassName, kParameters, from_kwargs
//   orva_core::ClassRegistry<WidgetClass> registry("widget");
//   registry.add(std::move(cls));                                // entered now
//   registry.add("pkg.Dial", [] { return orva_core::class_descriptor<Dial>(); });   // loaded on first use
//   std::shared_ptr<Widget> w = registry.load("Gauge").construct({{"size", 3}});
//   auto& all = orva_core::process_registry<orva_core::ClassRegistry<WidgetClass>, &register_widgets>();
// Every class a builder, a registry or an option can name derives from orva_core::Object and is described
// by a ClassDescriptor: its name, its constructor's parameter list, construction from keyword options, its
// preset constructor when it has one, and its bases by name. A family that needs more per class (the
// toolkit's backend keys and class operations) passes a Traits struct whose members the descriptor
// inherits. A registry is filled by explicit registration functions, once, on first use; tests make
// their own instance or replace one entry with ClassRegistry::ScopedEntry. Filled, then only read.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"

namespace orva_core {

// No per-class data beyond the descriptor's own.
struct NoClassTraits {};

namespace detail {
template <class Traits>
std::vector<std::string> default_bases() {
  if constexpr (requires { Traits::default_bases(); }) {
    return Traits::default_bases();
  } else {
    return {};
  }
}
}  // namespace detail

// The descriptor of a class whose objects are `Base`s. An aggregate: build it with designated
// initialisers (`{.name = "X", .module = "pkg", .bases = {"Root"}}`); Traits' members are set after.
template <class Base, class Traits = NoClassTraits>
struct ClassDescriptor : Traits {
  using object_type = Base;

  std::string name;      // the simple class name (the key messages and logs use)
  std::string module;    // dotted module path; empty when the class is not importable by path
  std::string qualname;  // the name within its module; `name` when empty
  bool is_abstract = false;
  // Direct bases in declaration order, by class name.
  std::vector<std::string> bases = detail::default_bases<Traits>();
  // The constructor's parameters in declaration order (what a builder's argument check reads).
  ParameterList parameters;
  // Construction from named options (the class's from_kwargs, reading through `parameters`); empty for an
  // abstract class.
  std::function<std::shared_ptr<Base>(const Kwargs&)> construct;
  // The preset constructor (preset name, then named options); empty when the class has none.
  std::function<std::shared_ptr<Base>(const std::string& preset, const Kwargs& kwargs)> from_preset;

  [[nodiscard]] bool has_from_preset() const noexcept { return static_cast<bool>(from_preset); }
  [[nodiscard]] const std::string& qualified_name() const noexcept { return qualname.empty() ? name : qualname; }
  // The same class: same module path and qualified name.
  [[nodiscard]] bool same_class(const ClassDescriptor& other) const noexcept {
    return module == other.module && qualified_name() == other.qualified_name();
  }
};

// A class that declares `kClassName`, `kParameters` and `from_kwargs` (the usual shape).
template <class C>
concept DescribedClass = requires(const Kwargs& kwargs) {
  { C::kClassName } -> std::convertible_to<std::string_view>;
  ParameterList(C::kParameters);
  C::from_kwargs(kwargs);
};

// The descriptor of C from its declarations (bases and preset constructor are left to the caller).
template <class C, class Base = typename std::pointer_traits<decltype(C::from_kwargs(Kwargs{}))>::element_type,
          class Traits = NoClassTraits>
  requires DescribedClass<C>
ClassDescriptor<Base, Traits> class_descriptor() {
  ClassDescriptor<Base, Traits> cls{.name = std::string(C::kClassName), .parameters = ParameterList(C::kParameters)};
  cls.construct = [](const Kwargs& kwargs) -> std::shared_ptr<Base> { return C::from_kwargs(kwargs); };
  return cls;
}

// A table of class descriptors by key, in insertion order. An entry is a descriptor entered at once, or a
// loader that gives it on first use (run once; a loader that throws runs again next time). A key nobody
// entered is refused by the registry's `unknown` function (default: std::out_of_range naming the kind).
template <class Descriptor>
class ClassRegistry {
  struct Entry;

 public:
  using Loader = std::function<Descriptor()>;
  // Throws the registry's own error for a key it does not hold.
  using UnknownKey = std::function<void(std::string_view key)>;

  explicit ClassRegistry(std::string kind = "class", UnknownKey unknown = {})
      : kind_(std::move(kind)), unknown_(std::move(unknown)) {}
  ClassRegistry(const ClassRegistry&) = delete;
  ClassRegistry& operator=(const ClassRegistry&) = delete;
  virtual ~ClassRegistry() = default;

  // Enters `cls` under its name. Returns the entry and true, or the entry already under that name and
  // false (the caller decides whether that is a duplicate).
  std::pair<const Descriptor*, bool> enter(Descriptor cls) {
    std::string key = cls.name;
    return enter(std::move(key), std::move(cls));
  }
  std::pair<const Descriptor*, bool> enter(std::string key, Descriptor cls) {
    if (Entry* existing = entry(key)) return {existing->loaded(), false};
    auto fresh = std::make_unique<Entry>();
    fresh->cls = std::move(cls);
    fresh->done = true;
    std::call_once(fresh->once, [] {});
    return {&*insert(std::move(key), std::move(fresh))->cls, true};
  }
  // Enters a loader under `key`; a key already entered is a std::logic_error.
  void add(std::string key, Loader loader) {
    if (contains(key)) throw std::logic_error("A " + kind_ + " is already registered for " + key);
    auto fresh = std::make_unique<Entry>();
    fresh->loader = std::move(loader);
    insert(std::move(key), std::move(fresh));
  }

  [[nodiscard]] bool contains(std::string_view key) const noexcept { return index_.find(key) != index_.end(); }
  // The descriptor under `key` when it is entered or already loaded; else null. Runs no loader.
  [[nodiscard]] const Descriptor* find(std::string_view key) const noexcept {
    const Entry* e = entry(key);
    return e == nullptr ? nullptr : e->loaded();
  }
  // The descriptor under `key`, running its loader the first time. A missing key: the `unknown` error.
  const Descriptor& load(std::string_view key) {
    Entry* e = entry(key);
    if (e == nullptr) raise_unknown(key);
    std::call_once(e->once, [&] {
      ++e->runs;
      e->cls = e->loader();
      e->done = true;
    });
    return *e->cls;
  }
  // Like load, for a registry whose entries are all entered (no loader runs).
  [[nodiscard]] const Descriptor& get(std::string_view key) const {
    const Descriptor* cls = find(key);
    if (cls == nullptr) raise_unknown(key);
    return *cls;
  }
  // Whether the entry under `key` holds its descriptor.
  [[nodiscard]] bool loaded(std::string_view key) const noexcept { return find(key) != nullptr; }
  // How many times the loader of `key` has run (failed runs included).
  [[nodiscard]] int load_count(std::string_view key) const noexcept {
    const Entry* e = entry(key);
    return e == nullptr ? 0 : e->runs.load();
  }
  // Every key in insertion order.
  [[nodiscard]] std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(order_.size());
    for (const auto& [key, e] : order_) out.push_back(key);
    return out;
  }
  [[nodiscard]] std::size_t size() const noexcept { return order_.size(); }
  [[nodiscard]] const std::string& kind() const noexcept { return kind_; }

  // The registry's error for a key it does not hold.
  [[noreturn]] void raise_unknown(std::string_view key) const {
    if (unknown_) unknown_(key);
    throw std::out_of_range("Unknown " + kind_ + ": '" + std::string(key) + "'");
  }

  // Tests: while alive, `key` of `registry` has `loader` (a fresh entry, not yet loaded); then the entry
  // it replaced (or none) is put back. Not for concurrent use with look-ups.
  class ScopedEntry {
   public:
    ScopedEntry(ClassRegistry& registry, std::string key, Loader loader) : registry_(registry), key_(std::move(key)) {
      auto fresh = std::make_unique<Entry>();
      fresh->loader = std::move(loader);
      previous_ = registry_.swap_entry(key_, std::move(fresh));
    }
    ~ScopedEntry() { registry_.swap_entry(key_, std::move(previous_)); }
    ScopedEntry(const ScopedEntry&) = delete;
    ScopedEntry& operator=(const ScopedEntry&) = delete;

   private:
    ClassRegistry& registry_;
    std::string key_;
    std::unique_ptr<Entry> previous_;
  };

 private:
  struct Entry {
    Loader loader;
    std::once_flag once;
    std::optional<Descriptor> cls;
    std::atomic<int> runs{0};
    std::atomic<bool> done{false};
    [[nodiscard]] const Descriptor* loaded() const noexcept { return done ? &*cls : nullptr; }
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  Entry* insert(std::string key, std::unique_ptr<Entry> fresh) {
    Entry* raw = fresh.get();
    index_.emplace(key, raw);
    order_.emplace_back(std::move(key), std::move(fresh));
    return raw;
  }
  [[nodiscard]] Entry* entry(std::string_view key) const noexcept {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }
  // Puts `fresh` under `key` (none: removes the key) and gives back what was there.
  std::unique_ptr<Entry> swap_entry(const std::string& key, std::unique_ptr<Entry> fresh) {
    auto it = std::find_if(order_.begin(), order_.end(), [&](const auto& row) { return row.first == key; });
    std::unique_ptr<Entry> previous;
    if (it != order_.end()) {
      previous = std::move(it->second);
      if (fresh) {
        index_[key] = fresh.get();
        it->second = std::move(fresh);
      } else {
        index_.erase(key);
        order_.erase(it);
      }
    } else if (fresh) {
      insert(key, std::move(fresh));
    }
    return previous;
  }

  std::string kind_;
  UnknownKey unknown_;
  std::vector<std::pair<std::string, std::unique_ptr<Entry>>> order_;
  std::unordered_map<std::string, Entry*, TextHash, std::equal_to<>> index_;
};

// The process-wide instance of a registry type, filled by `Fill` once (std::call_once) the first time it is
// consulted. A registration function must not consult the registry it fills through this call.
template <class Registry, void (*Fill)(Registry&)>
Registry& process_registry() {
  static Registry registry;
  static std::once_flag once;
  std::call_once(once, [] { Fill(registry); });
  return registry;
}

}  // namespace orva_core
