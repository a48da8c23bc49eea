#include "orva_core/async_mutex.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "orva_core/cancellation.hpp"

namespace orva_core {

namespace {

template <class Handler>
class HandlerWaiter final : public AsyncMutex::Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : executor_(boost::asio::get_associated_executor(handler)),
        slot_(boost::asio::get_associated_cancellation_slot(handler)),
        handler_(std::move(handler)) {}
  boost::asio::any_io_executor executor() const override { return executor_; }
  boost::asio::cancellation_slot& slot() noexcept { return slot_; }
  void resume(std::exception_ptr error) override {
    // On the waiter's own executor, where its cancellation signal is emitted.
    if (slot_.is_connected()) slot_.clear();
    std::move(handler_)(std::move(error));
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_slot slot_;
  Handler handler_;
};

}  // namespace

void AsyncMutex::resume_on_its_executor(std::unique_ptr<Waiter> waiter, std::exception_ptr error) {
  // The post goes through an executor that tracks work, released only once the post has returned: the
  // waiter's loop may be on another thread, and it must not run out of work (and be destroyed) while this
  // thread is still inside its scheduler.
  const boost::asio::any_io_executor work =
      boost::asio::prefer(waiter->executor(), boost::asio::execution::outstanding_work.tracked);
  boost::asio::post(work, [w = std::shared_ptr<Waiter>(std::move(waiter)), e = std::move(error)]() mutable {
    w->resume(std::move(e));
  });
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
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      [this](auto handler) {
        auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
        {
          const std::lock_guard guard(state_);
          if (locked_) {
            if (waiter->slot().is_connected()) {
              waiter->slot().assign(
                  [this, queued = waiter.get()](boost::asio::cancellation_type) { withdraw(queued); });
            }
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

void AsyncMutex::withdraw(const Waiter* waiter) {
  std::unique_ptr<Waiter> cancelled;
  {
    const std::lock_guard guard(state_);
    const auto it =
        std::find_if(waiters_.begin(), waiters_.end(), [waiter](const auto& w) { return w.get() == waiter; });
    if (it == waiters_.end()) return;  // the lock is on its way to it
    cancelled = std::move(*it);
    waiters_.erase(it);
  }
  resume_on_its_executor(std::move(cancelled), cancellation_error());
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
