// The one reader of JSON text from outside: how it counts nesting, and the bound it keeps.
#include "orva_core/parse_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace {

using orva_core::Json;
using orva_core::kMaxJsonDepth;

// `depth` arrays around `inner`.
std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(OutsideJson, NestingIsCountedOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"a scalar", "1", 0},
      {"an empty object", "{}", 1},
      {"siblings count once", R"([[1], {"a": [2]}, []])", 3},
      {"objects and arrays alike", R"({"a": {"b": [{"c": 1}]}})", 4},
      {"brackets inside a string", R"(["[[[{{{"])", 1},
      {"closing brackets inside a string", R"([["]]]]"], [[1]]])", 3},
      {"an escaped quote keeps the string open", R"(["\"[[[", 2])", 1},
      {"an escaped backslash ends before the quote", R"(["\\", [[2]]])", 3},
      {"a string left open", R"(["[[[)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orva_core::json_nesting_depth(c.text), c.depth);
  }
  // Counting stops just past the bound asked for.
  EXPECT_EQ(orva_core::json_nesting_depth(nested(100000), 10), 11U);
}

TEST(OutsideJson, ParsesUpToTheBoundAndRefusesDeeper) {
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a": )";
    return text + "1" + std::string(depth, '}');
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxJsonDepth), true},
      {"objects at the bound", objects(kMaxJsonDepth), true},
      {"arrays one past the bound", nested(kMaxJsonDepth + 1), false},
      {"objects one past the bound", objects(kMaxJsonDepth + 1), false},
      {"100,000 levels", nested(100000), false},
      {"100,000 brackets inside a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"malformed and shallow", "[1, 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json quiet = orva_core::parse_json(c.text, /*allow_exceptions=*/false);
    EXPECT_EQ(quiet.is_discarded(), !c.accepted);
    if (c.accepted) {
      EXPECT_EQ(orva_core::parse_json(c.text), quiet);
    } else {
      EXPECT_THROW((void)orva_core::parse_json(c.text), Json::parse_error);
    }
  }
}

// A scoped tree is neither copied nor moved, so no function returns one by name (a guard that emptied a
// local returned by name would empty the caller's value when the copy is elided); what leaves the scope is
// taken from it, by move or by copy, and keeps its value.
static_assert(!std::is_copy_constructible_v<orva_core::ScopedJson> &&
              !std::is_move_constructible_v<orva_core::ScopedJson>);

TEST(ScopedJson, WhatLeavesTheScopeKeepsItsValue) {
  const Json tree = {{"captions", {"a", "b"}}, {"nested", {{"deep", {1, 2, {3}}}}}};
  const auto moved = [&] {
    orva_core::ScopedJson held(tree);
    return std::move(*held);
  };
  const auto copied = [&] {
    orva_core::ScopedJson held(tree);
    return *held;
  };
  EXPECT_EQ(moved(), tree);
  EXPECT_EQ(copied(), tree);
}

}  // namespace
