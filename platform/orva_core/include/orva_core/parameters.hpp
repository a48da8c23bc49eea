// orva_core/parameters.hpp: constructor parameter lists and the keyword-options adapter they drive.
//   struct Captioner : orva_core::Object {
//     static constexpr std::string_view kClassName = "Captioner";
//     static constexpr std::array<orva_core::Parameter, 2> kParameters{{
//         {"lm_request_processor", orva_core::ParameterKind::positional_or_keyword, false},
//         {"max_words", orva_core::ParameterKind::keyword_only, true}}};
//     static constexpr orva_core::ParameterList parameters() noexcept { return kParameters; }
//     static std::shared_ptr<Captioner> from_kwargs(const orva_core::Kwargs& kwargs) {
//       orva_core::KwargsReader r(kClassName, parameters(), kwargs);   // unknown/missing names -> TypeError
//       Options o;
//       o.processor = r.object<Processor>("lm_request_processor");  // found by its base
//       o.max_words = r.get("max_words", o.max_words);              // typed like a record field
//       r.finish();                                                  // value issues -> ValidationError
//       return std::make_shared<Captioner>(std::move(o));
//     }
//   };
// The list is what a builder's argument check reads (names in declaration order, kind, has-default);
// from_kwargs reads only through it: reading a name the list does not declare, or finishing without
// having read every declared name, is a programming error (std::logic_error), so the two cannot drift.
#pragma once

#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/record.hpp"

namespace orva_core {

enum class ParameterKind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

std::string_view to_string(ParameterKind kind) noexcept;

struct Parameter {
  std::string_view name;
  ParameterKind kind = ParameterKind::positional_or_keyword;
  bool has_default = false;
};

// A constructor's parameters in declaration order.
using ParameterList = std::span<const Parameter>;

// True when the list has an open keyword parameter (any name is accepted).
[[nodiscard]] bool accepts_any_keyword(ParameterList parameters) noexcept;
// True when a caller may pass this parameter by keyword ("self" and open parameters may not).
[[nodiscard]] bool is_keyword_parameter(const Parameter& parameter) noexcept;
// True when `name` is one of the list's keyword parameters.
[[nodiscard]] bool declares_keyword(ParameterList parameters, std::string_view name) noexcept;
// The names a caller may pass by keyword, in declaration order ("self" and open parameters excluded).
[[nodiscard]] std::vector<std::string_view> accepted_names(ParameterList parameters);
// The accepted names without a default, in declaration order.
[[nodiscard]] std::vector<std::string_view> required_names(ParameterList parameters);

// Reads a class's keyword options through its parameter list. The constructor refuses unknown names
// ("<Class>() got an unexpected keyword argument 'x'") and missing required ones ("<Class>() missing 2
// required arguments: 'a', 'b'") with TypeError; values are read like record fields and their issues
// are thrown together by finish() as a ValidationError titled with the class name.
class KwargsReader {
 public:
  KwargsReader(std::string_view class_name, ParameterList parameters, const Kwargs& kwargs);
  KwargsReader(const KwargsReader&) = delete;
  KwargsReader& operator=(const KwargsReader&) = delete;

  [[nodiscard]] bool contains(std::string_view name) const noexcept { return kwargs_.contains(name); }

  // A required parameter's value.
  template <class T>
  T required(std::string_view name) {
    return reader_.required<T>(json_name(name));
  }
  // A parameter with a default: `fallback` when not given.
  template <class T>
  T get(std::string_view name, T fallback) {
    return reader_.get<T>(json_name(name), std::move(fallback));
  }
  // An object parameter as a T (found by any base), or null when not given or given as none. An object
  // of an unrelated class, or a value that is no object, is a TypeError naming both classes.
  template <class T>
  requires std::derived_from<T, Object> std::shared_ptr<T> object(std::string_view name, std::string_view expected) {
    mark(name);
    const KwargValue* v = kwargs_.find(name);
    if (v == nullptr) return nullptr;
    if (const auto* j = std::get_if<Json>(v)) {
      if (j->is_null()) return nullptr;
      wrong_class(name, expected, json_kind(*j));
    }
    const auto& object = std::get<ObjectPtr>(*v);
    auto cast = std::dynamic_pointer_cast<T>(object);
    if (cast == nullptr) wrong_class(name, expected, object->class_name());
    return cast;
  }
  template <class T>
  requires std::derived_from<T, Object> && requires { T::kClassName; }
  std::shared_ptr<T> object(std::string_view name) { return object<T>(name, T::kClassName); }
  // Every JSON-valued option as one mapping (for a record's model_validate); marks every parameter read.
  // An object where a value is expected is a TypeError.
  [[nodiscard]] Json values();
  // The options an open keyword parameter collects: those the list does not name.
  [[nodiscard]] Kwargs rest() const;

  // Throws the value issues as one ValidationError; checks that every declared parameter was read.
  void finish();

 private:
  std::string_view json_name(std::string_view name);
  void mark(std::string_view name);
  [[noreturn]] void wrong_class(std::string_view name, std::string_view expected, std::string_view actual) const;
  static std::string_view json_kind(const Json& value) noexcept;

  std::string class_name_;
  ParameterList parameters_;
  const Kwargs& kwargs_;
  Json json_ = Json::object();
  RecordReader reader_;
  std::vector<bool> read_;
};

}  // namespace orva_core
