// tests/support/expect_throw.hpp: runs a callable that must throw `Error` and returns the caught error, so
// that a test can check its message and diagnostics; catch_error does the same for an abstract family.
//   const auto e = orva_test::expect_throw<ComponentConfigError>([&] { (void)registry.build("x"); });
//   const orva_test::Caught c = orva_test::catch_error<MultimodalError>([&] { (void)run(convert()); });
//   EXPECT_EQ(orva_test::expect_plain_value_error([&] { (void)parse("x"); }), "Invalid name: x");
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "orva_core/exceptions.hpp"
#include "orva_core/json.hpp"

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

// What a test reads of a caught library error.
struct Caught {
  std::string class_name;
  std::string message;
  orva_core::Json debug_info;
  std::exception_ptr cause;
};

// Runs `f`, which must throw a `Base` (an error family with class_name(), message(), debug_info and cause()),
// and returns what the error carried; a failure of the test (and an empty Caught) when it throws nothing.
template <class Base, class F>
Caught catch_error(F&& f) {
  try {
    f();
  } catch (const Base& e) {
    return {std::string(e.class_name()), e.message(), e.debug_info, e.cause()};
  }
  ADD_FAILURE() << "expected a taxonomy error";
  return {};
}

// Runs a callable that must throw a plain value error, std::invalid_argument itself or the refusal of an
// option check (orva_core::OptionValueError, which every diagnostic names as the plain one), rather than one
// of the many errors derived from it (configuration and input errors, validation errors), which catching the
// standard class cannot tell apart, and returns its message.
template <class F>
std::string expect_plain_value_error(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(typeid(e) == typeid(std::invalid_argument) || typeid(e) == typeid(orva_core::OptionValueError))
        << "a plain value error, not " << orva_core::type_name(e) << ": " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "expected a value error";
  return {};
}

}  // namespace orva_test
