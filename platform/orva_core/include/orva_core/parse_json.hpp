// orva_core/parse_json.hpp: the one reader of JSON text that comes from outside (a provider's reply or error
// body, a model's answer, a key file, a record a tool printed, a caller's text), with a nesting bound.
//   orva_core::Json reply = orva_core::parse_json(body, false);   // discarded when malformed or too deep
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "orva_core/json.hpp"

namespace orva_core {

// Arrays and objects nested deeper than this are refused wherever outside text is read (JSON, the
// lenient reading of a model's answer, YAML). Real answers nest a few levels; copying, comparing and
// dumping a value recurse once per level, so a bound keeps a hostile answer from exhausting the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects in `text`: brackets are counted outside double-quoted strings
// (a backslash escapes the next character inside one). Exact for JSON text; one linear pass, no allocation.
// Counting stops once `stop_above` is exceeded (the result is then stop_above + 1).
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above = kMaxJsonDepth);

// Empties `value` without allocating, from its innermost lists and mappings outwards. The Json destructor
// gathers the members of a list or mapping into a new array before it frees them (so that deep values need
// no recursion): when memory is what ran out, that allocation fails inside a destructor and ends the
// process. A tree read from outside text (a model's answer of 8 MiB may build about 400 MB) is dropped
// with this, never left to the destructor. The path down holds kMaxJsonDepth + 1 levels: a part nested
// deeper (no tree read from outside is) goes through the destructor.
void release_json(Json& value) noexcept;

// A Json this scope owns, emptied by release_json when the scope ends, by return or by exception; a value
// moved out by then costs nothing. It can be neither copied nor moved, so it is never returned by name: what
// leaves the scope is *held (a copy) or std::move(*held), never a value a guard empties on the way out.
//   orva_core::ScopedJson parsed(read(reply));   if (parsed->is_object()) return std::move(*parsed);
class ScopedJson {
 public:
  ScopedJson() noexcept = default;
  explicit ScopedJson(Json value) noexcept : value_(std::move(value)) {}
  ~ScopedJson() { release_json(value_); }
  ScopedJson(const ScopedJson&) = delete;
  ScopedJson& operator=(const ScopedJson&) = delete;

  [[nodiscard]] Json& operator*() noexcept { return value_; }
  [[nodiscard]] const Json& operator*() const noexcept { return value_; }
  [[nodiscard]] Json* operator->() noexcept { return &value_; }
  [[nodiscard]] const Json* operator->() const noexcept { return &value_; }

 private:
  Json value_;
};

// Parses JSON text that came from outside: Json::parse, except that text nesting deeper than
// kMaxJsonDepth is malformed. Like Json::parse, throws Json::parse_error for malformed text, or returns a
// discarded value (`is_discarded()`) when `allow_exceptions` is false.
Json parse_json(std::string_view text, bool allow_exceptions = true);

}  // namespace orva_core
