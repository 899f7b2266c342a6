#pragma once
// The async task runtime: one worker pool for the asynchronous commands and
// the relay's tasks, a separate pool for short work that blocks a thread
// (joining capture threads, file reads), so that such work never holds a
// coroutine's thread, and one for uploads (ffmpeg and the HTTP request),
// which may last for minutes and must never keep a session from starting or
// stopping.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "core/ipc/call.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"

namespace vantorell {

// The three pools of one program. Stopping them ends their threads once the
// handlers they run return; work still queued is dropped with the pools.
// Destroying them stops and joins them.
class Pools {
 public:
  Pools();
  ~Pools();
  Pools(const Pools&) = delete;
  Pools& operator=(const Pools&) = delete;

  boost::asio::thread_pool& workers() { return workers_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& uploads() { return uploads_; }

  void stop();
  // Waits for the threads of stopped pools; never from one of them.
  void join();

 private:
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool uploads_;
};

// Runs `work` on `blocking` (a program's blocking pool) and resumes the
// caller on its own executor with the result. Exceptions reach the caller.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work>> run_blocking(boost::asio::thread_pool& blocking, Work work) {
  using R = std::invoke_result_t<Work>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        blocking, [w = std::move(work)]() mutable -> boost::asio::awaitable<void> {
          w();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    // A spawned coroutine's result must be default-constructible.
    auto result = co_await boost::asio::co_spawn(
        blocking, [w = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<R>> {
          co_return w();
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

// The body of an asynchronous command: its answer to the page.
using CommandTask = boost::asio::awaitable<std::optional<Result<boost::json::value>>>;

// Starts a command's coroutine on `workers` and answers through `respond`
// exactly once, whatever ends it: its value, its error text, or an
// exception (answered with the exception's text).
// A responder that fails is reported through `logger`.
void spawn_command(boost::asio::thread_pool& workers, CommandTask task, ipc::Responder respond,
                   log::LoggerPtr logger);

}  // namespace vantorell
