#include "orva_core/concurrency.hpp"

#include <algorithm>
#include <thread>

namespace orva_core {

boost::asio::thread_pool& worker_pool() {
  // Leaked on purpose: work may still be queued while static objects are destroyed at exit.
  static auto* pool = new boost::asio::thread_pool(std::max(4U, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace orva_core
