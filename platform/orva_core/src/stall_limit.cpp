// The stall limit a test sets for every pipeline wait (orva_core/handles/gst.hpp, testing::ScopedStallLimit).
// Kept here, out of the header, so that the library and the test program read one value.
#include <atomic>
#include <cstdint>

namespace orva_core::detail {

namespace {
std::atomic<std::int64_t> stall_limit_set{0};
}  // namespace

std::int64_t stall_limit_override() noexcept {
  return stall_limit_set.load(std::memory_order_relaxed);
}

void set_stall_limit_override(std::int64_t nanoseconds) noexcept {
  stall_limit_set.store(nanoseconds, std::memory_order_relaxed);
}

}  // namespace orva_core::detail
