#include "orva_core/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace orva_core {

namespace {

template <class Handler>
class HandlerWaiter final : public AsyncMutex::Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : executor_(boost::asio::get_associated_executor(handler)), handler_(std::move(handler)) {}
  boost::asio::any_io_executor executor() const override { return executor_; }
  void resume() override { std::move(handler_)(); }

 private:
  boost::asio::any_io_executor executor_;
  Handler handler_;
};

}  // namespace

void AsyncMutex::resume_on_its_executor(std::unique_ptr<Waiter> waiter) {
  // The post goes through an executor that tracks work, released only once the post has returned: the
  // waiter's loop may be on another thread, and it must not run out of work (and be destroyed) while this
  // thread is still inside its scheduler.
  const boost::asio::any_io_executor work =
      boost::asio::prefer(waiter->executor(), boost::asio::execution::outstanding_work.tracked);
  boost::asio::post(work, [w = std::shared_ptr<Waiter>(std::move(waiter))] { w->resume(); });
}

Task<AsyncMutex::Held> AsyncMutex::lock() {
  {
    const std::lock_guard guard(state_);
    if (!locked_) {
      locked_ = true;
      co_return Held(this);
    }
  }
  // Queued, or resumed at once when the lock was released meanwhile; either way through a post to the
  // waiter's own executor, never inside the caller's stack.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
        {
          const std::lock_guard guard(state_);
          if (locked_) {
            waiters_.push_back(std::move(waiter));
            return;
          }
          locked_ = true;
        }
        resume_on_its_executor(std::move(waiter));
      },
      boost::asio::use_awaitable);
  co_return Held(this);
}

void AsyncMutex::unlock() {
  std::unique_ptr<Waiter> next;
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
  resume_on_its_executor(std::move(next));
}

}  // namespace orva_core
