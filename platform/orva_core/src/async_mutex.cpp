#include "orva_core/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace orva_core {

Task<AsyncMutex::Held> AsyncMutex::lock() {
  {
    const std::lock_guard guard(state_);
    if (!locked_) {
      locked_ = true;
      co_return Held(this);
    }
  }
  // The handler is queued, or completed at once when the lock was released meanwhile; either way it is
  // resumed through a post to its own executor, never inside the caller's stack.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        std::unique_lock guard(state_);
        if (locked_) {
          waiters_.push_back(Waiter{std::move(executor), std::move(handler)});
          return;
        }
        locked_ = true;
        guard.unlock();
        boost::asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
      },
      boost::asio::use_awaitable);
  co_return Held(this);
}

void AsyncMutex::unlock() {
  Waiter next;
  {
    const std::lock_guard guard(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the first waiter: it stays taken.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  boost::asio::post(next.executor, [h = std::move(next.resume)]() mutable { std::move(h)(); });
}

}  // namespace orva_core
