// orva_core/large_buffer.hpp: buffers of hundreds of megabytes (whole media files, recordings, their
// samples, their transforms), backed by huge pages where the kernel allows.
//   std::vector<float> samples = orva_core::large_vector<float>(n);   // huge pages asked for, then zeroed
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orva_core {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages, before they
// are first touched: a buffer of several hundred megabytes otherwise takes one page fault per 4 KiB,
// which costs more than decoding into it. Advice only; nothing fails when it is refused.
inline void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A vector of `n` values whose storage is advised as huge pages before it is filled with `value`.
template <class T>
std::vector<T> large_vector(std::size_t n, T value = T{}) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n, value);
  return v;
}

}  // namespace orva_core
