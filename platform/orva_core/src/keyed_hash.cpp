#include "orva_core/keyed_hash.hpp"

namespace orva_core {

namespace {

// Drawn once per process, so which names collide cannot be known outside it.
const TextHashKey& process_key() noexcept {
  static const TextHashKey key = draw_text_hash_key();
  return key;
}

}  // namespace

std::uint64_t keyed_text_hash(std::string_view text) noexcept {
  return keyed_text_hash(text, process_key());
}

std::size_t KeyedTextHash::operator()(std::string_view text) const noexcept {
  return static_cast<std::size_t>(keyed_text_hash(text));
}

}  // namespace orva_core
