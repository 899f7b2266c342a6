// The wss tests' coaching service: the one place the tests instantiate
// Beast's server-side TLS stream.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <functional>
#include <thread>
#include <utility>

#include "tls_test_server.hpp"

// GCC 12 wrongly reports Asio's coroutine frames, which have their own
// operator new and delete, as freed by a mismatched function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorell::relay::test {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Makes each awaited operation return its error code first in a tuple instead of throwing, so a
// dropped connection ends a coroutine through a plain check.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Runs a PEM writer against a memory BIO. The data pointer belongs to the BIO, so the text is
// copied out before the BIO is freed.
std::string pem_of(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Builds a new P-256 key and a self-signed certificate on each call, so a client has to be given
// this certificate as its trust root.
TestCertificate make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Offsets are seconds from now: valid from a minute ago until an hour ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  // Host name checks use the alternative name, so clients must connect as "localhost"; CA:TRUE
  // lets the certificate act as its own issuer.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // Adds a copy, so the extension is still owned here and is freed next.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The signature covers all the fields set above, so any later change to them would invalidate
  // it.
  X509_sign(cert, key, EVP_sha256());
  TestCertificate out{pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }),
                      pem_of([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                                                            nullptr); })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// `ioc` comes first because the acceptor is built on it and must be destroyed before it.
struct TlsTestServer::State {
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;

  net::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      // Each connection gets its own coroutine, so one client's handshake does not hold up the
      // next accept.
      net::co_spawn(ioc, serve(std::move(socket)), net::detached);
    }
  }

  // TLS handshake, WebSocket handshake, one message of any content, the ready reply, then reading
  // until the connection fails or closes.
  net::awaitable<void> serve(tcp::socket socket) {
    TlsWs ws(std::move(socket), tls);
    auto [tls_error] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
    if (tls_error) co_return;
    auto [accept_error] = co_await ws.async_accept(kTuple);
    if (accept_error) co_return;
    beast::flat_buffer buffer;
    auto [read_error, size] = co_await ws.async_read(buffer, kTuple);
    if (read_error) co_return;
    ws.text(true);
    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid during the write.
    co_await ws.async_write(net::buffer(std::string(R"({"type":"ready"})")), kTuple);
    // Beast answers pings and close frames only while a read is pending. Consuming as many bytes
    // as arrived keeps the buffer from growing.
    while (true) {
      auto [error, n] = co_await ws.async_read(buffer, kTuple);
      if (error) co_return;
      buffer.consume(n);
    }
  }
};

TlsTestServer::TlsTestServer(const TestCertificate& certificate) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.tls.use_certificate(net::buffer(certificate.certificate_pem), ssl::context::pem);
  s.tls.use_private_key(net::buffer(certificate.key_pem), ssl::context::pem);
  s.acceptor.open(tcp::v4());
  // Port 0 lets the system choose a free one, which is read back below once bound.
  s.acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when there is no work.
  net::co_spawn(s.ioc, s.accept_loop(), net::detached);
  s.thread = std::thread([&s] { s.ioc.run(); });
}

// Stopping makes run() return even with clients connected. The join must come before `state_`
// goes, as the thread uses it and destroying a joinable thread terminates the process.
TlsTestServer::~TlsTestServer() {
  state_->ioc.stop();
  state_->thread.join();
}

unsigned short TlsTestServer::port() const { return state_->port; }

}  // namespace vantorell::relay::test
