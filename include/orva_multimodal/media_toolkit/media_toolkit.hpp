// orva_multimodal/media_toolkit/media_toolkit.hpp: the root of every media toolkit component, its
// class-name registry and the processing contract (one attachment, a list handled as one input, a batch).
//   auto clipper = MediaToolkit::build("VideoClipProcessor", MediaBackend::GSTREAMER, {{"config", cfg}});
//   MediaValue out = co_await clipper->process(attachment);
//   auto results = co_await clipper->process_batch({a, b});
// Classes enter a ToolkitRegistry through explicit registration functions (see docs/architecture.md,
// "Registries"); the process-wide registry runs the built-in ones when it is first consulted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orva_core/class_registry.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/object.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/constants.hpp"

namespace orva_multimodal::exceptions {
class MultimodalError;
}

namespace orva_multimodal::media_toolkit {

using orva_inference::Attachment;

// The longest normalised MIME type (characters) that passes the form check.
inline constexpr std::size_t MAX_MEDIA_MIME_LENGTH = 127;

// What a component takes and gives: one attachment, or a list (whose elements may again be lists, as when
// one item of a list gives several clips). Only attachments are valid inputs; a nested list is refused.
class MediaValue {
 public:
  // An empty list.
  MediaValue() : value_(std::vector<MediaValue>{}) {}
  MediaValue(Attachment attachment) : value_(std::move(attachment)) {}   // NOLINT(google-explicit-constructor)
  MediaValue(std::vector<MediaValue> list) : value_(std::move(list)) {}  // NOLINT(google-explicit-constructor)
  MediaValue(const std::vector<Attachment>& list);                       // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool is_list() const noexcept { return value_.index() == 1; }
  // The attachment, or null for a list.
  [[nodiscard]] const Attachment* attachment() const noexcept { return std::get_if<Attachment>(&value_); }
  // The list, or null for an attachment.
  [[nodiscard]] const std::vector<MediaValue>* list() const noexcept {
    return std::get_if<std::vector<MediaValue>>(&value_);
  }
  // The attachment; throws std::logic_error for a list.
  [[nodiscard]] const Attachment& as_attachment() const;
  // The list; throws std::logic_error for an attachment.
  [[nodiscard]] const std::vector<MediaValue>& as_list() const;

  bool operator==(const MediaValue&) const = default;

 private:
  std::variant<Attachment, std::vector<MediaValue>> value_;
};

// A backend key: a MediaBackend member or a text; a member and its value text are one key.
class BackendKey {
 public:
  BackendKey(MediaBackend member) : text_(to_string(member)) {}  // NOLINT(google-explicit-constructor)
  BackendKey(std::string text) : text_(std::move(text)) {}       // NOLINT(google-explicit-constructor)
  BackendKey(std::string_view text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  BackendKey(const char* text) : text_(text) {}                  // NOLINT(google-explicit-constructor)
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  bool operator==(const BackendKey&) const = default;

 private:
  std::string text_;
};

class MediaToolkit;
class ToolkitRegistry;
using ToolkitPtr = std::shared_ptr<MediaToolkit>;
struct ToolkitClassTraits;
// The descriptor that stands for a toolkit class in a registry: orva_core's class descriptor (name, module
// path and qualified name, the abstract flag, direct bases by name, construction from named options) with
// the toolkit's own class values and class operations (ToolkitClassTraits).
using ToolkitClass = orva_core::ClassDescriptor<MediaToolkit, ToolkitClassTraits>;

// build_from_registry(cls, registry, backend, options): the replaceable class-level construction hook.
using BuildFromRegistryFn =
    std::function<ToolkitPtr(const ToolkitClass& cls, const ToolkitRegistry& registry,
                             const std::optional<BackendKey>& backend, const orva_core::Kwargs& options)>;
// list_available_backends(cls, registry): the replaceable class-level backend listing.
using ListBackendsFn =
    std::function<std::vector<std::string>(const ToolkitClass& cls, const ToolkitRegistry& registry)>;

// What a toolkit class declares beyond the common descriptor. Bases default to {"MediaToolkit"}; names that
// are not toolkit classes, such as "CompositeMediaMixin", are allowed and take part in the method order only.
struct ToolkitClassTraits {
  static std::vector<std::string> default_bases() { return {"MediaToolkit"}; }
  // Backend-selectable declarations; absent ones are read from the nearest ancestor that declares them.
  std::optional<BackendKey> backend;  // BACKEND
  std::optional<bool> is_default;     // IS_DEFAULT
  // Replaced class operations; empty ones are inherited along the method order.
  BuildFromRegistryFn build_from_registry;
  ListBackendsFn list_available_backends;
};

// Declares a concrete class C (constructed by C::from_kwargs) or an abstract one.
template <class C>
ToolkitClass toolkit_class(std::string name, std::string module, std::vector<std::string> bases = {"MediaToolkit"}) {
  ToolkitClass cls{.name = std::move(name), .module = std::move(module), .bases = std::move(bases)};
  if constexpr (std::is_abstract_v<C>) {
    cls.is_abstract = true;
  } else {
    cls.construct = [](const orva_core::Kwargs& options) -> ToolkitPtr { return C::from_kwargs(options); };
  }
  return cls;
}

// One class-name registry with the backend maps of the processor families. The process-wide one is
// MediaToolkit::registry(); tests make their own. Filled while registration functions run, read afterwards.
class ToolkitRegistry : public orva_core::ClassRegistry<ToolkitClass> {
 public:
  ToolkitRegistry();
  ToolkitRegistry(const ToolkitRegistry&) = delete;
  ToolkitRegistry& operator=(const ToolkitRegistry&) = delete;
  ~ToolkitRegistry();

  // Enters a class (declaring the same class again is a no-op). A different class under a name already
  // present: orva_core::TypeError "Duplicate processor class name ...". A class below
  // BackendSelectableProcessor then joins its family's backend map (TypeError/std::invalid_argument on a
  // missing or duplicate key or a second declared default; the class stays entered by name).
  const ToolkitClass& declare(ToolkitClass cls);

  // find(name) / contains(name) / get(name): the class registry's look-ups.
  // Every registered class name, sorted.
  [[nodiscard]] std::vector<std::string> names() const;

  // Builds the class registered under `class_name` through its build_from_registry. An unknown name:
  // ComponentConfigError (component "Media toolkit", parameter "class_name").
  [[nodiscard]] ToolkitPtr build(std::string_view class_name, const std::optional<BackendKey>& backend = std::nullopt,
                                 const orva_core::Kwargs& options = {}) const;
  // The backend keys of a registered class (a family's keys, else empty); an unknown name as for build.
  [[nodiscard]] std::vector<std::string> available_backends_for(std::string_view class_name) const;

  // The class's method resolution order (C3): the class, then its ancestors; non-toolkit bases appear by
  // name. Computed once when a class is declared.
  [[nodiscard]] std::vector<std::string> mro(std::string_view name) const;
  // The stored method order of a declared class (no copy), or null.
  [[nodiscard]] const std::vector<std::string>* declared_mro(std::string_view name) const noexcept;
  [[nodiscard]] bool is_subclass(std::string_view name, std::string_view base) const;
  // The inherited class operations (never empty: the root's are the last resort).
  [[nodiscard]] const BuildFromRegistryFn& build_from_registry_of(const ToolkitClass& cls) const;
  [[nodiscard]] const ListBackendsFn& list_available_backends_of(const ToolkitClass& cls) const;
  // BACKEND and IS_DEFAULT read through the method order.
  [[nodiscard]] std::optional<BackendKey> backend_of(const ToolkitClass& cls) const;
  [[nodiscard]] bool is_default_of(const ToolkitClass& cls) const;

  // The backend map of one family base, in registration order.
  struct Family {
    std::vector<std::pair<BackendKey, const ToolkitClass*>> backends;
    std::optional<BackendKey> default_backend;
    bool default_declared = false;  // the default came from IS_DEFAULT, not from registration order
  };
  [[nodiscard]] const Family* family(std::string_view family_base) const noexcept;
  Family& family_for_update(const std::string& family_base);

 private:
  // Classes enter only through declare (which resolves their method order).
  using orva_core::ClassRegistry<ToolkitClass>::enter;
  using orva_core::ClassRegistry<ToolkitClass>::add;
  // Text keys looked up by std::string_view without building a std::string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
  // What is resolved once when a class is declared: its method order and the classes whose class
  // operations it inherits, so a build is a look-up.
  struct Resolved {
    const ToolkitClass* cls = nullptr;
    std::vector<std::string> mro;
    const ToolkitClass* build_owner = nullptr;
    const ToolkitClass* list_owner = nullptr;
  };
  [[nodiscard]] std::vector<std::string> compute_mro(const ToolkitClass& cls) const;
  [[nodiscard]] const Resolved* entry(std::string_view name) const noexcept;

  TextMap<Resolved> resolved_;
  TextMap<Family> families_;
};

// The abstract root of every toolkit component. Components are shared objects built in two phases:
// the constructor stores arguments, `_init()` (run by `create`) calls the virtual construction hooks.
class MediaToolkit : public orva_core::Object, public std::enable_shared_from_this<MediaToolkit> {
 public:
  virtual ~MediaToolkit() = default;
  MediaToolkit(const MediaToolkit&) = delete;
  MediaToolkit& operator=(const MediaToolkit&) = delete;

  // Constructs T with `args` and runs its second construction phase.
  template <class T, class... A>
  static std::shared_ptr<T> create(A&&... args) {
    std::shared_ptr<T> object(new T(std::forward<A>(args)...));
    static_cast<MediaToolkit&>(*object)._init();
    return object;
  }

  // The process-wide registry; the first call registers the built-in classes.
  static ToolkitRegistry& registry();
  static ToolkitPtr build(std::string_view class_name, const std::optional<BackendKey>& backend = std::nullopt,
                          const orva_core::Kwargs& options = {}) {
    return registry().build(class_name, backend, options);
  }
  static std::vector<std::string> available_backends_for(std::string_view class_name) {
    return registry().available_backends_for(class_name);
  }

  // class_name() (orva_core::Object): the concrete class's simple name, the registry key and the logger's name.
  // The MIME patterns this component accepts, in the order they are tried ("*/*" here).
  [[nodiscard]] virtual const std::vector<std::string>& supported_mimetypes() const;
  [[nodiscard]] const orva_core::LoggerPtr& logger() const noexcept { return logger_; }

  // True for an empty or absent type, or when the normalised type matches a pattern (shell-style).
  [[nodiscard]] virtual bool is_supported(const Attachment& attachment) const;

  // Checks the MIME types, then awaits `_process` with the same options.
  virtual orva_core::Task<MediaValue> process(MediaValue input, orva_core::Kwargs options = {});
  // Checks every item first, then runs `process` on each in turn; one result per input, in order.
  virtual orva_core::Task<std::vector<MediaValue>> process_batch(std::vector<MediaValue> inputs,
                                                                 orva_core::Kwargs options = {});

  // Throws the first MIME-type error of `input` (one value, or each element of a list) with the
  // "media_toolkit.process" / "validate" context.
  void _validate_mimetype(const MediaValue& input) const;
  // The error for one value, or null when it is accepted.
  [[nodiscard]] std::unique_ptr<exceptions::MultimodalError> _mimetype_error(const MediaValue& value) const;

 protected:
  MediaToolkit() = default;
  // Second construction phase; overrides call their base's `_init()` first (or, for a check that must
  // precede everything, before it). Sets `logger`.
  virtual void _init();

  virtual orva_core::Task<MediaValue> _process(MediaValue input, orva_core::Kwargs options) = 0;
  virtual orva_core::Task<std::vector<MediaValue>> _process_batch(std::vector<MediaValue> inputs,
                                                                  orva_core::Kwargs options);

  orva_core::LoggerPtr logger_;
};

// The descriptor of the root (not entered in any registry): its class operations are the defaults.
const ToolkitClass& media_toolkit_root();
// The registration function of every built-in toolkit class, run once by MediaToolkit::registry().
void register_builtin_toolkit_classes(ToolkitRegistry& registry);

}  // namespace orva_multimodal::media_toolkit
