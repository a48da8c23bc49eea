// Private: reads typed fields of the result records from JSON values, collecting located issues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/record.hpp"
#include "orva_core/validation.hpp"

namespace orva_multimodal::schema::detail {

// Reads keyword options whose values are typed like record fields: the typing rules are
// orva_core::FieldType's (orva_core/record.hpp); this adds only that an option may hold an object, which
// never reads as a plain value.
class FieldReader {
 public:
  explicit FieldReader(std::vector<orva_core::ValidationIssue>& issues) : issues_(issues) {}

  void add(orva_core::Json loc, std::string type, std::string msg, const orva_core::Json& input) {
    issues_.push_back({.loc = std::move(loc), .type = std::move(type), .msg = std::move(msg), .input = input});
  }

  // The text of a keyword value, or an issue.
  std::optional<std::string> text(std::string_view name, const orva_core::KwargValue& value) {
    return read<std::string>(name, value, "string_type", "Input should be a valid string");
  }

  std::optional<std::int64_t> integer(std::string_view name, const orva_core::KwargValue& value) {
    return read<std::int64_t>(name, value, "int_type", "Input should be a valid integer");
  }

  std::optional<orva_core::Json> mapping(std::string_view name, const orva_core::KwargValue& value) {
    if (const auto* j = std::get_if<orva_core::Json>(&value); j != nullptr && j->is_object()) return *j;
    add_type(name, value, "dict_type", "Input should be a valid dictionary");
    return std::nullopt;
  }

  static orva_core::Json loc(std::string_view name) { return orva_core::Json::array({std::string(name)}); }

  void add_type(std::string_view name, const orva_core::KwargValue& value, std::string type, std::string msg) {
    const auto* j = std::get_if<orva_core::Json>(&value);
    add(loc(name), std::move(type), std::move(msg), j != nullptr ? *j : orva_core::Json(nullptr));
  }

 private:
  template <class T>
  std::optional<T> read(std::string_view name, const orva_core::KwargValue& value, std::string object_type,
                        std::string object_msg) {
    const auto* j = std::get_if<orva_core::Json>(&value);
    if (j == nullptr) {
      add_type(name, value, std::move(object_type), std::move(object_msg));
      return std::nullopt;
    }
    orva_core::FieldIssues inner;
    T out = orva_core::FieldType<T>::read(*j, inner);
    if (inner.empty()) return out;
    for (auto& issue : inner) {
      orva_core::Json where = loc(name);
      for (const auto& part : issue.loc) where.push_back(part);
      issue.loc = std::move(where);
      issues_.push_back(std::move(issue));
    }
    return std::nullopt;
  }

  std::vector<orva_core::ValidationIssue>& issues_;
};

// Python's printed form of a value's type, as messages show it: "<class 'int'>".
std::string printed_type(const orva_core::KwargValue& value);

}  // namespace orva_multimodal::schema::detail
