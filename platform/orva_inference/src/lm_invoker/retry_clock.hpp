// Private: the clock and sleep of retries and polling, replaced by testing::ScopedFakeRetryClock.
#pragma once

#include <chrono>

#include "orva_core/concurrency.hpp"

namespace orva_inference::detail {
std::chrono::steady_clock::time_point retry_clock_now();
orva_core::Task<void> retry_sleep(std::chrono::milliseconds d);
}  // namespace orva_inference::detail
