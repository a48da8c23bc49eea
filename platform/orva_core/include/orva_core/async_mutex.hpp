// orva_core/async_mutex.hpp: a lock that coroutines await instead of blocking a thread.
//   orva_core::AsyncMutex mutex;
//   { auto held = co_await mutex.lock();  ...  }   // released when `held` ends
// Waiters get the lock in the order they asked for it, each resumed on its own executor; safe to use from
// coroutines running on several threads. A waiter that is cancelled (its cancellation slot) leaves the queue at
// once and ends with the cancellation; one already handed the lock resumes holding it, and the cancellation
// takes effect at its next operation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "orva_core/concurrency.hpp"

namespace orva_core {

class AsyncMutex {
 public:
  // Ownership of the lock; released when destroyed.
  class Held {
   public:
    Held(Held&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Held(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Destroying a mutex that is held or waited for is a programming error.
  ~AsyncMutex() = default;

  // Resumes once the caller holds the lock.
  Task<Held> lock();

  // A waiting coroutine: its completion handler, resumed through its own executor (holding the lock, or with
  // the cancellation as `error`).
  struct Waiter {
    virtual ~Waiter() = default;
    virtual boost::asio::any_io_executor executor() const = 0;
    virtual void resume(std::exception_ptr error) = 0;
  };

 private:
  void unlock();
  // Takes a cancelled waiter off the queue and ends its wait; nothing when the lock was already handed to it.
  void withdraw(const Waiter* waiter);
  static void resume_on_its_executor(std::unique_ptr<Waiter> waiter, std::exception_ptr error = nullptr);

  mutable std::mutex state_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace orva_core
