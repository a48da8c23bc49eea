// orva_core/time_limit.hpp: time limits made from a caller's figures, never wrapped round.
//   const auto limit = orva_core::limit_from_seconds(retry.timeout);        // 1e300 s: LONGEST_TIME_LIMIT
//   const auto deadline = now + orva_core::limit_times(per_attempt, attempts);  // at most LONGEST_TIME_LIMIT
// A limit too large to count in milliseconds (or to add to a clock's reading) means "a very long time":
// it is held at LONGEST_TIME_LIMIT, never turned into a negative or wrapped figure.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace orva_core {

// The longest limit any wait is given (ten years): far beyond any real request, and far from the
// range where a clock's reading plus the limit would overflow.
inline constexpr std::chrono::milliseconds LONGEST_TIME_LIMIT{std::chrono::hours(24 * 365 * 10)};

// `seconds` as whole milliseconds, rounded up; NaN and anything not above 0 are 0, and anything beyond
// LONGEST_TIME_LIMIT (infinity included) is LONGEST_TIME_LIMIT.
inline std::chrono::milliseconds limit_from_seconds(double seconds) {
  if (!(seconds > 0.0)) return std::chrono::milliseconds(0);
  const double ms = std::ceil(seconds * 1000.0);
  if (!(ms < static_cast<double>(LONGEST_TIME_LIMIT.count()))) return LONGEST_TIME_LIMIT;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// `limit` taken `times` times (attempts), at most LONGEST_TIME_LIMIT; a negative limit or count is 0.
inline std::chrono::milliseconds limit_times(std::chrono::milliseconds limit, std::int64_t times) {
  if (limit.count() <= 0 || times <= 0) return std::chrono::milliseconds(0);
  if (limit >= LONGEST_TIME_LIMIT || times >= LONGEST_TIME_LIMIT.count() / limit.count()) return LONGEST_TIME_LIMIT;
  return limit * times;
}

}  // namespace orva_core
