// tests/support/expect_throw.hpp: runs a callable that must throw `Error` and returns the caught error, so
// that a test can check its message and diagnostics.
//   const auto e = orva_test::expect_throw<ComponentConfigError>([&] { (void)registry.build("x"); });
//   EXPECT_EQ(orva_test::expect_plain_value_error([&] { (void)parse("x"); }), "Invalid name: x");
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "orva_core/exceptions.hpp"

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

// Runs a callable that must throw a plain value error, std::invalid_argument itself rather than one of the
// many errors derived from it (configuration and input errors, validation errors), which catching the
// standard class cannot tell apart, and returns its message.
template <class F>
std::string expect_plain_value_error(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(typeid(e) == typeid(std::invalid_argument))
        << "a plain value error, not " << orva_core::type_name(e) << ": " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "expected a value error";
  return {};
}

}  // namespace orva_test
