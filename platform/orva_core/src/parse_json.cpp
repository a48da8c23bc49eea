/*
 * Parses JSON text under a nesting limit and takes JSON values apart without recursion. The depth
 * is measured on the raw text before the parser runs, so text nested too deeply is never built
 * into a value.
 */
#include "orva_core/parse_json.hpp"

#include <array>
#include <string>

namespace orva_core {

// Counts open brackets outside strings and does not check that they match: [{"a":"["}] gives 2.
// The scan ends as soon as the depth passes `stop_above`.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

// Without exceptions, both excess depth and bad syntax give a discarded value.
Json parse_json(std::string_view text, bool allow_exceptions) {
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    if (!allow_exceptions) return Json(Json::value_t::discarded);
    throw Json::parse_error::create(
        101, 0, "the JSON text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
  }
  return Json::parse(text, nullptr, allow_exceptions);
}

// Removes members from the back, with `path` as an explicit stack. For [[1]] the 1 goes first,
// then the emptied inner list, then the loop ends. Containers below the fixed path length are
// removed whole.
void release_json(Json& value) noexcept {
  std::array<Json*, kMaxJsonDepth + 1> path{};
  std::size_t depth = 0;
  path[depth++] = &value;
  while (depth > 0) {
    Json& node = *path[depth - 1];
    auto* list = node.get_ptr<Json::array_t*>();
    auto* mapping = node.get_ptr<Json::object_t*>();
    Json* last = nullptr;
    if (list != nullptr && !list->empty()) last = &list->back();
    if (mapping != nullptr && !mapping->empty()) last = &(mapping->end() - 1)->second;
    if (last == nullptr) {
      --depth;
    } else if ((last->is_array() || last->is_object()) && !last->empty() && depth < path.size()) {
      path[depth++] = last;
    } else if (list != nullptr) {
      list->pop_back();
    } else {
      mapping->erase(mapping->end() - 1);
    }
  }
  // The emptied list or mapping itself: its destructor has no member left to gather.
  value = nullptr;
}

}  // namespace orva_core
