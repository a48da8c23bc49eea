// orva_core/kwargs.hpp: open-ended keyword options, in the order given.
//   Kwargs kw; kw.set("timeout", 30); kw.set_object("formatter", std::make_shared<Fmt>());
//   if (kw.contains("timeout")) int t = kw.json("timeout").get<int>();
// "Absent" (not contains) is distinct from "present and none" (a JSON null).
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_core {

// A shared handle to any object (a processor, a formatter, a callable...).
struct ObjectHandle {
  std::any value;  // holds a std::shared_ptr<T> or a std::function
  std::string type_name;  // the object's class name, for messages
};

using KwargValue = std::variant<Json, ObjectHandle>;

class Kwargs {
 public:
  Kwargs() = default;
  Kwargs(std::initializer_list<std::pair<std::string, Json>> items);

  [[nodiscard]] bool contains(std::string_view key) const noexcept;
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }

  // Sets (or replaces, keeping its position) a JSON value.
  void set(std::string key, Json value);
  // Sets (or replaces) an object handle; `type_name` is the object's class name.
  template <class T>
  void set_object(std::string key, std::shared_ptr<T> object, std::string type_name = {}) {
    set_value(std::move(key), ObjectHandle{std::any(std::move(object)), std::move(type_name)});
  }
  void set_value(std::string key, KwargValue value);

  // Removes a key; returns the value it held, if any.
  std::optional<KwargValue> pop(std::string_view key);
  void erase(std::string_view key) { (void)pop(key); }

  [[nodiscard]] const KwargValue* find(std::string_view key) const noexcept;
  // The JSON value of `key`; throws std::out_of_range when absent, TypeError-like
  // std::invalid_argument when it holds an object.
  [[nodiscard]] const Json& json(std::string_view key) const;
  // The JSON value of `key`, or `fallback` when absent.
  [[nodiscard]] Json json_or(std::string_view key, Json fallback) const;
  [[nodiscard]] bool is_object(std::string_view key) const noexcept;
  // The object handle of `key` cast to shared_ptr<T>, or null when absent or of another type.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> object(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return nullptr;
    const auto* h = std::get_if<ObjectHandle>(v);
    if (h == nullptr) return nullptr;
    if (const auto* p = std::any_cast<std::shared_ptr<T>>(&h->value)) return *p;
    return nullptr;
  }

  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] const std::vector<std::pair<std::string, KwargValue>>& items() const noexcept { return items_; }
  // The JSON values as one object (object handles are written as their type name).
  [[nodiscard]] Json to_json() const;
  static Kwargs from_json(const Json& object);

 private:
  std::vector<std::pair<std::string, KwargValue>> items_;
};

}  // namespace orva_core
