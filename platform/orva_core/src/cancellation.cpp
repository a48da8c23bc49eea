/*
 * Keeps one stop token per thread, so that blocking code can notice a stop without being handed a
 * token. ScopedStopToken swaps the token in and puts the previous one back; the checks and the
 * sleep read whichever is installed and report a stop as operation_aborted. ScopedTimeLimit
 * installs a token of its own, which stops when the time runs out or when the joined token stops.
 */
#include "orva_core/cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "orva_core/scoped_time_limit.hpp"
#include "orva_core/time_limit.hpp"

namespace orva_core {

namespace {
// A default token has no stop state, so outside any scope a stop is never seen.
thread_local std::stop_token t_job_token;
}  // namespace

std::stop_token current_stop_token() noexcept {
  return t_job_token;
}

bool stop_requested() noexcept {
  return t_job_token.stop_requested();
}

std::exception_ptr cancellation_error() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void throw_if_stop_requested() {
  if (stop_requested()) throw_cancelled();
}

void interruptible_sleep(std::chrono::milliseconds duration) {
  const std::stop_token token = t_job_token;
  // Nothing notifies this local condition: the wait ends by time or by a stop, and the predicate
  // sends spurious wake-ups back to waiting.
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Held below the longest limit, so the deadline on the clock never wraps.
  (void)woken.wait_for(lock, token, std::clamp(duration, std::chrono::milliseconds(0), LONGEST_TIME_LIMIT),
                       [] { return false; });
  if (token.stop_requested()) throw_cancelled();
}

ScopedStopToken::ScopedStopToken(std::stop_token token) noexcept
    : previous_(std::exchange(t_job_token, std::move(token))) {}

// Scopes must end in reverse order and on the thread that opened them, as the token is
// thread-local.
ScopedStopToken::~ScopedStopToken() {
  t_job_token = std::move(previous_);
}

struct ScopedTimeLimit::Timer {
  // Hands a stop of the joined token on.
  struct Forward {
    std::stop_source stop;
    void operator()() const noexcept { static_cast<void>(stop.request_stop()); }
  };

  Timer(std::chrono::milliseconds limit, const std::stop_token& joined) {
    // If `joined` has already stopped, the callback runs right here, before the thread starts.
    forward.emplace(joined, Forward{stop});
    // Declared last, so it is joined first: the thread never outlives what it signals.
    waiter = std::jthread([this, limit](const std::stop_token& ended) {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      (void)woken.wait_for(lock, ended, std::clamp(limit, std::chrono::milliseconds(0), LONGEST_TIME_LIMIT),
                           [] { return false; });
      // Destroying the jthread stops `ended` and wakes the wait, so a scope left early does not
      // count as expired.
      if (ended.stop_requested()) return;
      // Stored before the stop goes out, so code woken by the timeout already finds expired()
      // true.
      expired.store(true);
      static_cast<void>(stop.request_stop());
    });
  }

  std::stop_source stop;
  std::atomic<bool> expired{false};
  std::optional<std::stop_callback<Forward>> forward;
  std::jthread waiter;
};

ScopedTimeLimit::ScopedTimeLimit(std::chrono::milliseconds limit, std::stop_token joined)
    : timer_(std::make_unique<Timer>(limit, joined)), scope_(timer_->stop.get_token()) {}

ScopedTimeLimit::~ScopedTimeLimit() = default;

bool ScopedTimeLimit::expired() const noexcept {
  return timer_->expired.load();
}

}  // namespace orva_core
