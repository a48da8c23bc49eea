/*
 * Reads keyword values, which hold either JSON or an object, and decides which of them count as
 * true. The overloads build on each other: key, then stored value, then JSON.
 */
#include "orva_core/kwargs.hpp"

#include <cstdint>

#include "orva_core/exceptions.hpp"

namespace orva_core {

// A missing key throws std::out_of_range and an object throws TypeError. The result refers to the
// stored value, so it must not outlive that entry.
const Json& Kwargs::json(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) throw std::out_of_range(std::string(key));
  const auto* j = std::get_if<Json>(v);
  if (j == nullptr) {
    throw TypeError(std::string(key) + " holds an object of class " +
                    std::string(std::get<ObjectPtr>(*v)->class_name()) + ", not a value");
  }
  return *j;
}

bool is_truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    // NaN counts as true, since it differs from 0.0.
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      // Arrays and objects go by their size: [] is false, [0] is true.
      return !value.empty();
  }
}

bool is_truthy(const KwargValue& value) noexcept {
  const auto* json = std::get_if<Json>(&value);
  // An object counts as true whatever it holds.
  return json == nullptr || is_truthy(*json);
}

bool is_truthy(const Kwargs& kwargs, std::string_view key) noexcept {
  const KwargValue* value = kwargs.find(key);
  return value != nullptr && is_truthy(*value);
}

}  // namespace orva_core
