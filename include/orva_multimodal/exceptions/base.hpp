// orva_multimodal/exceptions/base.hpp: the root of the error taxonomy and its three families.
//   try { ... } catch (const MultimodalError& e) {
//     show_user(e.to_safe_dict());        // {"code", "message", "reference_id"}
//     developer_log(e.verbose());         // class, code, reference id, message and sanitised diagnostics
//   }
// Every error is complete when its constructor returns; reading it is thread-safe.
#pragma once

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orva_core/exceptions.hpp"
#include "orva_core/json.hpp"

namespace orva_multimodal::exceptions {

using orva_core::DebugInfo;

// Hexadecimal digits of a reference id after its "ref_" prefix.
inline constexpr std::size_t MAX_REFERENCE_ID_LENGTH = 12;

// The default text of one optional message value.
struct MessageDefault {
  std::string_view name;
  std::string_view value;
};
// A class's optional message values and their defaults; every other placeholder is required.
using MessageDefaults = std::span<const MessageDefault>;

// What the root constructor reads of the concrete class it builds.
struct ErrorClassInfo {
  std::string_view class_name;
  std::string_view code;
  std::string_view default_message;
  MessageDefaults optional_message_defaults;
};

// Options of the root constructor.
struct ErrorInit {
  // Candidate diagnostics (an object), or null; sanitised before they are kept.
  DebugInfo debug_info = nullptr;
  // A complete public message that takes the place of the template (an empty text too).
  std::optional<std::string> _message = std::nullopt;
  // Placeholder name -> value (an object, in the order values are checked), or null.
  orva_core::Json message_values = nullptr;
};

// Options of to_safe_dict().
struct SafeDictOptions {
  bool include_debug_info = false;
};

// Abstract root of every error this library raises.
class MultimodalError : public orva_core::BaseError {
 public:
  static constexpr MessageDefaults kOptionalMessageDefaults{};

  // Defined in this library, so that a host which throws or copies an error of the taxonomy (a test double
  // raising ComponentConfigError) needs the public library alone.
  ~MultimodalError() override;

  // "ref_" and 12 lower-case hexadecimal digits, new for every error.
  [[nodiscard]] const std::string& reference_id() const noexcept { return reference_id_; }

  [[nodiscard]] std::string_view code() const noexcept override { return info_->code; }
  [[nodiscard]] std::string_view default_message() const noexcept override { return info_->default_message; }
  [[nodiscard]] std::string_view class_name() const noexcept override { return info_->class_name; }
  // The class's optional message values with their defaults.
  [[nodiscard]] MessageDefaults optional_message_defaults() const noexcept { return info_->optional_message_defaults; }

  // {"code", "message", "reference_id"} and, on request, "debug_info" sanitised afresh without "traceback".
  [[nodiscard]] virtual orva_core::Json to_safe_dict(SafeDictOptions options = {}) const;
  // Developer-log text: "<Class> [<code>] (<ref>): <message>", "Debug Info:", then one line per entry.
  [[nodiscard]] std::string verbose() const;

 protected:
  MultimodalError(const MultimodalError&);
  MultimodalError(MultimodalError&&) noexcept;
  MultimodalError& operator=(const MultimodalError&);
  MultimodalError& operator=(MultimodalError&&) noexcept;

  // Fills the template (or takes `_message`), draws the reference id and sanitises the diagnostics.
  // Throws std::invalid_argument for a missing required value and std::out_of_range for an unfilled placeholder.
  MultimodalError(const ErrorClassInfo& info, const ErrorInit& init);

 private:
  MultimodalError(const ErrorClassInfo& info, std::string message, const DebugInfo& debug_info);

  const ErrorClassInfo* info_;
  std::string reference_id_;
};

// Failures about media content or its source.
class MediaError : public MultimodalError {
 protected:
  using MultimodalError::MultimodalError;
};

// Failures while an operation processes input it has accepted.
class MediaOperationError : public MultimodalError {
 protected:
  using MultimodalError::MultimodalError;
};

// Component set-up, configuration and availability failures.
class ComponentError : public MultimodalError {
 protected:
  using MultimodalError::MultimodalError;
};

namespace detail {

template <class Derived, class Family, class Kind>
class ConcreteError;

// Selects ConcreteError's root constructor; a second argument keeps it out of one-argument overloads.
struct RootTag {};
inline constexpr RootTag root{};

// Root options that only the taxonomy can create: the way _from_message skips a class's own constructor.
class BareInit {
 public:
  BareInit(BareInit&&) noexcept = default;
  [[nodiscard]] ErrorInit take() && { return std::move(init_); }

 private:
  template <class, class, class>
  friend class ConcreteError;
  explicit BareInit(ErrorInit init) : init_(std::move(init)) {}
  ErrorInit init_;
};

// A message value: the text, or null (missing) when absent.
inline orva_core::Json optional_value(const std::optional<std::string>& value) {
  return value ? orva_core::Json(*value) : orva_core::Json(nullptr);
}

// `debug_info` when it is an object, else a new empty object. Constructors take their options by value,
// so they pass their own copy in (moved) and the caller's mapping is never changed.
inline DebugInfo copy_debug_info(DebugInfo debug_info) {
  return debug_info.is_object() ? std::move(debug_info) : DebugInfo::object();
}

// A concrete class of the taxonomy: orva_core's ConcreteError (family first, then the one standard
// kind) with the taxonomy's class information. `Derived` declares the static members kClassName, kCode
// and kDefaultMessage and may hide kOptionalMessageDefaults.
template <class Derived, class Family, class Kind>
class ConcreteError : public orva_core::ConcreteError<Derived, Family, Kind> {
  static_assert(std::is_base_of_v<MultimodalError, Family>);
  using Mixed = orva_core::ConcreteError<Derived, Family, Kind>;

 public:
  // A new error of this class whose public message is `message` word for word; the class's own
  // constructor, template and required values are skipped. Not thrown.
  [[nodiscard]] static Derived _from_message(std::string message, DebugInfo debug_info = nullptr) {
    return Derived(BareInit(ErrorInit{.debug_info = std::move(debug_info), ._message = std::move(message)}));
  }

  explicit ConcreteError(BareInit init) : ConcreteError(root, std::move(init).take()) {}

 protected:
  ConcreteError(RootTag, ErrorInit init) : Mixed(class_info(), std::move(init)) {}

  static const ErrorClassInfo& class_info() {
    static const ErrorClassInfo info{Derived::kClassName, Derived::kCode, Derived::kDefaultMessage,
                                     Derived::kOptionalMessageDefaults};
    return info;
  }
};

}  // namespace detail

}  // namespace orva_multimodal::exceptions
