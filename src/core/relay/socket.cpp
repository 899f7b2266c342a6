#include "core/relay/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <optional>
#include <string_view>

#include "core/os/tls_roots.hpp"

namespace vantorell::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Frames are small and due every 100 ms: Nagle's algorithm would hold one
// back until the service acknowledged the last, which a delayed
// acknowledgement puts off by up to 40 ms. A socket that refuses the option
// only sends later.
void send_without_delay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

constexpr auto kUse = net::as_tuple(net::use_awaitable);
// How long the writer's closing handshake may wait for the service's Close.
constexpr std::chrono::seconds kCloseTimeout{5};

bool is_end_of_stream(const error_code& error) {
  return error == net::error::eof || error == ssl::error::stream_truncated;
}

template <class NextLayer>
class BeastSocket final : public RelaySocket {
 public:
  template <class... Args>
  BeastSocket(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    ws_.auto_fragment(false);
    // Only the headers the opening handshake needs: no User-Agent.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      if (control_) control_();
    });
  }

  websocket::stream<NextLayer>& ws() { return ws_; }

  net::awaitable<error_code> send_text(std::string text) override {
    ws_.text(true);
    auto [error, sent] = co_await ws_.async_write(net::buffer(text), kUse);
    co_return error;
  }

  net::awaitable<error_code> send_binary(std::vector<std::uint8_t> frame) override {
    ws_.binary(true);
    auto [error, sent] = co_await ws_.async_write(net::buffer(frame), kUse);
    co_return error;
  }

  net::awaitable<ReadResult> read() override {
    if (ended_) co_return ReadResult{};
    auto [error, size] = co_await ws_.async_read(buffer_, kUse);
    if (error) {
      // Whatever failed, the connection is done with: the next read says so.
      ended_ = true;
      if (error == websocket::error::closed) co_return ReadResult{ReadResult::Kind::Close, {}, {}};
      if (is_end_of_stream(error)) co_return ReadResult{};
      co_return ReadResult{ReadResult::Kind::ReadError, {}, error};
    }
    ReadResult result{ws_.got_text() ? ReadResult::Kind::Text : ReadResult::Kind::Binary,
                      beast::buffers_to_string(buffer_.data()), {}};
    buffer_.consume(buffer_.size());
    co_return result;
  }

  net::awaitable<void> close() override {
    // A default close reason has no status code, so the frame is empty.
    auto [error] = co_await ws_.async_close(websocket::close_reason{}, kUse);
    (void)error;
  }

  void abort() override {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    error_code ignored;
    // Cancelled first: not every system ends a read or send under way when
    // its socket is closed.
    socket.cancel(ignored);
    socket.close(ignored);
  }

  void on_control(std::function<void()> callback) override { control_ = std::move(callback); }

  void end_setup() override {
    beast::get_lowest_layer(ws_).expires_never();
    // From now on the WebSocket's own timer bounds only the closing
    // handshake; reading has its own silence rule.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  std::function<void()> control_;
  bool ended_ = false;
};

using PlainSocket = BeastSocket<beast::tcp_stream>;
using TlsSocket = BeastSocket<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host;         // for resolving and SNI: no brackets
  bool host_is_name = false;
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string resource;     // path and query
};

Result<Target> parse_target(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return make_error("URL error: " + parsed.error().message());
  const urls::url_view& u = parsed.value();
  Target target;
  if (u.scheme_id() == urls::scheme::wss) {
    target.tls = true;
  } else if (u.scheme_id() != urls::scheme::ws) {
    return make_error("URL error: URL scheme not supported");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return make_error("URL error: No host name in the URL");
  target.host = u.host_address();
  target.host_is_name = u.host_type() == urls::host_type::name;
  target.port = (u.has_port() && !u.port().empty()) ? std::string(u.port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(u.encoded_host_and_port());
  target.resource = std::string(u.encoded_target());
  if (target.resource.empty() || target.resource.front() != '/') target.resource.insert(0, "/");
  return target;
}

std::string declined_text(const websocket::response_type& response) {
  const auto known = http::obsolete_reason(response.result());
  const std::string reason = known == "<unknown-status>" ? std::string(response.reason()) : std::string(known);
  return "HTTP error: " + std::to_string(response.result_int()) + " " + reason;
}

template <class Socket>
net::awaitable<std::optional<Error>> websocket_handshake(Socket& socket, const Target& target) {
  websocket::response_type response;
  auto [error] = co_await socket.ws().async_handshake(response, target.host_header, target.resource, kUse);
  if (error == websocket::error::upgrade_declined) co_return make_error(declined_text(response));
  if (error) co_return make_error(describe_error(error));
  co_return std::nullopt;
}

// The resolver's answer, or the set-up's timeout at `deadline`. The
// system's look-up cannot be called back once asked (it blocks a thread of
// its own until the name servers answer or give up), so it runs on apart,
// holding what it needs, and an answer after the deadline is dropped. Runs
// on `strand`, as does the look-up's end.
net::awaitable<Result<ResolvedAddresses>> resolve_before(net::any_io_executor strand, const NameResolver& resolve,
                                                         const Target& target,
                                                         std::chrono::steady_clock::time_point deadline) {
  struct Race {
    explicit Race(net::any_io_executor executor) : timer(std::move(executor)) {}
    net::steady_timer timer;
    std::optional<Result<ResolvedAddresses>> answer;
  };
  auto race = std::make_shared<Race>(strand);
  race->timer.expires_at(deadline);
  net::co_spawn(
      strand,
      [race, resolve, strand, host = target.host, port = target.port]() -> net::awaitable<void> {
        auto answer = co_await resolve(strand, host, port);
        race->answer.emplace(std::move(answer));
        race->timer.cancel();
      },
      net::detached);
  // The look-up may have answered already; else its answer cancels the wait.
  if (!race->answer) {
    auto [ignored] = co_await race->timer.async_wait(kUse);
    (void)ignored;
  }
  if (!race->answer) co_return make_error(kSetupTimeoutText);
  co_return std::move(*race->answer);
}

}  // namespace

NameResolver system_resolver() {
  return [](net::any_io_executor executor, std::string host,
            std::string port) -> net::awaitable<Result<ResolvedAddresses>> {
    tcp::resolver resolver(executor);
    auto [error, addresses] = co_await resolver.async_resolve(host, port, kUse);
    if (error || addresses.empty()) co_return make_error("IO error: could not resolve to any address");
    co_return addresses;
  };
}

std::string describe_error(const error_code& error) {
  if (error == beast::error::timeout) return kSetupTimeoutText;
  const auto& category = error.category();
  if (category == websocket::make_error_code(websocket::error::closed).category()) {
    return "WebSocket protocol error: " + error.message();
  }
  if (category == net::error::get_ssl_category() || category == ssl::error::get_stream_category()) {
    return "TLS error: " + error.message();
  }
  return "IO error: " + error.message();
}

// The name (or address) the server's certificate must carry, checked with
// the chain by OpenSSL or by the system's engine (core/os/tls_roots.hpp).
bool expect_peer_name(SSL* connection, const std::string& host, bool is_name) {
  if (is_name) return SSL_set1_host(connection, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str()) == 1;
}

std::string url_without_query(const std::string& url) { return url.substr(0, url.find('?')); }

net::awaitable<Result<std::shared_ptr<RelaySocket>>> open_socket(net::any_io_executor strand, std::string url,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  NameResolver resolve) {
  auto target = parse_target(url);
  if (!target) co_return target.error();

  auto resolved = co_await resolve_before(strand, resolve, target.value(), deadline);
  if (!resolved) co_return resolved.error();
  const ResolvedAddresses& endpoints = resolved.value();

  if (!target->tls) {
    auto socket = std::make_shared<PlainSocket>(nullptr, strand);
    auto& tcp_layer = beast::get_lowest_layer(socket->ws());
    tcp_layer.expires_at(deadline);
    auto [connect_error, connected] = co_await tcp_layer.async_connect(endpoints, kUse);
    if (connect_error) co_return make_error(describe_error(connect_error));
    send_without_delay(tcp_layer.socket());
    if (auto failed = co_await websocket_handshake(*socket, target.value())) co_return *failed;
    co_return std::shared_ptr<RelaySocket>(socket);
  }

  // The chain judged as the system judges it, and the host name checked.
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Without the system's trust the chain check below fails, which reports the fault.
  (void)os::use_system_trust(tls->native_handle());
  tls->set_verify_mode(ssl::verify_peer);
  auto socket = std::make_shared<TlsSocket>(tls, strand, *tls);
  auto& tls_layer = socket->ws().next_layer();
  if (!expect_peer_name(tls_layer.native_handle(), target->host, target->host_is_name)) {
    co_return make_error("TLS error: cannot set the expected host name");
  }
  if (target->host_is_name && SSL_set_tlsext_host_name(tls_layer.native_handle(), target->host.c_str()) != 1) {
    co_return make_error("TLS error: cannot set the server name");
  }
  auto& tcp_layer = beast::get_lowest_layer(socket->ws());
  tcp_layer.expires_at(deadline);
  auto [connect_error, connected] = co_await tcp_layer.async_connect(endpoints, kUse);
  if (connect_error) co_return make_error(describe_error(connect_error));
  send_without_delay(tcp_layer.socket());
  auto [tls_error] = co_await tls_layer.async_handshake(ssl::stream_base::client, kUse);
  if (tls_error) co_return make_error(describe_error(tls_error));
  if (auto failed = co_await websocket_handshake(*socket, target.value())) co_return *failed;
  co_return std::shared_ptr<RelaySocket>(socket);
}

}  // namespace vantorell::relay
