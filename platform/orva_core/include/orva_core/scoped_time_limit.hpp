// orva_core/scoped_time_limit.hpp: a time limit on the blocking waits of a job, as a stop of its token.
//   const orva_core::ScopedTimeLimit limit(std::chrono::seconds(5), std::stop_token());   // a cancel stays out
//   try { remove_remote_copy(); } catch (...) { if (limit.expired()) log("not removed within 5 s"); }
// While alive, the token of the job on this thread (orva_core/cancellation.hpp) is one that stops once `limit`
// has passed or `joined` stops (by default the token in force, so a cancel of the caller still reaches the
// work; a token that never stops keeps it out); the previous one is put back afterwards. Every wait that watches
// the token (an HTTP transfer, an ODBC statement, a pause) then ends by the limit with the cancellation, and
// expired() tells that end from a stop of `joined`. A thread of its own waits for the limit (std::system_error
// when none can be started): for clean-up that must not hold its caller long, not for work in a loop.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "orva_core/cancellation.hpp"

namespace orva_core {

class ScopedTimeLimit {
 public:
  explicit ScopedTimeLimit(std::chrono::milliseconds limit, std::stop_token joined = current_stop_token());
  ~ScopedTimeLimit();
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;

  // Whether the limit has passed.
  [[nodiscard]] bool expired() const noexcept;

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
  ScopedStopToken scope_;
};

}  // namespace orva_core
