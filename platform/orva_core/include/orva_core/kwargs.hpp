// orva_core/kwargs.hpp: open-ended keyword options, in the order given.
//   Kwargs kw; kw.set("timeout", 30); kw.set_object("formatter", std::make_shared<JsonFormatter>());
//   if (kw.contains("timeout")) int t = kw.json("timeout").get<int>();
//   std::shared_ptr<Formatter> f = kw.object<Formatter>("formatter");   // found by its base
// "Absent" (not contains) is distinct from "present and none" (a JSON null). Objects derive from
// orva_core::Object, so each is found by any of its bases and names its own class in messages and in
// to_json(). Read a class's constructor options with orva_core::KwargsReader (orva_core/parameters.hpp).
// The class is defined here, but for json(), whose refusal is a TypeError of this library: a host that builds
// options and hands them to orva_multimodal is linked to nothing of orva_core for them, so that it runs with
// the public libraries' folder alone on its loader's path.
#pragma once

#include <algorithm>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/object.hpp"

namespace orva_core {

// A value is JSON data or a shared object (a processor, a formatter, a callable...).
using KwargValue = std::variant<Json, ObjectPtr>;

class Kwargs {
 public:
  Kwargs() = default;
  Kwargs(std::initializer_list<std::pair<std::string, Json>> items) {
    for (const auto& [k, v] : items) set(k, v);
  }

  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }

  // Sets (or replaces, keeping its position) a JSON value.
  void set(std::string key, Json value) { set_value(std::move(key), KwargValue(std::move(value))); }
  // Sets (or replaces) an object; a null pointer is stored as JSON null.
  // A const object is stored as given and read back as `object<const T>`.
  template <class T>
  requires std::derived_from<std::remove_const_t<T>, Object>
  void set_object(std::string key, std::shared_ptr<T> object) {
    if (object == nullptr) {
      set(std::move(key), nullptr);
    } else {
      set_value(std::move(key), ObjectPtr(std::const_pointer_cast<std::remove_const_t<T>>(std::move(object))));
    }
  }
  void set_value(std::string key, KwargValue value) {
    for (auto& [k, v] : items_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::move(key), std::move(value));
  }

  // Removes a key; returns the value it held, if any.
  std::optional<KwargValue> pop(std::string_view key) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
    if (it == items_.end()) return std::nullopt;
    KwargValue v = std::move(it->second);
    items_.erase(it);
    return v;
  }
  void erase(std::string_view key) { (void)pop(key); }

  [[nodiscard]] const KwargValue* find(std::string_view key) const noexcept {
    for (const auto& [k, v] : items_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // The JSON value of `key`; throws std::out_of_range when absent, TypeError when it holds an object.
  [[nodiscard]] const Json& json(std::string_view key) const;
  // The JSON value of `key`, or `fallback` when absent.
  [[nodiscard]] Json json_or(std::string_view key, Json fallback) const {
    const auto* v = find(key);
    if (v == nullptr) return fallback;
    if (const auto* j = std::get_if<Json>(v)) return *j;
    return fallback;
  }
  [[nodiscard]] bool is_object(std::string_view key) const noexcept {
    const auto* v = find(key);
    return v != nullptr && std::holds_alternative<ObjectPtr>(*v);
  }
  // The object of `key` as a T (a base or the class itself), or null when absent, JSON, or of an
  // unrelated class.
  template <class T = Object>
  [[nodiscard]] std::shared_ptr<T> object(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return nullptr;
    const auto* p = std::get_if<ObjectPtr>(v);
    if (p == nullptr) return nullptr;
    return std::dynamic_pointer_cast<T>(*p);
  }

  [[nodiscard]] std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& kv : items_) out.push_back(kv.first);
    return out;
  }
  [[nodiscard]] const std::vector<std::pair<std::string, KwargValue>>& items() const noexcept { return items_; }
  // The JSON values as one object (objects are written as their class name).
  [[nodiscard]] Json to_json() const {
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
  static Kwargs from_json(const Json& object) {
    Kwargs kw;
    if (!object.is_object()) return kw;
    for (const auto& [k, v] : object.items()) kw.set(k, v);
    return kw;
  }
  // The same, moving the values out of `object` (a large tree is not copied).
  static Kwargs from_json(Json&& object) {
    Kwargs kw;
    if (!object.is_object()) return kw;
    for (auto& [k, v] : object.items()) kw.set(k, std::move(v));
    return kw;
  }

 private:
  std::vector<std::pair<std::string, KwargValue>> items_;
};

// The truth of an option as a condition reads it, defined once for every builder and converter: none,
// false, zero, "", {} and [] are false; any other value, and every object, is true.
[[nodiscard]] bool is_truthy(const Json& value) noexcept;
[[nodiscard]] bool is_truthy(const KwargValue& value) noexcept;
// The truth of `key`'s value; an absent key is false.
[[nodiscard]] bool is_truthy(const Kwargs& kwargs, std::string_view key) noexcept;

}  // namespace orva_core
