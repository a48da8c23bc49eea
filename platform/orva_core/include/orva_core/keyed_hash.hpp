// orva_core/keyed_hash.hpp: a hash of text that no outside sender can make collide.
//   std::unordered_set<std::string_view, orva_core::KeyedTextHash> seen;   // texts from a model's answer
// SipHash-1-3 under a key drawn once per process: which texts collide cannot be known outside the process, so
// a table keyed by text an outside party chose stays linear however the texts were picked. The JSON objects'
// member index (orva_core/indexed_map.hpp) and every set or map of outside text use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orva_core {

[[nodiscard]] std::uint64_t keyed_text_hash(std::string_view text) noexcept;

// The hasher of unordered containers keyed by outside text (std::string or std::string_view keys).
struct KeyedTextHash {
  std::size_t operator()(std::string_view text) const noexcept;
};

}  // namespace orva_core
