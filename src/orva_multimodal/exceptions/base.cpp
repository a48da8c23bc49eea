/*
 * Builds errors that carry a message, a reference id and filtered debug info, and renders them as
 * a JSON object or as text. The message comes from a class template filled with the caller's
 * values, or from a ready-made text that bypasses the template. Debug info is filtered at
 * construction and again on read-out, because it can be changed in between.
 */
#include "orva_multimodal/exceptions/base.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <stdexcept>

#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::exceptions {

namespace {

using orva_core::Json;

constexpr std::string_view kUnavailableTemplate = "Error details are unavailable.";

std::string new_reference_id() {
  // One generator per thread: seeding one is far dearer than drawing from it.
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid id = generator();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "ref_";
  // Each byte gives two hex digits, high half first, so 0x3F becomes "3f". A UUID has 16 bytes, so
  // MAX_REFERENCE_ID_LENGTH must not exceed 32; the "ref_" prefix is not counted in it.
  for (std::size_t i = 0; i < MAX_REFERENCE_ID_LENGTH / 2; ++i) {
    out += kHex[id.data[i] >> 4];
    out += kHex[id.data[i] & 0x0F];
  }
  return out;
}

// Only null and blank strings count as missing; 0 and false are real values.
bool is_missing(const Json& value) {
  return value.is_null() || (value.is_string() && orva_core::is_blank(value.get_ref<const std::string&>()));
}

std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : orva_core::py_str(value);
}

// Fills `{name}` placeholders; `{{` and `}}` are literal braces.
std::string fill_template(std::string_view tmpl, const Json& table) {
  // A single pass over the template: inserted values are not scanned again, so braces inside them
  // are harmless. With name = "a{b}", the template "{{x}} {name}" gives "{x} a{b}".
  std::string out;
  out.reserve(tmpl.size() + 64);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c == '{') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      const std::size_t close = tmpl.find('}', i + 1);
      if (close == std::string_view::npos) throw std::logic_error("Single '{' encountered in format string");
      const std::string name(tmpl.substr(i + 1, close - i - 1));
      const auto it = table.find(name);
      if (it == table.end()) throw std::out_of_range(orva_core::py_repr(std::string_view(name)));
      // Needs a string in the table; build_message ensures this by converting each value before
      // storing it.
      out += it->get_ref<const std::string&>();
      i = close;
    } else if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw std::logic_error("Single '}' encountered in format string");
    } else {
      out += c;
    }
  }
  return out;
}

std::string build_message(const ErrorClassInfo& info, const ErrorInit& init) {
  if (init._message) return *init._message;
  const std::string_view tmpl = info.default_message.empty() ? kUnavailableTemplate : info.default_message;
  Json table = Json::object();
  // Defaults go in first so that supplied values can overwrite them.
  for (const auto& d : info.optional_message_defaults) table[std::string(d.name)] = std::string(d.value);
  const auto is_optional = [&](const std::string& name) {
    for (const auto& d : info.optional_message_defaults) {
      if (d.name == name) return true;
    }
    return false;
  };
  if (!init.message_values.is_null() && !init.message_values.is_object()) {
    throw std::invalid_argument("message_values must be a mapping.");
  }
  if (init.message_values.is_object()) {
    for (auto it = init.message_values.begin(); it != init.message_values.end(); ++it) {
      if (is_missing(it.value())) {
        // Skipping keeps the default already in the table. A missing value for a name without a
        // default is an error, even if the template does not use that name.
        if (is_optional(it.key())) continue;
        throw std::invalid_argument(it.key() + " must have a non-empty value.");
      }
      table[it.key()] = text_form(it.value());
    }
  }
  return fill_template(tmpl, table);
}

}  // namespace

// The message is made valid UTF-8 (a label may hold a file name's raw bytes) so that every read-out of
// the error, to_safe_dict() dumped as JSON above all, works.
MultimodalError::MultimodalError(const ErrorClassInfo& info, const ErrorInit& init)
    : MultimodalError(info, orva_core::utf8::to_valid(build_message(info, init)), init.debug_info) {}

// The ErrorClassInfo is kept by address and must outlive the error and its copies.
MultimodalError::MultimodalError(const ErrorClassInfo& info, std::string message, const DebugInfo& debug_info)
    : orva_core::BaseError(std::move(message)), info_(&info), reference_id_(new_reference_id()) {
  // Reads the text back through message(), since the parameter has already been moved from.
  this->debug_info = safe_debug_info(info.class_name, debug_info, this->message());
}

MultimodalError::~MultimodalError() = default;
MultimodalError::MultimodalError(const MultimodalError&) = default;
MultimodalError::MultimodalError(MultimodalError&&) noexcept = default;
MultimodalError& MultimodalError::operator=(const MultimodalError&) = default;
MultimodalError& MultimodalError::operator=(MultimodalError&&) noexcept = default;

Json MultimodalError::to_safe_dict(SafeDictOptions options) const {
  Json out = Json::object();
  out["code"] = code().empty() ? std::string("ORVA-UNKNOWN") : std::string(code());
  out["message"] = message();
  out["reference_id"] = reference_id_;
  if (options.include_debug_info) {
    // The error's debug_info is open to change after construction, so it is filtered afresh here.
    // The stack is then removed from this copy only; the error keeps its own.
    Json diagnostics = safe_debug_info(class_name(), debug_info, message());
    diagnostics.erase("traceback");
    out["debug_info"] = std::move(diagnostics);
  }
  return out;
}

// Takes the debug info from to_safe_dict, so the stack is missing here too. The code is printed as
// it is, without the "ORVA-UNKNOWN" fallback used there.
std::string MultimodalError::verbose() const {
  const Json dict = to_safe_dict({.include_debug_info = true});
  std::string out;
  out += class_name();
  out += " [";
  out += code();
  out += "] (";
  out += reference_id_;
  out += "): ";
  out += message();
  out += "\nDebug Info:";
  if (const auto it = dict.find("debug_info"); it != dict.end() && it->is_object()) {
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      out += "\n  ";
      out += entry.key();
      out += ": ";
      out += text_form(entry.value());
    }
  }
  return out;
}

}  // namespace orva_multimodal::exceptions
