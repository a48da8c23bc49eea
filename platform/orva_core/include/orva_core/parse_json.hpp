// orva_core/parse_json.hpp: the one reader of JSON text that comes from outside (a provider's reply or error
// body, a model's answer, a key file, a record a tool printed, a caller's text), with a nesting bound.
//   orva_core::Json reply = orva_core::parse_json(body, false);   // discarded when malformed or too deep
#pragma once

#include <cstddef>
#include <string_view>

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

// Calls release_json on `value` when the scope ends, by return or by exception; a value moved away by then
// costs nothing. Never for a value the scope returns by name: the local may be the returned object itself.
//   Json parsed = read(reply);  const orva_core::ReleaseJsonAtExit drop(parsed);
class ReleaseJsonAtExit {
 public:
  explicit ReleaseJsonAtExit(Json& value) noexcept : value_(value) {}
  ~ReleaseJsonAtExit() { release_json(value_); }
  ReleaseJsonAtExit(const ReleaseJsonAtExit&) = delete;
  ReleaseJsonAtExit& operator=(const ReleaseJsonAtExit&) = delete;

 private:
  Json& value_;
};

// Parses JSON text that came from outside: Json::parse, except that text nesting deeper than
// kMaxJsonDepth is malformed. Like Json::parse, throws Json::parse_error for malformed text, or returns a
// discarded value (`is_discarded()`) when `allow_exceptions` is false.
Json parse_json(std::string_view text, bool allow_exceptions = true);

}  // namespace orva_core
