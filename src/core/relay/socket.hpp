#pragma once
// The coaching service's WebSocket connection as the relay's tasks use it:
// ws or wss behind one interface, messages as values, errors as values.
// All of a socket's operations run on the strand it was opened on; at most
// one read and one write are under way at a time (the reader's and the
// writer's), which the WebSocket client allows.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vantorell::relay {

namespace net = boost::asio;

struct ReadResult {
  enum class Kind {
    Text,
    Binary,
    Close,      // the service's Close frame
    ReadError,  // the next read reports End
    End,        // the connection is gone
  };
  Kind kind = Kind::End;
  std::string payload;             // Text and Binary
  boost::system::error_code error;  // ReadError
};

class RelaySocket {
 public:
  virtual ~RelaySocket() = default;

  // One unfragmented text or binary message, written and flushed.
  virtual net::awaitable<boost::system::error_code> send_text(std::string text) = 0;
  virtual net::awaitable<boost::system::error_code> send_binary(std::vector<std::uint8_t> frame) = 0;
  // The next data message or the end. Pings and pongs are answered inside
  // and reported only through on_control.
  virtual net::awaitable<ReadResult> read() = 0;
  // Sends a Close frame without a status code and waits (a bounded time)
  // for the closing handshake; the result is of no use to anyone.
  virtual net::awaitable<void> close() = 0;

  // Drops the connection at once, without a closing handshake: a read or
  // send under way fails and every later one fails at once.
  virtual void abort() = 0;

  // Called on the strand for every ping, pong or close frame that arrives.
  virtual void on_control(std::function<void()> callback) = 0;
  // The set-up is over: its deadline no longer applies.
  virtual void end_setup() = 0;
};

// Display text of a failure of the WebSocket client, by its kind.
std::string describe_error(const boost::system::error_code& error);

// The text of a set-up that ran out of time.
inline constexpr const char* kSetupTimeoutText = "server did not answer in time";

// The addresses of a host and port, or an error with its display text.
using ResolvedAddresses = net::ip::tcp::resolver::results_type;
using NameResolver = std::function<net::awaitable<Result<ResolvedAddresses>>(
    net::any_io_executor executor, std::string host, std::string port)>;

// The system's resolver.
NameResolver system_resolver();

// Resolves (with `resolve`), connects (TLS for wss) and completes the opening
// handshake, all before `deadline`: a resolver that never answers ends it
// there too. `strand` must be a strand: the socket lives on it, and this
// coroutine must run on it too.
net::awaitable<Result<std::shared_ptr<RelaySocket>>> open_socket(net::any_io_executor strand, std::string url,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  NameResolver resolve = system_resolver());

// The URL up to, not including, its first "?": what may be logged.
std::string url_without_query(const std::string& url);

}  // namespace vantorell::relay
