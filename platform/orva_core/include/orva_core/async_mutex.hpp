// orva_core/async_mutex.hpp: a lock that coroutines await instead of blocking a thread.
//   orva_core::AsyncMutex mutex;
//   { auto held = co_await mutex.lock();  ...  }   // released when `held` ends
// Waiters get the lock in the order they asked for it, each resumed on its own executor; safe to use from
// coroutines running on several threads. A waiter is not cancelled while it waits: it resumes once it
// holds the lock, and a cancellation takes effect at its next operation.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <deque>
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

 private:
  void unlock();

  mutable std::mutex state_;
  bool locked_ = false;
  // A waiting coroutine: resumed by posting its handler to its own executor.
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> resume;
  };
  std::deque<Waiter> waiters_;
};

}  // namespace orva_core
