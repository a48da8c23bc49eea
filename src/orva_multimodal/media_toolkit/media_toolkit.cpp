/*
 * Keeps the registry of toolkit classes and runs the checks that precede processing. Declaring a
 * class fixes its method resolution order and finds which ancestor supplies its build and
 * backend-listing hooks, so bases must be declared before the classes derived from them. Building
 * then calls the inherited hook with the requested class's own descriptor. On the instance side,
 * process and process_batch validate MIME types before handing over to the subclass's _process.
 */
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "../utils/detail/mime.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"

namespace orva_multimodal::media_toolkit {

namespace detail {
// The backend-selectable family registration (backend_selectable_processor.cpp).
void register_in_family(ToolkitRegistry& registry, const ToolkitClass& cls);
}  // namespace detail

namespace {

using exceptions::ComponentConfigError;
using exceptions::MediaInputInvalidError;
using exceptions::MediaInputUnsupportedError;

constexpr std::string_view kRootName = "MediaToolkit";
constexpr std::string_view kNotAttachment = "Provide an Attachment or a list of Attachment objects.";
constexpr std::string_view kBadMimeType = "Provide an attachment with a valid media MIME type.";

// Marked noreturn, so callers can use a looked-up pointer straight after the null check.
[[noreturn]] void raise_unknown_class() {
  throw ComponentConfigError({.component = "Media toolkit",
                              .parameter = "class_name",
                              .next_step = "Select a registered media toolkit class."});
}

}  // namespace

// ---- MediaValue ----

MediaValue::MediaValue(const std::vector<Attachment>& list)
    : value_(std::vector<MediaValue>(list.begin(), list.end())) {}

// The throwing counterpart of attachment(), for callers that already know which form the value
// holds.
const Attachment& MediaValue::as_attachment() const {
  if (const auto* a = attachment()) return *a;
  throw std::logic_error("MediaValue holds a list, not an attachment");
}

const std::vector<MediaValue>& MediaValue::as_list() const {
  if (const auto* l = list()) return *l;
  throw std::logic_error("MediaValue holds an attachment, not a list");
}

// ---- the root descriptor ----

const ToolkitClass& media_toolkit_root() {
  // Supplies both hooks, so any lookup that finds no declaring class can end here. The static
  // keeps its address stable for the pointers handed out to it.
  static const ToolkitClass root = [] {
    ToolkitClass cls{.name = std::string(kRootName),
                     .module = "orva_multimodal.media_toolkit.media_toolkit",
                     .is_abstract = true,
                     .bases = {}};
    cls.build_from_registry = [](const ToolkitClass& self, const ToolkitRegistry& /*registry*/,
                                 const std::optional<BackendKey>& /*backend*/, const orva_core::Kwargs& options) {
      // Checks for a constructor, not the is_abstract flag: a descriptor without construct cannot
      // be built.
      if (!self.construct) {
        throw orva_core::TypeError("Can't instantiate abstract class " + self.name);
      }
      return self.construct(options);
    };
    // CompositeMediaMixin reads an empty list as "no restriction", so any backend key is let
    // through for such a class.
    cls.list_available_backends = [](const ToolkitClass&, const ToolkitRegistry&) {
      return std::vector<std::string>{};
    };
    return cls;
  }();
  return root;
}

// ---- ToolkitRegistry ----

namespace {
template <class Member>
const ToolkitClass* first_declaring(const ToolkitRegistry& registry, const ToolkitClass& cls, Member member) {
  // Tests whether the member is set, not its value: an is_default explicitly set to false still
  // counts as a declaration and ends the search.
  if (cls.*member) return &cls;
  for (const auto& name : registry.mro(cls.name)) {
    // The root is taken from its own accessor, so it is found even when it has not been entered in
    // the registry.
    const ToolkitClass* c = name == kRootName ? &media_toolkit_root() : registry.find(name);
    if (c != nullptr && c->*member) return c;
  }
  return nullptr;
}
}  // namespace

ToolkitRegistry::ToolkitRegistry()
    : ClassRegistry("toolkit class", [](std::string_view /*name*/) { raise_unknown_class(); }) {}

ToolkitRegistry::~ToolkitRegistry() = default;

const ToolkitClass& ToolkitRegistry::declare(ToolkitClass cls) {
  if (cls.name.empty()) throw orva_core::OptionValueError("A toolkit class needs a name.");
  if (const auto* existing = find(cls.name)) {
    // Declaring the same class again is harmless and returns the first entry. Only a different
    // class under the same name is an error.
    if (existing->same_class(cls)) return *existing;
    throw orva_core::TypeError("Duplicate processor class name '" + cls.name + "': already registered by '" +
                               existing->module + "." + existing->qualified_name() +
                               "'. Rename the new class or use a unique name.");
  }
  // Computed before the class is entered, so inconsistent bases throw while the registry is still
  // unchanged.
  Resolved fresh{.mro = compute_mro(cls)};
  const ToolkitClass& entered = *enter(std::move(cls)).first;
  fresh.cls = &entered;
  // Must be stored before the two lookups and the subclass test below. They read the order through
  // mro(), which for a name without an entry would return just that name.
  Resolved& stored = resolved_.emplace(entered.name, std::move(fresh)).first->second;
  stored.build_owner = first_declaring(*this, entered, &ToolkitClass::build_from_registry);
  stored.list_owner = first_declaring(*this, entered, &ToolkitClass::list_available_backends);
  // Excludes the base itself, because is_subclass counts a class as its own subclass.
  if (entered.name != "BackendSelectableProcessor" && is_subclass(entered.name, "BackendSelectableProcessor")) {
    detail::register_in_family(*this, entered);
  }
  return entered;
}

const ToolkitRegistry::Resolved* ToolkitRegistry::entry(std::string_view name) const noexcept {
  const auto it = resolved_.find(name);
  return it == resolved_.end() ? nullptr : &it->second;
}

std::vector<std::string> ToolkitRegistry::names() const {
  std::vector<std::string> out = keys();
  std::sort(out.begin(), out.end());
  return out;
}

ToolkitPtr ToolkitRegistry::build(std::string_view class_name, const std::optional<BackendKey>& backend,
                                  const orva_core::Kwargs& options) const {
  const Resolved* e = entry(class_name);
  if (e == nullptr) raise_unknown_class();
  const ToolkitClass* owner = e->build_owner != nullptr ? e->build_owner : &media_toolkit_root();
  // The hook may come from an ancestor, but it receives the requested class, so an inherited hook
  // constructs the right type.
  return owner->build_from_registry(*e->cls, *this, backend, options);
}

std::vector<std::string> ToolkitRegistry::available_backends_for(std::string_view class_name) const {
  const ToolkitClass* cls = find(class_name);
  if (cls == nullptr) raise_unknown_class();
  return list_available_backends_of(*cls)(*cls, *this);
}

std::vector<std::string> ToolkitRegistry::mro(std::string_view name) const {
  // The root answers even when undeclared, and an unknown name gets an order holding only itself.
  // A typing error in a base name is therefore not noticed here.
  if (const Resolved* e = entry(name)) return e->mro;
  if (name == kRootName) return compute_mro(media_toolkit_root());
  return {std::string(name)};  // a non-toolkit base (a mixin)
}

// Unlike mro(), returns null for a name that was not declared, and points at the stored order
// instead of copying it.
const std::vector<std::string>* ToolkitRegistry::declared_mro(std::string_view name) const noexcept {
  const Resolved* e = entry(name);
  return e == nullptr ? nullptr : &e->mro;
}

std::vector<std::string> ToolkitRegistry::compute_mro(const ToolkitClass& start) const {
  // C3 linearisation: the class, then the merge of its bases' orders and the list of its bases.
  const ToolkitClass* cls = &start;
  std::vector<std::vector<std::string>> seqs;
  for (const auto& base : cls->bases) seqs.push_back(mro(base));
  // The list of bases is merged too, which preserves the order in which they were declared.
  seqs.push_back(cls->bases);
  std::vector<std::string> out{cls->name};
  // For A(B, C) with B and C both derived from R, the sequences are [B, R], [C, R] and [B, C]. B
  // is taken first; R then heads the first sequence but is still in the tail of [C, R], so C goes
  // next and R last.
  for (;;) {
    seqs.erase(std::remove_if(seqs.begin(), seqs.end(), [](const auto& s) { return s.empty(); }), seqs.end());
    if (seqs.empty()) return out;
    const std::string* pick = nullptr;
    for (const auto& seq : seqs) {
      const std::string& head = seq.front();
      // A head found in some tail must wait, as another class has to precede it. Skipping the
      // first element is valid because empty sequences were removed above.
      const bool in_tail = std::any_of(
          seqs.begin(), seqs.end(), [&](const auto& s) { return std::find(s.begin() + 1, s.end(), head) != s.end(); });
      if (!in_tail) {
        pick = &head;
        break;
      }
    }
    if (pick == nullptr)
      throw orva_core::TypeError("Cannot create a consistent method resolution order for " + cls->name);
    // Copied because pick points into a sequence that the loop below erases from.
    const std::string chosen = *pick;
    out.push_back(chosen);
    for (auto& seq : seqs) {
      if (!seq.empty() && seq.front() == chosen) seq.erase(seq.begin());
    }
  }
}

bool ToolkitRegistry::is_subclass(std::string_view name, std::string_view base) const {
  const auto order = mro(name);
  return std::find(order.begin(), order.end(), base) != order.end();
}

// The stored owner is used only when cls is the registered object itself. Another descriptor with
// the same name may declare different hooks, so it is looked up afresh.
const BuildFromRegistryFn& ToolkitRegistry::build_from_registry_of(const ToolkitClass& cls) const {
  const Resolved* e = entry(cls.name);
  const ToolkitClass* owner = e != nullptr && e->cls == &cls
                                  ? e->build_owner
                                  : first_declaring(*this, cls, &ToolkitClass::build_from_registry);
  return (owner != nullptr ? owner : &media_toolkit_root())->build_from_registry;
}

const ListBackendsFn& ToolkitRegistry::list_available_backends_of(const ToolkitClass& cls) const {
  const Resolved* e = entry(cls.name);
  const ToolkitClass* owner = e != nullptr && e->cls == &cls
                                  ? e->list_owner
                                  : first_declaring(*this, cls, &ToolkitClass::list_available_backends);
  return (owner != nullptr ? owner : &media_toolkit_root())->list_available_backends;
}

std::optional<BackendKey> ToolkitRegistry::backend_of(const ToolkitClass& cls) const {
  const ToolkitClass* owner = first_declaring(*this, cls, &ToolkitClass::backend);
  return owner != nullptr ? owner->backend : std::nullopt;
}

// The nearest declaration decides, so false on a subclass hides true on its base. A class with no
// declaration in its order is not a default.
bool ToolkitRegistry::is_default_of(const ToolkitClass& cls) const {
  const ToolkitClass* owner = first_declaring(*this, cls, &ToolkitClass::is_default);
  return owner != nullptr && owner->is_default.value_or(false);
}

const ToolkitRegistry::Family* ToolkitRegistry::family(std::string_view family_base) const noexcept {
  const auto it = families_.find(family_base);
  return it == families_.end() ? nullptr : &it->second;
}

ToolkitRegistry::Family& ToolkitRegistry::family_for_update(const std::string& family_base) {
  // Creates an empty family on first use, whereas family() reports a missing one as null.
  return families_[family_base];
}

// ---- MediaToolkit ----

ToolkitRegistry& MediaToolkit::registry() {
  return orva_core::process_registry<ToolkitRegistry, &register_builtin_toolkit_classes>();
}

void MediaToolkit::_init() {
  logger_ = orva_core::LoggerManager().get_logger(class_name());
}

const std::vector<std::string>& MediaToolkit::supported_mimetypes() const {
  static const std::vector<std::string> kAny{"*/*"};
  return kAny;
}

bool MediaToolkit::is_supported(const Attachment& attachment) const {
  // A missing or empty type cannot be matched, so it is let through here. _mimetype_error is
  // stricter and rejects a missing one.
  if (!attachment.mime_type || attachment.mime_type->empty()) return true;
  // Matched in its normalised form, so "VIDEO/MP4; codecs=avc1" is a video like "video/mp4".
  const std::string normalised = utils::detail::mime_base(*attachment.mime_type);
  const auto& patterns = supported_mimetypes();
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return ::fnmatch(p.c_str(), normalised.c_str(), 0) == 0; });
}

// Returns the error instead of throwing it, so that _validate_mimetype can add context first. Null
// means the value is accepted.
std::unique_ptr<exceptions::MultimodalError> MediaToolkit::_mimetype_error(const MediaValue& value) const {
  const Attachment* att = value.attachment();
  if (att == nullptr) {
    return std::make_unique<MediaInputInvalidError>(
        exceptions::InputInvalidOptions{.valid_input = std::string(kNotAttachment)});
  }
  if (!att->mime_type) {
    return std::make_unique<MediaInputInvalidError>(
        exceptions::InputInvalidOptions{.valid_input = std::string(kBadMimeType)});
  }
  if (!att->mime_type->empty()) {
    const std::string normalised = utils::detail::mime_base(*att->mime_type);
    // The length is measured after the parameters are cut off, so a long "; codecs=..." part does
    // not count. Malformed types are reported as invalid here before any comparison with the
    // supported ones.
    if (normalised.size() > MAX_MEDIA_MIME_LENGTH || !utils::detail::is_mime_type(normalised)) {
      return std::make_unique<MediaInputInvalidError>(
          exceptions::InputInvalidOptions{.valid_input = std::string(kBadMimeType)});
    }
  }
  if (is_supported(*att)) return nullptr;
  return std::make_unique<MediaInputUnsupportedError>(
      exceptions::InputUnsupportedOptions{.mime_type = *att->mime_type, .supported_mime_types = supported_mimetypes()});
}

void MediaToolkit::_validate_mimetype(const MediaValue& input) const {
  auto check = [&](const MediaValue& value, std::string_view source_kind) {
    auto error = _mimetype_error(value);
    if (!error) return;
    exceptions::add_multimodal_debug_context(
        *error, {{"operation", "media_toolkit.process"}, {"stage", "validate"}, {"source_kind", source_kind}});
    error->raise();
  };
  if (const auto* items = input.list()) {
    // An empty list passes. An item that is itself a list has no attachment and is reported as
    // invalid input.
    for (const auto& item : *items) check(item, "attachment_batch");
  } else {
    check(input, "attachment");
  }
}

orva_core::Task<MediaValue> MediaToolkit::process(MediaValue input, orva_core::Kwargs options) {
  // Arguments are taken by value so that they live in the coroutine frame across suspension.
  _validate_mimetype(input);
  co_return co_await _process(std::move(input), std::move(options));
}

orva_core::Task<std::vector<MediaValue>> MediaToolkit::process_batch(std::vector<MediaValue> inputs,
                                                                     orva_core::Kwargs options) {
  // Checks the whole batch before any item is processed, so one bad attachment stops it early. The
  // wrapper is built from an lvalue, leaving inputs intact for the call below.
  _validate_mimetype(MediaValue(inputs));
  co_return co_await _process_batch(std::move(inputs), std::move(options));
}

orva_core::Task<std::vector<MediaValue>> MediaToolkit::_process_batch(std::vector<MediaValue> inputs,
                                                                      orva_core::Kwargs options) {
  std::vector<MediaValue> results;
  results.reserve(inputs.size());
  // Items run one after another, so results keep the input order. The first failure ends the batch
  // and discards earlier results. Options are copied for each item, while the item itself is
  // moved.
  for (auto& item : inputs) results.push_back(co_await process(std::move(item), options));
  co_return results;
}

}  // namespace orva_multimodal::media_toolkit
