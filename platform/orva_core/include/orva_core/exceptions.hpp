// orva_core/exceptions.hpp: the shared error root, the standard error kinds, and the one template that
// declares a concrete error class in every layer (ConcreteError, below).
//   class InvokerError : public orva_core::BaseError { protected: using BaseError::BaseError; };   // abstract
//   class InvokerTimeout final
//       : public orva_core::ConcreteError<InvokerTimeout, InvokerError, orva_core::TimeoutError> {
//    public:
//     static constexpr std::string_view kClassName = "InvokerTimeout";
//     explicit InvokerTimeout(std::string message) : ConcreteError(std::move(message)) {}
//     std::string_view class_name() const noexcept override { return kClassName; }
//   };
//   ORVA_CONCRETE_ERROR(HttpTimeoutError, orva_core::NamedError, orva_core::TimeoutError)  // outside BaseError
//   try { ... } catch (...) { orva_core::raise_from(InvokerTimeout("slow"), std::current_exception()); }
//   try { ... } catch (const std::exception& e) { log(orva_core::type_name(e)); }
// BaseError is deliberately not a std::exception: every concrete error derives from exactly one
// standard exception class (its "kind"), so `catch (const std::exception&)`, a catch of that kind
// and `catch (const BaseError&)` all see it, without an ambiguous second std::exception base. The root
// is abstract: only a concrete class (through ConcreteError) can be made and thrown.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_core {

// Diagnostics of an error: an object from text keys to JSON values.
using DebugInfo = Json;

// Root of the shared error taxonomy and of the sibling libraries' errors. Abstract.
class BaseError {
 public:
  virtual ~BaseError();

  // The public message; the error's text form.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // Concrete std-derived errors override this so that what() resolves to one function.
  [[nodiscard]] virtual const char* what() const noexcept { return message_.c_str(); }

  // Stable code and message template; empty when the class sets none.
  [[nodiscard]] virtual std::string_view code() const noexcept { return {}; }
  [[nodiscard]] virtual std::string_view default_message() const noexcept { return {}; }
  // The concrete class's own name, for diagnostics and logs (no RTTI demangling).
  [[nodiscard]] virtual std::string_view class_name() const noexcept { return "BaseError"; }

  // Throws this error by its dynamic type (never sliced), so `catch (const std::exception&)` sees it.
  [[noreturn]] virtual void raise() const = 0;

  // The exception this error was raised from, if any.
  [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }
  void set_cause(std::exception_ptr cause) noexcept { cause_ = std::move(cause); }

  // Stack trace captured when the error was made, as text (may be empty).
  [[nodiscard]] const std::string& traceback() const noexcept { return traceback_; }

  // Mutable diagnostics; may be replaced by assignment.
  DebugInfo debug_info = DebugInfo::object();

 protected:
  explicit BaseError(std::string message = {});
  BaseError(const BaseError&) = default;
  BaseError(BaseError&&) noexcept = default;
  BaseError& operator=(const BaseError&) = default;
  BaseError& operator=(BaseError&&) noexcept = default;

  void set_message(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
  std::string traceback_;
  std::exception_ptr cause_;
};

// Captures the current stack (skipping `skip` innermost frames) as text, one line per frame; binaries,
// libraries and sources are named by file name only, never with their folder.
std::string capture_stacktrace(std::size_t skip = 0);

// Standard kinds the C++ library lacks, each deriving from the closest standard class.
// value error -> std::invalid_argument, key lookup -> std::out_of_range, runtime -> std::runtime_error,
// operating-system error -> std::system_error.

// A value of the wrong dynamic kind (a number where text was expected, and so on).
class TypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A caller's option or value that a check refused (an unknown name, a number out of range, a text of the
// wrong form). A value error: every handler of std::invalid_argument sees it, and diagnostics name it as
// one. Only this (with TypeError and ValidationError) becomes a builder's or preset's refusal of a setting;
// a std::invalid_argument from anywhere else (a parse inside the library, a fault of ours) keeps its class.
class OptionValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A generic operating-system error (I/O failure) with errc::io_error. The time-out, file-not-found and
// permission kinds below derive from it, so one handler for OSError sees all four.
class OSError : public std::system_error {
 public:
  explicit OSError(const std::string& what = "input/output error");
  OSError(std::error_code code, const std::string& what);
};

// An operation ran past its time limit. An operating-system error with errc::timed_out.
class TimeoutError : public OSError {
 public:
  explicit TimeoutError(const std::string& what = "timed out");
};

// A file or object that does not exist. An operating-system error with errc::no_such_file_or_directory.
class FileNotFoundError : public OSError {
 public:
  explicit FileNotFoundError(const std::string& what = "not found");
};

// Access refused. An operating-system error with errc::permission_denied.
class PermissionError : public OSError {
 public:
  explicit PermissionError(const std::string& what = "permission denied");
};

// An optional component (library, plugin, package) that is not available.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation a subclass must provide and did not. A runtime error.
class NotImplementedError : public std::runtime_error {
 public:
  explicit NotImplementedError(const std::string& what = "") : std::runtime_error(what) {}
};

// The operation was cancelled; passes every guard unconverted.
class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("operation cancelled") {}
  using std::runtime_error::runtime_error;
};

// True when `e` is a cancellation (asio's operation_aborted or CancelledError).
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Mixin (not a std::exception) of errors outside the BaseError family that still name their own class
// (the HTTP layer's errors).
class NamedError {
 public:
  virtual ~NamedError() = default;
  // The unqualified class name, e.g. "HttpTimeoutError".
  [[nodiscard]] virtual std::string_view type_name() const noexcept = 0;

 protected:
  NamedError() = default;
  NamedError(const NamedError&) = default;
  NamedError& operator=(const NamedError&) = default;
};

// The class name of an exception for messages and diagnostics: a BaseError's class_name(), a
// NamedError's type_name(), else the demangled class without namespaces or template arguments, where a
// boost::wrapexcept<X> reads as X.
[[nodiscard]] std::string type_name(const std::exception& error);
// The same for a captured exception (BaseErrors too); "UnknownError" for null, and the demangled type
// for anything else thrown.
[[nodiscard]] std::string type_name(const std::exception_ptr& error);

namespace detail {
template <class Kind>
Kind make_kind(const std::string& message) {
  if constexpr (std::is_same_v<Kind, std::exception>) {
    return Kind();
  } else {
    return Kind(message);
  }
}
}  // namespace detail

// One way to declare a concrete error class in every layer: derive from ConcreteError<Derived, Base, ...>
// and give the class its name in `kClassName` where the family names its classes that way. Three families:
//   - the taxonomy (`Base` a BaseError, abstract): ConcreteError<Derived, Family, Kind> puts the family first,
//     then the one standard `Kind`; see the specialisation below;
//   - errors that name themselves through the NamedError mixin (the HTTP layer and the service clients):
//     ConcreteError<Derived, NamedRoot, Kind, Mixins...> for a class right below a mixin root (`Kind` first,
//     then the root, then further mixins), ConcreteError<Derived, Parent> for a class below a concrete parent;
//     type_name() is Derived::kClassName;
//   - errors whose root is itself a std::exception and that list their own class names (the invoker errors):
//     ConcreteError<Derived, Parent>; class_name() is Derived::kClassName, class_names() puts it before the
//     parent's list, raise() throws by the dynamic type.
// These last two families are deliberately outside BaseError: guards translate them into the taxonomy.
// A class with nothing of its own is one line (ORVA_CONCRETE_ERROR below).
template <class Derived, class Base, class Kind = void, class... Mixins>
class ConcreteError;

namespace detail {
template <class Base>
concept TaxonomyBase = std::is_base_of_v<BaseError, Base>;
template <class Base>
concept NamedBase = std::is_base_of_v<NamedError, Base> && !TaxonomyBase<Base>;
template <class Base>
concept SelfListingBase = std::is_base_of_v<std::exception, Base> && !TaxonomyBase<Base> && !NamedBase<Base> &&
                          requires(const Base& error) {
  error.class_names();
  error.raise();
};
}  // namespace detail

// A taxonomy error: its family `Root` (a BaseError, abstract) first, then its one standard `Kind`
// (std::invalid_argument, std::runtime_error, TimeoutError, OSError, ..., or plain std::exception).
// Resolves what() to the message, hides std::system_error::code() on the OS kinds (reach that one
// through a `const std::system_error&`) and throws by the dynamic type in raise(). The Root's
// constructor arguments are passed through.
template <class Derived, class Root, class Kind>
requires detail::TaxonomyBase<Root>
class ConcreteError<Derived, Root, Kind> : public Root, public Kind {
  static_assert(std::is_base_of_v<std::exception, Kind>);
  static_assert(!std::is_base_of_v<std::exception, Root>, "the root must not be a std::exception itself");

 public:
  [[nodiscard]] const char* what() const noexcept override { return this->message().c_str(); }
  [[nodiscard]] std::string_view code() const noexcept override { return Root::code(); }
  [[noreturn]] void raise() const override { throw static_cast<const Derived&>(*this); }

 protected:
  template <class... RootArgs>
  explicit ConcreteError(RootArgs&&... args)
      : Root(std::forward<RootArgs>(args)...), Kind(detail::make_kind<Kind>(this->message())) {}
};

// A named error right below a mixin root (NamedError or a mixin derived from it): its standard `Kind`
// first, then the root, then `Mixins`. The constructor arguments go to the kind.
template <class Derived, class Root, class Kind, class... Mixins>
requires detail::NamedBase<Root> && (!std::is_void_v<Kind>) && (!std::is_base_of_v<std::exception, Root>)
class ConcreteError<Derived, Root, Kind, Mixins...> : public Kind, public Root, public Mixins... {
  static_assert(std::is_base_of_v<std::exception, Kind>);

 public:
  template <class... KindArgs>
  requires std::is_constructible_v<Kind, KindArgs&&...>
  explicit ConcreteError(KindArgs&&... args) : Kind(std::forward<KindArgs>(args)...) {}

  [[nodiscard]] std::string_view type_name() const noexcept override { return Derived::kClassName; }
};

// A named error below a concrete named parent; the constructor arguments go to the parent.
template <class Derived, class Parent>
requires detail::NamedBase<Parent> && std::is_base_of_v<std::exception, Parent>
class ConcreteError<Derived, Parent> : public Parent {
 public:
  template <class... ParentArgs>
  requires std::is_constructible_v<Parent, ParentArgs&&...>
  explicit ConcreteError(ParentArgs&&... args) : Parent(std::forward<ParentArgs>(args)...) {}

  [[nodiscard]] std::string_view type_name() const noexcept override { return Derived::kClassName; }
};

// An error of a family whose root is itself a std::exception and lists its class names (most derived
// first); the constructor arguments go to the parent.
template <class Derived, class Parent>
requires detail::SelfListingBase<Parent>
class ConcreteError<Derived, Parent> : public Parent {
 public:
  [[nodiscard]] std::string_view class_name() const noexcept override { return Derived::kClassName; }
  [[nodiscard]] std::vector<std::string_view> class_names() const override {
    auto names = Parent::class_names();
    names.insert(names.begin(), Derived::kClassName);
    return names;
  }
  [[noreturn]] void raise() const override { throw static_cast<const Derived&>(*this); }

 protected:
  template <class... ParentArgs>
  explicit ConcreteError(ParentArgs&&... args) : Parent(std::forward<ParentArgs>(args)...) {}
};

// The one-line form of a concrete error class that adds nothing but its name (the class name is the
// identifier itself) and keeps its parent's constructors:
//   ORVA_CONCRETE_ERROR(YouTubeIpBlocked, YouTubeTranscriptError)
//   ORVA_CONCRETE_ERROR(XmlParseError, orva_core::NamedError, std::runtime_error)
#define ORVA_CONCRETE_ERROR(Name, ...)                                       \
  class Name : public ::orva_core::ConcreteError<Name, __VA_ARGS__> {        \
   public:                                                                   \
    static constexpr std::string_view kClassName = #Name;                    \
    using ::orva_core::ConcreteError<Name, __VA_ARGS__>::ConcreteError;      \
  };

// Sets `cause` on `error` and throws it by its dynamic type: the one way to raise an error from another.
//   catch (...) { raise_from(ParseFailed("bad header"), std::current_exception()); }
// An lvalue error keeps the cause too.
template <class E>
requires std::is_base_of_v<BaseError, std::remove_cvref_t<E>> &&(!std::is_const_v<std::remove_reference_t<E>>)
    [[noreturn]] void raise_from(E&& error, std::exception_ptr cause) {
  error.set_cause(std::move(cause));
  error.raise();
}

}  // namespace orva_core
