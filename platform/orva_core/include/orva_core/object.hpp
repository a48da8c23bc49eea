// orva_core/object.hpp: the shared root of objects handed around by handle (keyword options, registries).
//   class Formatter : public orva_core::Object {
//    public:
//     static constexpr std::string_view kClassName = "Formatter";
//     std::string_view class_name() const noexcept override { return kClassName; }
//   };
//   auto fn = orva_core::make_callable<int(int)>([](int x) { return x + 1; }, "increment");
// Every object knows its own class name (for messages; no RTTI demangling) and is found by any of its
// bases with a dynamic cast (Kwargs::object<Base>).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orva_core {

class Object {
 public:
  virtual ~Object() = default;
  // The concrete class's own name.
  [[nodiscard]] virtual std::string_view class_name() const noexcept = 0;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object(Object&&) noexcept = default;
  Object& operator=(const Object&) = default;
  Object& operator=(Object&&) noexcept = default;
};

using ObjectPtr = std::shared_ptr<Object>;

// A callable stored as an object; its class name is the name it was given ("function" by default).
template <class Signature>
class Callable final : public Object {
 public:
  Callable(std::function<Signature> fn, std::string name) : fn_(std::move(fn)), name_(std::move(name)) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return name_; }
  [[nodiscard]] const std::function<Signature>& function() const noexcept { return fn_; }
  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    return fn_(std::forward<Args>(args)...);
  }

 private:
  std::function<Signature> fn_;
  std::string name_;
};

template <class Signature, class F>
[[nodiscard]] std::shared_ptr<Callable<Signature>> make_callable(F fn, std::string name = "function") {
  return std::make_shared<Callable<Signature>>(std::function<Signature>(std::move(fn)), std::move(name));
}

}  // namespace orva_core
