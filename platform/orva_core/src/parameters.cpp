/*
 * Checks keyword options against a declared parameter list and feeds them to code that builds an
 * object from them. The KwargsReader constructor rejects unknown and missing names, the reading
 * methods mark which parameters were used, and finish() checks those marks before it lets the
 * record reader report bad values. A TypeError concerns the options that were passed; a
 * std::logic_error concerns the reading code, whose names disagree with the list.
 */
#include "orva_core/parameters.hpp"

#include <algorithm>
#include <stdexcept>

#include "orva_core/text_format.hpp"

namespace orva_core {

std::string_view to_string(ParameterKind kind) noexcept {
  switch (kind) {
    case ParameterKind::positional_only:
      return "POSITIONAL_ONLY";
    case ParameterKind::positional_or_keyword:
      return "POSITIONAL_OR_KEYWORD";
    case ParameterKind::var_positional:
      return "VAR_POSITIONAL";
    case ParameterKind::keyword_only:
      return "KEYWORD_ONLY";
    case ParameterKind::var_keyword:
      return "VAR_KEYWORD";
  }
  return "POSITIONAL_OR_KEYWORD";
}

namespace {

std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += py_repr(n);
  }
  return out;
}

// The options as the JSON mapping a record reader reads (objects left out; they are read as objects).
Json json_values(const Kwargs& kwargs) {
  Json out = Json::object();
  for (const auto& [key, value] : kwargs.items()) {
    if (const auto* j = std::get_if<Json>(&value)) out[key] = *j;
  }
  return out;
}

}  // namespace

// Tells whether an option can be passed under this parameter's name. The two variadic kinds and a
// parameter called "self" cannot; every other kind counts, positional_only included. All the
// checks below rest on this rule.
bool is_keyword_parameter(const Parameter& p) noexcept {
  return p.name != "self" && p.kind != ParameterKind::var_positional && p.kind != ParameterKind::var_keyword;
}

bool declares_keyword(ParameterList parameters, std::string_view name) noexcept {
  return std::any_of(parameters.begin(), parameters.end(),
                     [&](const Parameter& p) { return p.name == name && is_keyword_parameter(p); });
}

bool accepts_any_keyword(ParameterList parameters) noexcept {
  return std::any_of(parameters.begin(), parameters.end(),
                     [](const Parameter& p) { return p.kind == ParameterKind::var_keyword; });
}

std::vector<std::string_view> accepted_names(ParameterList parameters) {
  std::vector<std::string_view> out;
  for (const auto& p : parameters) {
    if (is_keyword_parameter(p)) out.push_back(p.name);
  }
  return out;
}

std::vector<std::string_view> required_names(ParameterList parameters) {
  std::vector<std::string_view> out;
  for (const auto& p : parameters) {
    if (is_keyword_parameter(p) && !p.has_default) out.push_back(p.name);
  }
  return out;
}

// `read_` holds one flag per parameter, at the same index as in `parameters_`, and starts all
// false.
KwargsReader::KwargsReader(std::string_view class_name, ParameterList parameters, const Kwargs& kwargs)
    : class_name_(class_name),
      parameters_(parameters),
      kwargs_(kwargs),
      json_(json_values(kwargs)),
      reader_(class_name_, json_),
      read_(parameters.size(), false) {
  // With a var_keyword parameter an unknown name is no error; rest() hands such options on.
  if (!accepts_any_keyword(parameters_)) {
    for (const auto& item : kwargs_.items()) {
      const std::string& key = item.first;
      if (!declares_keyword(parameters_, key)) {
        throw TypeError(class_name_ + "() got an unexpected keyword argument " + py_repr(std::string_view(key)));
      }
    }
  }
  // Collects all missing names before throwing, so one error lists them together: two absent names
  // give "missing 2 required arguments".
  std::vector<std::string_view> missing;
  for (const auto& p : parameters_) {
    if (is_keyword_parameter(p) && !p.has_default && !kwargs_.contains(p.name)) missing.push_back(p.name);
  }
  if (!missing.empty()) {
    throw TypeError(class_name_ + "() missing " + std::to_string(missing.size()) + " required argument" +
                    (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  }
}

// Records that the reading code has asked for a parameter. An undeclared name throws logic_error,
// as it can only come from the reading code and not from the options.
void KwargsReader::mark(std::string_view name) {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    if (parameters_[i].name == name && is_keyword_parameter(parameters_[i])) {
      read_[i] = true;
      return;
    }
  }
  throw std::logic_error(class_name_ + ".from_kwargs reads " + py_repr(name) +
                         ", which its parameter list does not declare");
}

// Marks the parameter and returns its name unchanged, so the call can stand where a field name is
// expected. An option holding an object throws here, since `json_` leaves objects out and a reader
// would take the option for absent. An option that was not passed goes through.
std::string_view KwargsReader::json_name(std::string_view name) {
  mark(name);
  if (const KwargValue* v = kwargs_.find(name); v != nullptr && std::holds_alternative<ObjectPtr>(*v)) {
    wrong_class(name, "a value", std::get<ObjectPtr>(*v)->class_name());
  }
  return name;
}

// Marks every keyword parameter as read, so finish() accepts a caller that takes the whole mapping
// at once. The result also has the JSON options that a var_keyword parameter lets in.
Json KwargsReader::values() {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    if (!is_keyword_parameter(parameters_[i])) continue;
    read_[i] = true;
    if (const KwargValue* v = kwargs_.find(parameters_[i].name);
        v != nullptr && std::holds_alternative<ObjectPtr>(*v)) {
      // Only declared parameters are checked for objects; an object under an extra name is simply
      // not in the result, and rest() still returns it.
      wrong_class(parameters_[i].name, "a value", std::get<ObjectPtr>(*v)->class_name());
    }
  }
  return json_;
}

// Returns the options no keyword parameter takes, objects included. It is empty unless the list
// has a var_keyword parameter, because the constructor throws on such names otherwise.
Kwargs KwargsReader::rest() const {
  Kwargs out;
  const auto accepted = accepted_names(parameters_);
  for (const auto& [key, value] : kwargs_.items()) {
    if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) out.set_value(key, value);
  }
  return out;
}

// Call after all reads. A declared parameter that was never read throws first, ahead of problems
// with the values, so a gap in the reading code shows up even when the options are bad.
void KwargsReader::finish() {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    if (is_keyword_parameter(parameters_[i]) && !read_[i]) {
      throw std::logic_error(class_name_ + ".from_kwargs does not read its parameter " + py_repr(parameters_[i].name));
    }
  }
  reader_.finish();
}

void KwargsReader::wrong_class(std::string_view name, std::string_view expected, std::string_view actual) const {
  throw TypeError(class_name_ + "() argument " + py_repr(name) + " must be " + std::string(expected) + ", not " +
                  std::string(actual));
}

// Signed and unsigned numbers are both "int". The default covers null and the remaining kinds of
// the JSON library, which have no name of their own here.
std::string_view KwargsReader::json_kind(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "str";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "NoneType";
  }
}

}  // namespace orva_core
