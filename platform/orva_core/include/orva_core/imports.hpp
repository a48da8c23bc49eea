// orva_core/imports.hpp: deprecation notices and optional-package checks.
//   orva_core::warn_deprecated({"0.3.36", "0.4.0", "0.3.36", "Use new_fn instead."}, "old_fn");
//   orva_core::check_optional_packages({"soundfile"}, "audio");   // throws ImportError when missing
//   orva_core::register_optional_package("mediainfo", false);      // a host's declaration always wins
//   orva_core::testing::ScopedOptionalPackage absent("soundfile", false);   // tests: restored when it ends
// Availability of a package: the host's (or a test's) explicit declaration when there is one; otherwise
// its default from the one table of optional packages (linked in, or a program on PATH), decided the
// first time the package is checked and kept; a package in neither is missing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orva_core {

struct DeprecationInfo {
  std::string deprecated_in;
  std::string removed_in;
  std::string current_version;
  std::string details;
};

// The channel run-time deprecation notices go to: a warning on this logger.
inline constexpr std::string_view kDeprecationLogger = "orva.deprecation";

// Emits one deprecation notice for `what` (a function, class or field name).
void warn_deprecated(const DeprecationInfo& info, std::string_view what);

// deprecated(info, name, fn): a callable that emits the notice and then calls `fn` with the caller's
// arguments, returning its result (for an asynchronous function, its Task).
template <class F>
auto deprecated(DeprecationInfo info, std::string name, F fn) {
  return [info = std::move(info), name = std::move(name), f = std::move(fn)](auto&&... args) {
    warn_deprecated(info, name);
    return std::invoke(f, std::forward<decltype(args)>(args)...);
  };
}

// Declares whether an optional package (a library compiled in or a plugin found at run time) is
// available. Nothing the library does later changes a declaration.
void register_optional_package(std::string name, bool available);

// The explicit declaration of `name`, if any.
[[nodiscard]] std::optional<bool> optional_package_declaration(std::string_view name);
// Removes the declaration of `name`, so its default applies again.
void forget_optional_package_declaration(std::string_view name);
// Whether `name` is available now (declaration, else default).
[[nodiscard]] bool is_optional_package_available(std::string_view name);

// Returns when every package in `packages` is available; otherwise throws ImportError with a message
// telling the user to install the `extras` extra.
void check_optional_packages(const std::vector<std::string>& packages, std::string_view extras);

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// Declares `name` available or not while alive, then puts back the declaration (or its absence) it
// replaced, also when the test fails with an exception.
class ScopedOptionalPackage {
 public:
  ScopedOptionalPackage(std::string name, bool available);
  ~ScopedOptionalPackage();
  ScopedOptionalPackage(const ScopedOptionalPackage&) = delete;
  ScopedOptionalPackage& operator=(const ScopedOptionalPackage&) = delete;

 private:
  std::string name_;
  std::optional<bool> previous_;
};

}  // namespace testing

}  // namespace orva_core
