#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace vantorell {

boost::asio::thread_pool& runtime() {
  // At least four workers: a session's relay tasks (up to four) must never
  // starve the commands that stop them.
  static boost::asio::thread_pool pool(std::max(4U, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace vantorell
