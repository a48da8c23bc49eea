#include "orva_core/keyed_hash.hpp"

#include <array>
#include <chrono>
#include <random>

namespace orva_core {

namespace {

using Key = std::array<std::uint64_t, 2>;

// Drawn once per process, so which names collide cannot be known outside it.
const Key& process_key() {
  static const Key key = [] {
    Key k{};
    try {
      std::random_device source;
      for (auto& word : k) word = (std::uint64_t{source()} << 32) ^ source();
    } catch (...) {
      // No entropy source: the clock and an address still differ from one process to the next.
      k[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k[1] = reinterpret_cast<std::uintptr_t>(&k) * 0x9E3779B97F4A7C15ULL;
    }
    return k;
  }();
  return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t little_endian_word(const unsigned char* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

}  // namespace

// SipHash-1-3 (Aumasson and Bernstein): one compression round per word, three at the end.
std::uint64_t keyed_text_hash(std::string_view text) noexcept {
  const Key& k = process_key();
  SipState s{k[0] ^ 0x736f6d6570736575ULL, k[1] ^ 0x646f72616e646f6dULL, k[0] ^ 0x6c7967656e657261ULL,
             k[1] ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(little_endian_word(bytes + i, 8));
  s.absorb(little_endian_word(bytes + whole, text.size() - whole) | (std::uint64_t{text.size()} << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::size_t KeyedTextHash::operator()(std::string_view text) const noexcept {
  return static_cast<std::size_t>(keyed_text_hash(text));
}

}  // namespace orva_core
