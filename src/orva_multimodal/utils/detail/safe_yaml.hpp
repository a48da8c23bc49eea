// Private: loads one YAML document into plain JSON data, resolving untagged plain scalars by the
// YAML 1.1 rules of a safe loader (null, booleans, integers, floats; everything else is text).
//   orva_core::Json doc = safe_load_yaml("count: 3\nvisible: yes");   // {"count": 3, "visible": true}
// Throws YamlError for malformed input, several documents, unsafe tags, unhashable keys, nesting
// deeper than orva_core::kMaxJsonDepth (aliases included) and alias expansions beyond a size bound; the work is linear
// in the input. Error texts never quote the input.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_multimodal::utils::detail {

class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `non_text_keys`, when given, receives the keys of the top mapping that were not text (a number, a
// boolean or a null), which the result holds as their JSON text ("1: a" gives {"1": "a"} and the key 1).
orva_core::Json safe_load_yaml(std::string_view text, std::vector<orva_core::Json>* non_text_keys = nullptr);

// The value of one untagged plain scalar (exposed for tests of the resolution table).
orva_core::Json resolve_plain_scalar(std::string_view scalar);

}  // namespace orva_multimodal::utils::detail
