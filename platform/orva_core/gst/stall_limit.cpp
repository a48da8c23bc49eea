// The stall limit a test sets for every pipeline wait (orva_core/handles/gst.hpp, testing::ScopedStallLimit), and
// the count of pipelines stopping in the background. Kept here, out of the header, so that the library and the
// test program read one value.
#include <atomic>
#include <cstdint>

#include "orva_core/handles/gst.hpp"

namespace orva_core::detail {

namespace {
std::atomic<std::int64_t> stall_limit_set{0};
std::atomic<int> stops_in_background{0};
}  // namespace

std::int64_t stall_limit_override() noexcept {
  return stall_limit_set.load(std::memory_order_relaxed);
}

void set_stall_limit_override(std::int64_t nanoseconds) noexcept {
  stall_limit_set.store(nanoseconds, std::memory_order_relaxed);
}

void count_background_stop(int change) noexcept {
  stops_in_background.fetch_add(change, std::memory_order_acq_rel);
}

}  // namespace orva_core::detail

namespace orva_core {

int background_stops() noexcept {
  return orva_core::detail::stops_in_background.load(std::memory_order_acquire);
}

GstClockTime stall_limit() noexcept {
  const std::int64_t set = detail::stall_limit_override();
  return set > 0 ? static_cast<GstClockTime>(set) : kStallLimit;
}

}  // namespace orva_core
