#pragma once
// A tiny coaching service for the relay tests: a WebSocket (or plain HTTP)
// server on 127.0.0.1 with its own thread, whose behaviour per connection is
// a coroutine written by the test. It records what the program sent: the
// upgrade request, text messages and binary frames.
//
// The WebSocket streams live in the test peers' library (tests/unit/peers),
// compiled once; a script reaches its connection through ServerWs.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/headless_app.hpp"

namespace vantorell::relay::test {

namespace net = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The service's end of one WebSocket connection, after the opening
// handshake and the program's start message.
class ServerWs {
 public:
  virtual ~ServerWs() = default;
  virtual net::awaitable<void> send_text(std::string text) = 0;
  virtual net::awaitable<void> send_binary(std::vector<std::uint8_t> bytes) = 0;
  virtual net::awaitable<void> ping() = 0;
  // The closing handshake with the status code "normal".
  virtual net::awaitable<void> close() = 0;
  // Drops the connection without a closing handshake.
  virtual void drop() = 0;
};

struct Received {
  std::vector<std::string> targets;            // request targets of the upgrades
  std::vector<std::vector<std::string>> header_names;  // per upgrade, in order
  std::vector<std::string> texts;              // text messages, the start message first
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t client_closes = 0;               // Close frames from the program
  bool close_had_code = false;
  std::size_t ends = 0;                        // connections whose reading ended
};

// An answer to the upgrade request in plain HTTP instead of an upgrade.
struct HttpRefusal {
  unsigned status = 401;
  std::string body;
};

class TestServer {
 public:
  using Script = std::function<net::awaitable<void>(ServerWs&, TestServer&)>;

  explicit TestServer(Script script);
  explicit TestServer(HttpRefusal refusal);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string url(const std::string& rest = "/ws?token=secret-token&mode=coaching") const;

  Received received() const;
  bool await(const std::function<bool(const Received&)>& done, std::chrono::milliseconds timeout = 5s) const;

  // Lets scripts wait for the test: a script waits until signal(name).
  void signal(const std::string& name);
  net::awaitable<bool> wait_signal(std::string name, std::chrono::milliseconds timeout = 5s);

  // Records what the program sends until its connection ends; answers the
  // program's Close as a WebSocket peer does.
  net::awaitable<void> read_until_end(ServerWs& ws);

  static net::awaitable<void> send_text(ServerWs& ws, std::string text) {
    co_await ws.send_text(std::move(text));
  }
  static net::awaitable<void> send_binary(ServerWs& ws, std::vector<std::uint8_t> bytes) {
    co_await ws.send_binary(std::move(bytes));
  }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The messages of write_log, without their time.
inline std::vector<std::string> log_lines(const fake::HeadlessApp& app) {
  std::vector<std::string> out;
  for (const auto& payload : app.payloads("debug-log")) {
    const std::string line(payload.as_string());
    const auto end = line.find("] ");
    out.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return out;
}

// Every event but "debug-log", in order, as "name payload".
inline std::vector<std::string> window_events(const fake::HeadlessApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) {
    if (e.name != "debug-log") out.push_back(e.name + " " + boost::json::serialize(e.payload));
  }
  return out;
}

// A port on 127.0.0.1 that nothing listens on.
unsigned short closed_port();

}  // namespace vantorell::relay::test
