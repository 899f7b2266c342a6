#pragma once
// A tiny coaching service for the relay tests: a Beast WebSocket (or raw
// HTTP) server on 127.0.0.1 with its own thread, whose behaviour per
// connection is a coroutine written by the test. It records what the
// program sent: the upgrade request, text messages and binary frames.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/headless_app.hpp"

namespace vantorell::relay::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using ServerWs = websocket::stream<beast::tcp_stream>;

struct Received {
  std::vector<std::string> targets;            // request targets of the upgrades
  std::vector<std::vector<std::string>> header_names;  // per upgrade, in order
  std::vector<std::string> texts;              // text messages, the start message first
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t client_closes = 0;               // Close frames from the program
  bool close_had_code = false;
  std::size_t ends = 0;                        // connections whose reading ended
};

class TestServer {
 public:
  using Script = std::function<net::awaitable<void>(ServerWs&, TestServer&)>;
  using RawScript = std::function<net::awaitable<void>(beast::tcp_stream&)>;

  explicit TestServer(Script script) : script_(std::move(script)) { start(); }
  explicit TestServer(RawScript raw) : raw_(std::move(raw)) { start(); }
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }

  std::string url(const std::string& rest = "/ws?token=secret-token&mode=coaching") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + rest;
  }

  Received received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  bool await(const std::function<bool(const Received&)>& done, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(received_); });
  }

  // Lets scripts wait for the test: a script waits until signal(name).
  void signal(const std::string& name) {
    const std::lock_guard lock(mutex_);
    signals_.push_back(name);
  }
  net::awaitable<bool> wait_signal(std::string name, std::chrono::milliseconds timeout = 5s) {
    net::steady_timer timer(ioc_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        const std::lock_guard lock(mutex_);
        if (std::find(signals_.begin(), signals_.end(), name) != signals_.end()) co_return true;
      }
      timer.expires_after(2ms);
      co_await timer.async_wait(kTuple);
    }
    co_return false;
  }

  // Records what the program sends until its connection ends; answers the
  // program's Close as a WebSocket peer does.
  net::awaitable<void> read_until_end(ServerWs& ws) {
    beast::flat_buffer buffer;
    while (true) {
      auto [error, size] = co_await ws.async_read(buffer, kTuple);
      if (error) {
        // Named outside the lambda: clang 14 cannot capture a structured binding.
        const bool closed = error == websocket::error::closed;
        update([&](Received& r) {
          if (closed) {
            ++r.client_closes;
            r.close_had_code = ws.reason().code != websocket::close_code::none;
          }
          ++r.ends;
        });
        co_return;
      }
      auto data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      const bool text = ws.got_text();
      update([&](Received& r) {
        if (text) {
          r.texts.push_back(data);
        } else {
          r.frames.emplace_back(data.begin(), data.end());
        }
      });
    }
  }

  static net::awaitable<void> send_text(ServerWs& ws, const std::string& text) {
    ws.text(true);
    co_await ws.async_write(net::buffer(text), kTuple);
  }
  static net::awaitable<void> send_binary(ServerWs& ws, std::vector<std::uint8_t> bytes) {
    ws.binary(true);
    co_await ws.async_write(net::buffer(bytes), kTuple);
  }

 private:
  void start() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(ioc_, accept_loop(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void update(const std::function<void(Received&)>& change) {
    {
      const std::lock_guard lock(mutex_);
      change(received_);
    }
    changed_.notify_all();
  }

  net::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(kTuple);
      if (error) co_return;
      net::co_spawn(ioc_, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> serve(tcp::socket socket) {
    if (raw_) {
      beast::tcp_stream stream(std::move(socket));
      co_await raw_(stream);
      co_return;
    }
    ServerWs ws(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read_size] = co_await http::async_read(ws.next_layer(), buffer, request, kTuple);
    if (read_error) co_return;
    update([&](Received& r) {
      r.targets.emplace_back(request.target());
      std::vector<std::string> names;
      for (const auto& field : request) names.emplace_back(field.name_string());
      r.header_names.push_back(std::move(names));
    });
    auto [accept_error] = co_await ws.async_accept(request, kTuple);
    if (accept_error) co_return;
    // The start message.
    auto [start_error, start_size] = co_await ws.async_read(buffer, kTuple);
    if (start_error) co_return;
    std::string start = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    update([&](Received& r) { r.texts.push_back(start); });
    co_await script_(ws, *this);
  }

  Script script_;
  RawScript raw_;
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Received received_;
  std::vector<std::string> signals_;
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
inline unsigned short closed_port() {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace vantorell::relay::test
