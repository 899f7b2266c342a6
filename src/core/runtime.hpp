#pragma once
// The async task runtime: one worker pool for the asynchronous commands and
// the relay's tasks.
#include <boost/asio/thread_pool.hpp>

namespace vantorell {

boost::asio::thread_pool& runtime();

}  // namespace vantorell
