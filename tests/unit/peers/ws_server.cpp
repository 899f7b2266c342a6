// The relay tests' coaching service over plain WebSocket: the one place the
// tests instantiate Beast's server-side stream.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "relay_test_server.hpp"

// GCC 12 wrongly reports Asio's coroutine frames, which have their own
// operator new and delete, as freed by a mismatched function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorell::relay::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Runs a WebSocket server on loopback: the accept loop, the connections and the test scripts are
// coroutines on one io_context thread, while the test watches and steers from its own. Each
// accepted socket is either answered with a plain HTTP response or upgraded, read for its first
// message and handed to the script. What arrives is gathered in one Received record that all
// connections share; update changes it under the mutex and wakes await. Signals go the other way,
// from the test to a waiting script.
class BeastServerWs final : public ServerWs {
 public:
  explicit BeastServerWs(tcp::socket socket) : ws_(std::move(socket)) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // The text is taken by value, so the bytes live in the coroutine frame until the write has
  // ended.
  net::awaitable<void> send_text(std::string text) override {
    ws_.text(true);
    co_await ws_.async_write(net::buffer(text), kTuple);
  }
  net::awaitable<void> send_binary(std::vector<std::uint8_t> bytes) override {
    ws_.binary(true);
    co_await ws_.async_write(net::buffer(bytes), kTuple);
  }
  net::awaitable<void> ping() override { co_await ws_.async_ping({}, kTuple); }
  net::awaitable<void> close() override { co_await ws_.async_close(websocket::close_code::normal, kTuple); }
  // Closes the TCP socket beneath the stream without a close frame, so the peer sees the
  // connection end with no closing handshake.
  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
};

}  // namespace

struct TestServer::State {
  TestServer* owner = nullptr;
  Script script;
  // When set, every connection is answered with this status and body, and the script, then empty,
  // is never called.
  std::optional<HttpRefusal> refusal;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;
  // Guards received and signals, which the test's thread and the io_context's thread both use.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Received received;
  std::vector<std::string> signals;

  void start() {
    acceptor.open(tcp::v4());
    acceptor.set_option(net::socket_base::reuse_address(true));
    // Port 0 lets the system pick a free port, so the number can be read only after the bind. It
    // is stored before the thread starts, which lets url() read it without the lock.
    acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Spawned before the thread starts: run() returns at once when it has no work.
    net::co_spawn(ioc, accept_loop(), net::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  void update(const std::function<void(Received&)>& change) {
    {
      const std::lock_guard lock(mutex);
      change(received);
    }
    changed.notify_all();
  }

  net::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      // Each connection gets its own coroutine, so a script that waits long does not hold up the
      // next accept.
      net::co_spawn(ioc, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> refuse(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    co_await http::async_read(stream, buffer, request, kTuple);
    http::response<http::string_body> response(static_cast<http::status>(refusal->status), 11);
    response.body() = refusal->body;
    response.prepare_payload();
    co_await http::async_write(stream, response, kTuple);
  }

  net::awaitable<void> serve(tcp::socket socket) {
    if (refusal) {
      co_await refuse(std::move(socket));
      co_return;
    }
    BeastServerWs connection(std::move(socket));
    auto& ws = connection.ws();
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read here and not by the stream, so that its target and header names
    // can be recorded. async_accept then takes the parsed request and only answers it.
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
    // When the script returns, the connection goes out of scope and its socket closes, without a
    // close frame unless the script sent one.
    co_await script(connection, *owner);
  }
};

TestServer::TestServer(Script script) : state_(std::make_unique<State>()) {
  state_->owner = this;
  state_->script = std::move(script);
  state_->start();
}

TestServer::TestServer(HttpRefusal refusal) : state_(std::make_unique<State>()) {
  state_->owner = this;
  state_->refusal = std::move(refusal);
  state_->start();
}

TestServer::~TestServer() {
  // stop() makes run() return even while an accept or a script is waiting. The join must follow
  // before State is freed, since the thread uses its members.
  state_->ioc.stop();
  state_->thread.join();
}

std::string TestServer::url(const std::string& rest) const {
  return "ws://127.0.0.1:" + std::to_string(state_->port) + rest;
}

Received TestServer::received() const {
  const std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool TestServer::await(const std::function<bool(const Received&)>& done, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate runs with the mutex held, so it must look only at its argument: a call to
  // received() from inside it would lock the same mutex again.
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->received); });
}

void TestServer::signal(const std::string& name) {
  const std::lock_guard lock(state_->mutex);
  state_->signals.push_back(name);
}

// Polls every 2 ms on a timer, because blocking on the condition variable would stop the one
// thread that serves all connections. Signals stay in the list, so one given before the wait is
// found too.
net::awaitable<bool> TestServer::wait_signal(std::string name, std::chrono::milliseconds timeout) {
  net::steady_timer timer(state_->ioc);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      const std::lock_guard lock(state_->mutex);
      if (std::find(state_->signals.begin(), state_->signals.end(), name) != state_->signals.end()) co_return true;
    }
    timer.expires_after(2ms);
    co_await timer.async_wait(kTuple);
  }
  co_return false;
}

net::awaitable<void> TestServer::read_until_end(ServerWs& connection) {
  auto& ws = static_cast<BeastServerWs&>(connection).ws();
  beast::flat_buffer buffer;
  while (true) {
    auto [error, size] = co_await ws.async_read(buffer, kTuple);
    if (error) {
      // Named outside the lambda: clang 14 cannot capture a structured binding.
      const bool closed = error == websocket::error::closed;
      state_->update([&](Received& r) {
        if (closed) {
          ++r.client_closes;
          // A close frame may carry no status, which Beast reports as none. An end without a close
          // frame counts in ends but not in client_closes.
          r.close_had_code = ws.reason().code != websocket::close_code::none;
        }
        ++r.ends;
      });
      co_return;
    }
    auto data = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so without this the next message would begin with the
    // previous one.
    buffer.consume(buffer.size());
    const bool text = ws.got_text();
    state_->update([&](Received& r) {
      if (text) {
        r.texts.push_back(data);
      } else {
        r.frames.emplace_back(data.begin(), data.end());
      }
    });
  }
}

// The acceptor is closed on return, so nothing of this process listens on the port any more and a
// connection to it is refused.
unsigned short closed_port() {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace vantorell::relay::test
