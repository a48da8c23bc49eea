// orva_core/keyed_hash.hpp: a hash of text that no outside sender can make collide.
//   std::unordered_set<std::string_view, orva_core::KeyedTextHash> seen;   // texts from a model's answer
// SipHash-1-3 under a secret key: which texts collide cannot be known outside the process, so a table keyed
// by text an outside party chose stays linear however the texts were picked. Every set or map of outside
// text hashes under the key orva_core draws once per process (keyed_text_hash(text), KeyedTextHash). The
// JSON objects' member index (orva_core/indexed_map.hpp) carries a key of its own, hashing through the
// inline keyed_text_hash(text, key): a host that builds orva_core::Json objects calls nothing of orva_core.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

namespace orva_core {

struct TextHashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// A fresh key from the system's entropy source; without one, the clock and an address, which still differ
// from one process to the next.
[[nodiscard]] inline TextHashKey draw_text_hash_key() noexcept {
  TextHashKey key;
  try {
    std::random_device source;
    key.k0 = (std::uint64_t{source()} << 32) ^ source();
    key.k1 = (std::uint64_t{source()} << 32) ^ source();
  } catch (...) {
    key.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k1 = reinterpret_cast<std::uintptr_t>(&key) * 0x9E3779B97F4A7C15ULL;
  }
  return key;
}

namespace detail {

constexpr std::uint64_t sip_rotl(std::uint64_t x, int b) noexcept {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  constexpr void round() noexcept {
    v0 += v1;
    v1 = sip_rotl(v1, 13);
    v1 ^= v0;
    v0 = sip_rotl(v0, 32);
    v2 += v3;
    v3 = sip_rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = sip_rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = sip_rotl(v1, 17);
    v1 ^= v2;
    v2 = sip_rotl(v2, 32);
  }
  constexpr void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

inline std::uint64_t sip_little_endian_word(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

}  // namespace detail

// SipHash-1-3 (Aumasson and Bernstein) of `text` under `key`: one compression round per word, three at the end.
[[nodiscard]] inline std::uint64_t keyed_text_hash(std::string_view text, const TextHashKey& key) noexcept {
  detail::SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
                     key.k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(detail::sip_little_endian_word(bytes + i, 8));
  s.absorb(detail::sip_little_endian_word(bytes + whole, text.size() - whole) | (std::uint64_t{text.size()} << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The hash under the process's key, drawn once by orva_core: the same in every library of the process.
[[nodiscard]] std::uint64_t keyed_text_hash(std::string_view text) noexcept;

// The hasher of unordered containers keyed by outside text (std::string or std::string_view keys).
struct KeyedTextHash {
  std::size_t operator()(std::string_view text) const noexcept;
};

}  // namespace orva_core
