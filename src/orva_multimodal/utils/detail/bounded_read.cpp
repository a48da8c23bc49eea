/*
 * Hands a job to another thread and waits on a shared record for its outcome, so the waiter can
 * leave while the job still runs.
 */
#include "bounded_read.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>

#include "orva_core/cancellation.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"

namespace orva_multimodal::utils::detail {

void run_within(std::chrono::milliseconds limit, std::function<void()> job) {
  struct Read {
    std::mutex mutex;
    std::condition_variable_any done;
    bool finished = false;
    std::exception_ptr error;
    std::stop_source given_up;  // the caller no longer waits
  };
  // Owned by both threads: after a timeout this call's frame is gone, yet the job still locks the
  // mutex and stores its outcome here.
  auto read = std::make_shared<Read>();
  orva_core::run_beside([read, job = std::move(job)] {
    const orva_core::ScopedStopToken stop(read->given_up.get_token());
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    {
      const std::lock_guard lock(read->mutex);
      read->finished = true;
      read->error = error;
    }
    read->done.notify_all();
  });
  std::unique_lock lock(read->mutex);
  // False means still unfinished at the limit or at a stop request; the predicate also covers a
  // job that finished before the wait began.
  if (!read->done.wait_for(lock, orva_core::current_stop_token(), limit, [&] { return read->finished; })) {
    read->given_up.request_stop();
    // Throws if a stop ended the wait, so that a cancellation is not reported as a timeout.
    orva_core::throw_if_stop_requested();
    throw orva_core::TimeoutError("the file's headers were not read within " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                  " seconds");
  }
  if (read->error) std::rethrow_exception(read->error);
}

}  // namespace orva_multimodal::utils::detail
