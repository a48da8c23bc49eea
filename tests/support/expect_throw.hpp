// tests/support/expect_throw.hpp: runs a callable that must throw `Error` and returns the caught error, so
// that a test can check its message and diagnostics.
//   const auto e = orva_test::expect_throw<ComponentConfigError>([&] { (void)registry.build("x"); });
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

namespace orva_test {

template <class Error, class F>
Error expect_throw(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected an exception";
  throw std::logic_error("the expected exception was not thrown");
}

}  // namespace orva_test
