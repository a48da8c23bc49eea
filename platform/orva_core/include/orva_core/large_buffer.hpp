// orva_core/large_buffer.hpp: buffers of hundreds of megabytes (whole media files, recordings, their
// samples, their transforms), backed by huge pages where the kernel allows and mapped in one call.
//   std::vector<float> samples = orva_core::large_vector<float>(n);   // mapped at once, then zeroed
//   orva_core::populate_pages(v.data() + size, more_bytes);            // before a vector grows into its room
//   orva_core::release_pages(bytes.data() + from, to - from);          // consumed: given back to the system
#pragma once

#include <sys/mman.h>
#include <unistd.h>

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

// Maps the pages of [data, data + bytes) in one call, before they are first written. A fresh page first
// touched from user space costs a fault each, and on a virtual machine a fault costs microseconds (seconds
// per gigabyte, all on the thread that touches them); the kernel maps them all at once for a small part
// of that. The pages are resident afterwards: populate what is about to be written, not a whole reserve
// ahead of time. Advice only; nothing fails when the kernel refuses (before Linux 5.14).
inline void populate_pages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  constexpr int kPopulateWrite = 23;
#endif
  if (bytes == 0) return;
  // Outward to whole pages: the page holding the first byte and the one holding the last are mapped.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite);
}

// A vector of `n` values whose storage is advised as huge pages and mapped in one call before it is
// filled with `value`.
template <class T>
std::vector<T> large_vector(std::size_t n, T value = T{}) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  if (n * sizeof(T) >= (std::size_t{256} << 10)) populate_pages(v.data(), n * sizeof(T));
  v.resize(n, value);
  return v;
}

// Gives the whole pages inside [data, data + bytes) of a large buffer back to the system at once,
// for a reader that has consumed them and will not read them again: the resident size falls by them while
// the buffer keeps its size, and they read as zeros afterwards. Only for private heap memory the caller
// owns (a vector it will discard); nothing fails when the kernel refuses.
inline void release_pages(void* data, std::size_t bytes) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace orva_core
