// orva_core/time_limit.hpp: time limits made from a caller's figures, never wrapped round.
//   const auto limit = orva_core::limit_from_seconds(retry.timeout);        // 1e300 s: LONGEST_TIME_LIMIT
//   const auto deadline = now + orva_core::limit_times(per_attempt, attempts);  // at most LONGEST_TIME_LIMIT
//   if (!orva_core::is_time_limit(options.timeout)) throw MyConfigError("timeout", orva_core::TIME_LIMIT_RULE);
// A limit too large to count in milliseconds (or to add to a clock's reading) means "a very long time":
// it is held at LONGEST_TIME_LIMIT, never turned into a negative or wrapped figure.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace orva_core {

// The longest limit any wait is given (ten years): far beyond any real request, and far from the
// range where a clock's reading plus the limit would overflow.
inline constexpr std::chrono::milliseconds LONGEST_TIME_LIMIT{std::chrono::hours(24 * 365 * 10)};

// Whether a caller's figure can be a time limit: a finite number of seconds above 0. Every option that
// takes seconds as a limit (a time-out, a wait, a deadline) refuses anything else, NaN, zero, negative and
// infinite figures, as a configuration error of its own family that names the option; a limit is never
// read as "no limit" or as a default. A finite figure too large to count is held at LONGEST_TIME_LIMIT.
constexpr bool is_time_limit(double seconds) noexcept {
  return seconds > 0.0 && seconds <= std::numeric_limits<double>::max();
}

// The rule as every refusal words it: "<option> must be " + TIME_LIMIT_RULE.
inline constexpr std::string_view TIME_LIMIT_RULE = "a finite number of seconds greater than 0";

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
