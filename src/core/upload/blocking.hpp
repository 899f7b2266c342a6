#pragma once
// Blocking work (the file system, child processes, libcurl) leaves the
// coroutine's thread for a pool of its own, so that a long compression or
// upload never holds a thread that other tasks' coroutines need.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"

namespace vantorell::upload {

// The pool that blocking work runs on.
inline boost::asio::thread_pool& blocking_executor() { return runtime(); }

// Runs `work` on the blocking pool and resumes the caller on its own
// executor with the result; an exception thrown by `work` is rethrown in the
// caller.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
  using Value = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Value>) {
    co_await boost::asio::co_spawn(
        blocking_executor(), [&work]() -> boost::asio::awaitable<void> { work(); co_return; },
        boost::asio::use_awaitable);
  } else {
    // Wrapped in an optional: a spawned coroutine's value must be default
    // constructible, and a Result is not.
    std::optional<Value> value = co_await boost::asio::co_spawn(
        blocking_executor(), [&work]() -> boost::asio::awaitable<std::optional<Value>> { co_return work(); },
        boost::asio::use_awaitable);
    co_return std::move(*value);
  }
}

}  // namespace vantorell::upload
