// The slot of one of the core layer's test hooks (the hooks under `testing` in its headers): a hook is set for as
// long as its scoped owner lives, the one before it back afterwards, and is run where the code reaches it. The
// flag keeps the lock off every run while no hook is set. Private to the core layer's sources.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace orva_core::detail {

template <class... Args>
class TestHookSlot {
 public:
  // Sets `hook` (none when empty) and returns the one it replaces.
  std::function<void(Args...)> exchange(std::function<void(Args...)> hook) {
    const std::lock_guard lock(mutex_);
    std::function<void(Args...)> previous = std::exchange(hook_, std::move(hook));
    set_.store(static_cast<bool>(hook_), std::memory_order_release);
    return previous;
  }

  void run(Args... args) {
    if (!set_.load(std::memory_order_acquire)) return;
    std::function<void(Args...)> hook;
    {
      const std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(args...);
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::function<void(Args...)> hook_;
};

}  // namespace orva_core::detail
