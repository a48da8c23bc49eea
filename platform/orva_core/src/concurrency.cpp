#include "orva_core/concurrency.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace orva_core {

namespace {
// Set once the media pool exists, so checking for it never starts its threads.
std::atomic<boost::asio::thread_pool*> g_media_pool{nullptr};
}  // namespace

// Both pools are leaked on purpose: work may still be queued while static objects are destroyed at exit.
boost::asio::thread_pool& worker_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(4U, std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::thread_pool& media_pool() {
  static auto* pool = [] {
    auto* made = new boost::asio::thread_pool(std::max(2U, std::thread::hardware_concurrency() / 2));
    g_media_pool.store(made, std::memory_order_release);
    return made;
  }();
  return *pool;
}

bool runs_inline_for(boost::asio::thread_pool& pool) noexcept {
  // running_in_this_thread also sees a pool thread that is inside a nested syncify loop.
  if (pool.get_executor().running_in_this_thread()) return true;
  auto* media = g_media_pool.load(std::memory_order_acquire);
  return media != nullptr && media->get_executor().running_in_this_thread();
}

}  // namespace orva_core
