#include "orva_multimodal/builder/media_toolkit_builder.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "orva_core/error_guard.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/safe_logger.hpp"

namespace orva_multimodal::builder {

namespace {

using media_toolkit::MediaToolkit;
using orva_core::Json;

const std::shared_ptr<utils::SafeLogger>& builder_logger() {
  static const auto logger = utils::get_safe_logger("orva_multimodal.builder.media_toolkit_builder");
  return logger;
}

// Spec values reach the one multi-line error message bounded: each value is cut after this many characters
// and nesting deeper than kMaxDepth is written as "[...]" / "{...}", so a hostile spec can neither blow up
// the message nor the stack.
constexpr std::size_t kMaxValueChars = 500;
constexpr int kMaxDepth = 20;
// Specs nested deeper than this are refused before anything reads or copies them (a copy of a JSON value
// recurses once per level).
constexpr int kMaxSpecDepth = 64;

// True when `value` nests deeper than `limit` levels; looks no deeper than that.
bool nested_deeper_than(const Json& value, int limit) {
  if (!value.is_array() && !value.is_object()) return false;
  if (limit == 0) return true;
  for (const auto& item : value) {
    if (nested_deeper_than(item, limit - 1)) return true;
  }
  return false;
}

const Json& entry(const Json& object, const char* key) {
  static const Json kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A text as written inside the message's own quotes: unchanged, except that control characters are
// escaped (a line feed in a class name cannot start a forged problem line).
std::string plain_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void append_literal(std::string& out, const Json& value, int depth) {
  if (out.size() > kMaxValueChars) return;
  if (value.is_array() || value.is_object()) {
    const bool object = value.is_object();
    if (depth >= kMaxDepth) {
      out += object ? "{...}" : "[...]";
      return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end() && out.size() <= kMaxValueChars; ++it) {
      if (!first) out += ", ";
      first = false;
      if (object) out += orva_core::py_repr(std::string_view(it.key())) + ": ";
      append_literal(out, it.value(), depth + 1);
    }
    out += object ? '}' : ']';
    return;
  }
  out += orva_core::py_repr(value);
}

// A value in literal form, bounded.
std::string literal(const Json& value) {
  std::string out;
  append_literal(out, value, 0);
  if (out.size() > kMaxValueChars) out = out.substr(0, kMaxValueChars) + "...";
  return out;
}

// A text unchanged (control characters escaped), any other value in literal form; bounded.
std::string placeholder(const Json& value) {
  if (!value.is_string()) return literal(value);
  std::string out = plain_text(value.get<std::string>());
  if (out.size() > kMaxValueChars) out = out.substr(0, kMaxValueChars) + "...";
  return out;
}

// None, an empty mapping, list or text, zero and false count as "not given".
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_object() || value.is_array() || value.is_string()) return value.empty();
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  return false;
}

bool listed(const std::vector<std::string>& available, const Json& backend) {
  return backend.is_string() &&
         std::find(available.begin(), available.end(), backend.get<std::string>()) != available.end();
}

std::string list_literal(const std::vector<std::string>& keys) {
  Json list = Json::array();
  for (const auto& k : keys) list.push_back(k);
  return orva_core::py_repr(list);
}

// A backend key from a spec value: a text as it is, none as absent, any other value as its literal text.
std::optional<BackendKey> key_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return BackendKey(value.get<std::string>());
  return BackendKey(orva_core::py_str(value));
}

}  // namespace

namespace detail {

void _validate_processor_backends(std::size_t i, const Json& name, const Json& processor_backends,
                                  std::vector<std::string>& errors) {
  if (is_empty_value(processor_backends)) return;
  const std::string prefix = fmt::format("spec[{}] '{}': ", i, placeholder(name));
  if (!processor_backends.is_object()) {
    errors.push_back(prefix + "'processor_backends' must be a dict, got " +
                     orva_core::py_type_name(processor_backends));
    return;
  }
  const auto& registry = MediaToolkit::registry();
  for (const auto& [family, backend] : processor_backends.items()) {
    if (!registry.contains(family)) {
      errors.push_back(prefix + "processor_backends key '" + plain_text(family) + "' is an unknown class name");
      continue;
    }
    const auto available = registry.available_backends_for(family);
    if (!available.empty() && !listed(available, backend)) {
      errors.push_back(prefix + "processor_backends['" + plain_text(family) + "']: backend '" + placeholder(backend) +
                       "' is not registered. Available: " + list_literal(available));
    }
  }
}

void _validate_single_spec(std::size_t i, const Json& spec, std::vector<std::string>& errors) {
  if (!spec.is_object()) {
    errors.push_back(fmt::format("spec[{}]: must be a dict, got {}", i, orva_core::py_type_name(spec)));
    return;
  }
  if (nested_deeper_than(spec, kMaxSpecDepth)) {
    errors.push_back(fmt::format("spec[{}]: nested deeper than {} levels", i, kMaxSpecDepth));
    return;
  }
  if (!spec.contains("name")) {
    errors.push_back(fmt::format("spec[{}]: missing 'name' field: {}", i, literal(spec)));
    return;
  }
  const Json& name = spec["name"];
  const Json& kwargs = entry(spec, "kwargs");
  if (!kwargs.is_null() && !kwargs.is_object()) {
    errors.push_back(fmt::format("spec[{}] '{}': 'kwargs' must be a dict, got {}", i, placeholder(name),
                                 orva_core::py_type_name(kwargs)));
    return;
  }
  const auto& registry = MediaToolkit::registry();
  if (!name.is_string() || !registry.contains(name.get<std::string>())) {
    errors.push_back(fmt::format("spec[{}]: unknown class name '{}'. Available: {}", i, placeholder(name),
                                 list_literal(registry.names())));
    return;
  }
  if (kwargs.is_object() && kwargs.contains("backend") && !kwargs["backend"].is_null()) {
    const auto available = registry.available_backends_for(name.get<std::string>());
    if (!available.empty() && !listed(available, kwargs["backend"])) {
      errors.push_back(fmt::format("spec[{}] '{}': backend '{}' is not registered. Available: {}", i, placeholder(name),
                                   placeholder(kwargs["backend"]), list_literal(available)));
    }
  }
  _validate_processor_backends(i, name, entry(spec, "processor_backends"), errors);
}

void _validate_specs(const Json& specs) {
  std::vector<std::string> errors;
  std::size_t unlisted = 0;  // problems past MAX_LISTED_SPEC_PROBLEMS, counted only
  if (!specs.is_array()) {
    errors.push_back("specs must be a list, got " + orva_core::py_type_name(specs));
  } else if (specs.size() > MAX_TOOLKIT_SPECS) {
    errors.push_back(fmt::format("specs holds {} specs; one call builds at most {}", specs.size(), MAX_TOOLKIT_SPECS));
  } else {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      _validate_single_spec(i, specs[i], errors);
      if (errors.size() > MAX_LISTED_SPEC_PROBLEMS) {
        unlisted += errors.size() - MAX_LISTED_SPEC_PROBLEMS;
        errors.resize(MAX_LISTED_SPEC_PROBLEMS);
      }
    }
  }
  if (errors.empty()) return;
  std::string message = "Invalid specs:";
  for (const auto& e : errors) message += "\n  - " + e;
  if (unlisted > 0) message += fmt::format("\n  - and {} more problems", unlisted);
  throw helper::setting_refusal("Media toolkit builder", "specs", std::move(message));
}

}  // namespace detail

ToolkitPtr build_media_toolkit(const std::string& class_name, const std::optional<BackendKey>& backend,
                               const std::optional<ProcessorBackends>& processor_backends,
                               const orva_core::Kwargs& options) {
  builder_logger()->info("Building media toolkit component class_name=%s backend=%s", class_name,
                         backend ? backend->text() : std::string("default"));
  // An option the class does not take, or a value it refuses, is the caller's options at fault: one
  // configuration error with the refusal's text (redacted). Taxonomy errors and cancellations pass unchanged.
  auto refused_option = [](const std::exception& e) {
    return helper::setting_refusal("Media toolkit builder", "options", utils::redact_text(e.what(), 500));
  };
  ToolkitPtr component = orva_core::guard(orva_core::on_type_or_value_error(refused_option),
                                          [&] { return MediaToolkit::build(class_name, backend, options); });
  if (processor_backends && !processor_backends->empty()) {
    if (auto* composite = dynamic_cast<media_toolkit::CompositeMediaMixin*>(component.get())) {
      auto refused = [](const orva_core::OptionValueError& e) {
        return helper::setting_refusal("Media toolkit builder", "processor_backends", e.what());
      };
      orva_core::guard({orva_core::on<orva_core::OptionValueError>(refused)},
                       [&] { composite->configure_processor_backends(*processor_backends); });
    }
  }
  return component;
}

std::vector<ToolkitPtr> build_media_toolkit_bulk(const Json& specs) {
  detail::_validate_specs(specs);
  std::vector<ToolkitPtr> built;
  built.reserve(specs.size());
  for (const auto& spec : specs) {
    const Json& kwargs = entry(spec, "kwargs");
    orva_core::Kwargs options = kwargs.is_object() ? orva_core::Kwargs::from_json(kwargs) : orva_core::Kwargs();
    std::optional<BackendKey> backend;
    if (auto popped = options.pop("backend")) {
      if (const auto* j = std::get_if<Json>(&*popped)) backend = key_of(*j);
    }
    std::optional<ProcessorBackends> overrides;
    const Json& pb = entry(spec, "processor_backends");
    if (pb.is_object() && !pb.empty()) {
      overrides.emplace();
      for (const auto& [family, key] : pb.items()) overrides->emplace_back(family, key_of(key));
    }
    built.push_back(build_media_toolkit(spec["name"].get<std::string>(), backend, overrides, options));
  }
  return built;
}

}  // namespace orva_multimodal::builder
