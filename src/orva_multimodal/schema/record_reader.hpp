// Private: reads typed fields of the result records from JSON values, collecting located issues.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/validation.hpp"

namespace orva_multimodal::schema::detail {

class FieldReader {
 public:
  explicit FieldReader(std::vector<orva_core::ValidationIssue>& issues) : issues_(issues) {}

  void add(orva_core::Json loc, std::string type, std::string msg, const orva_core::Json& input) {
    issues_.push_back({.loc = std::move(loc), .type = std::move(type), .msg = std::move(msg), .input = input});
  }

  // The text of a keyword value, or an issue (objects never read as text).
  std::optional<std::string> text(std::string_view name, const orva_core::KwargValue& value) {
    if (const auto* j = std::get_if<orva_core::Json>(&value); j != nullptr && j->is_string()) {
      return j->get<std::string>();
    }
    add_type(name, value, "string_type", "Input should be a valid string");
    return std::nullopt;
  }

  std::optional<std::int64_t> integer(std::string_view name, const orva_core::KwargValue& value) {
    const auto* j = std::get_if<orva_core::Json>(&value);
    if (j != nullptr && j->is_number_integer()) {
      if (j->is_number_unsigned() && j->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        add(loc(name), "int_type", "Input should be a valid integer", *j);
        return std::nullopt;
      }
      return j->get<std::int64_t>();
    }
    if (j != nullptr && j->is_number_float()) {
      const double d = j->get<double>();
      if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
      add(loc(name), "int_from_float", "Input should be a valid integer, got a number with a fractional part", *j);
      return std::nullopt;
    }
    add_type(name, value, "int_type", "Input should be a valid integer");
    return std::nullopt;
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
  std::vector<orva_core::ValidationIssue>& issues_;
};

// Python's printed form of a value's type, as messages show it: "<class 'int'>".
std::string printed_type(const orva_core::KwargValue& value);

}  // namespace orva_multimodal::schema::detail
