// orva_core/cancellation.hpp: how blocking work run off the loop learns that its caller was cancelled.
//   orva_core::interruptible_sleep(interval);                 // a poll's pause; ends at once on a cancel
//   std::stop_callback stop(orva_core::current_stop_token(), [&] { abort_the_wait(); });
//   orva_core::throw_if_stop_requested();                     // between two steps of a long job
// A job that asyncify runs on a pool carries a stop token: a cancel of the awaiting caller (its cancellation
// slot) asks the job to stop, and asyncify hands the caller the cancellation once the job has ended. Blocking
// waits watch the token of the job on their thread: the blocking HTTP transfer, the polls' pauses, the
// GStreamer bus waits, the ODBC statement, the downloader process. A thread that runs no job has a token that
// never stops, so the same code runs unchanged outside a job.
#pragma once

#include <chrono>
#include <exception>
#include <stop_token>

namespace orva_core {

// The stop token of the job running on this thread (a token that never stops outside a job).
[[nodiscard]] std::stop_token current_stop_token() noexcept;
// Whether the job running on this thread was asked to stop.
[[nodiscard]] bool stop_requested() noexcept;

// The error a cancelled operation ends with: asio's operation_aborted, as a cancelled await ends
// (is_cancellation recognises it, and every guard lets it pass).
[[nodiscard]] std::exception_ptr cancellation_error();
[[noreturn]] void throw_cancelled();
// Throws the cancellation when the job running on this thread was asked to stop.
void throw_if_stop_requested();

// Waits `duration` on this thread; throws the cancellation as soon as the job running here is asked to stop
// (at once when it already was). Never a plain sleep for work a caller may cancel.
void interruptible_sleep(std::chrono::milliseconds duration);

// Makes `token` the token of the job on this thread while alive, and puts the previous one back afterwards.
// asyncify sets the job's own; cleanup that must run to its end after a cancel (removing what the call left
// somewhere) runs under a token that never stops: `orva_core::ScopedStopToken unstoppable{{}};`.
class ScopedStopToken {
 public:
  explicit ScopedStopToken(std::stop_token token) noexcept;
  ~ScopedStopToken();
  ScopedStopToken(const ScopedStopToken&) = delete;
  ScopedStopToken& operator=(const ScopedStopToken&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace orva_core
