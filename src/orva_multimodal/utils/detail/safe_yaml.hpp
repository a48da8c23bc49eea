// Private: loads one YAML document into plain JSON data, resolving untagged plain scalars by the
// YAML 1.1 rules of a safe loader (null, booleans, integers, floats; everything else is text).
//   orva_core::Json doc = safe_load_yaml("count: 3\nvisible: yes");   // {"count": 3, "visible": true}
// Throws YamlError for malformed input, several documents, unsafe tags, unhashable keys, nesting
// deeper than orva_core::kMaxJsonDepth (aliases included) and a document that uses anchors or aliases and
// builds more than yaml_expansion_bound() allows; the work is linear in the input. Error texts never quote
// the input.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_multimodal::utils::detail {

// What a document builds is counted in bytes: `kYamlNodeBytes` for each node (about what one takes in
// memory: a 16-byte value in its list and a text, list or mapping of 48 bytes on the heap) plus the length
// of each scalar and key; an alias costs the whole of its anchor's value, an anchor the copy it keeps.
inline constexpr std::size_t kYamlNodeBytes = 64;
// A document that uses anchors or aliases may build `kYamlNodeBytes` / 2 for each byte of its text (what a
// list of one-letter texts builds: one node for every two bytes) plus 1 MiB, and never more than 64 MiB.
// A document without them builds what its text holds and is not counted against it, however dense it is
// (a plain "{a,a,...}" holds a node for every byte).
inline constexpr std::size_t kMaxYamlExpandedBytes = std::size_t{64} << 20;
constexpr std::size_t yaml_expansion_bound(std::size_t text_bytes) {
  constexpr std::size_t kSlack = std::size_t{1} << 20;
  constexpr std::size_t kPerByte = kYamlNodeBytes / 2;
  return text_bytes >= (kMaxYamlExpandedBytes - kSlack) / kPerByte ? kMaxYamlExpandedBytes
                                                                   : text_bytes * kPerByte + kSlack;
}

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
