#include "orva_core/kwargs.hpp"

#include <algorithm>
#include <cstdint>

#include "orva_core/exceptions.hpp"

namespace orva_core {

Kwargs::Kwargs(std::initializer_list<std::pair<std::string, Json>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

bool Kwargs::contains(std::string_view key) const noexcept {
  return find(key) != nullptr;
}

void Kwargs::set(std::string key, Json value) {
  set_value(std::move(key), KwargValue(std::move(value)));
}

void Kwargs::set_value(std::string key, KwargValue value) {
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(value));
}

std::optional<KwargValue> Kwargs::pop(std::string_view key) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == items_.end()) return std::nullopt;
  KwargValue v = std::move(it->second);
  items_.erase(it);
  return v;
}

const KwargValue* Kwargs::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : items_) {
    if (k == key) return &v;
  }
  return nullptr;
}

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

Json Kwargs::json_or(std::string_view key, Json fallback) const {
  const auto* v = find(key);
  if (v == nullptr) return fallback;
  if (const auto* j = std::get_if<Json>(v)) return *j;
  return fallback;
}

bool Kwargs::is_object(std::string_view key) const noexcept {
  const auto* v = find(key);
  return v != nullptr && std::holds_alternative<ObjectPtr>(*v);
}

std::vector<std::string> Kwargs::keys() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& kv : items_) out.push_back(kv.first);
  return out;
}

Json Kwargs::to_json() const {
  Json out = Json::object();
  for (const auto& [k, v] : items_) {
    if (const auto* j = std::get_if<Json>(&v)) {
      out[k] = *j;
    } else {
      out[k] = std::string(std::get<ObjectPtr>(v)->class_name());
    }
  }
  return out;
}

Kwargs Kwargs::from_json(const Json& object) {
  Kwargs kw;
  if (!object.is_object()) return kw;
  for (const auto& [k, v] : object.items()) kw.set(k, v);
  return kw;
}

Kwargs Kwargs::from_json(Json&& object) {
  Kwargs kw;
  if (!object.is_object()) return kw;
  for (auto& [k, v] : object.items()) kw.set(k, std::move(v));
  return kw;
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
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();
  }
}

bool is_truthy(const KwargValue& value) noexcept {
  const auto* json = std::get_if<Json>(&value);
  return json == nullptr || is_truthy(*json);
}

bool is_truthy(const Kwargs& kwargs, std::string_view key) noexcept {
  const KwargValue* value = kwargs.find(key);
  return value != nullptr && is_truthy(*value);
}

}  // namespace orva_core
