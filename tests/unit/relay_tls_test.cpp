// wss: the system's certificate store decides (pointed at a test
// certificate through SSL_CERT_FILE), and the host name is checked.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "core/relay/connect.hpp"
#include "platform/fake/fake_audio.hpp"
#include "relay_test_server.hpp"

namespace vantorell::relay::test {
namespace {

namespace ssl = net::ssl;

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

std::string pem_of(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for the name "localhost" only.
TestCertificate make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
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
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, key, EVP_sha256());
  TestCertificate out{pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }),
                      pem_of([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                                                            nullptr); })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Answers every connection's start message with "ready" over TLS.
class TlsService {
 public:
  explicit TlsService(const TestCertificate& certificate) {
    tls_.use_certificate(net::buffer(certificate.certificate_pem), ssl::context::pem);
    tls_.use_private_key(net::buffer(certificate.key_pem), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(ioc_, accept_loop(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsService() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  net::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(kTuple);
      if (error) co_return;
      net::co_spawn(ioc_, serve(std::move(socket)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket socket) {
    TlsWs ws(std::move(socket), tls_);
    auto [tls_error] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
    if (tls_error) co_return;
    auto [accept_error] = co_await ws.async_accept(kTuple);
    if (accept_error) co_return;
    beast::flat_buffer buffer;
    auto [read_error, size] = co_await ws.async_read(buffer, kTuple);
    if (read_error) co_return;
    ws.text(true);
    co_await ws.async_write(net::buffer(std::string(R"({"type":"ready"})")), kTuple);
    while (true) {
      auto [error, n] = co_await ws.async_read(buffer, kTuple);
      if (error) co_return;
      buffer.consume(n);
    }
  }

  net::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST(RelayTls, TheCertificateAndTheHostNameAreVerified) {
  const auto certificate = make_certificate();
  const auto file = std::filesystem::path(::testing::TempDir()) / "relay-test-ca.pem";
  std::ofstream(file) << certificate.certificate_pem;
  const char* previous = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);

  auto backend = std::make_shared<fake::FakeAudioBackend>();
  TlsService service(certificate);
  net::thread_pool pool(2);
  auto connect = [&](const std::string& host) -> std::string {
    auto app = std::make_shared<fake::HeadlessApp>();
    auto [mic_sink, mic_chunks] = make_chunk_channel(pool.get_executor());
    RelayRequest request{"wss://" + host + ":" + std::to_string(service.port()) + "/ws?token=t", {},
                         std::move(mic_chunks), std::nullopt, backend};
    auto future = net::co_spawn(
        pool,
        [&, request = std::move(request)]() mutable -> net::awaitable<std::optional<Result<CoachSession>>> {
          co_return co_await connect_relay(pool.get_executor(), app, framework::logger_of(app), std::move(request));
        },
        net::use_future);
    if (future.wait_for(10s) != std::future_status::ready) return "<no answer>";
    auto result = future.get();
    return result->ok() ? "connected" : result->error().text;
  };
  EXPECT_EQ(connect("localhost"), "connected");
  // The same certificate does not name this host.
  EXPECT_EQ(connect("127.0.0.1").rfind("TLS error: ", 0), 0U);

  // An unknown certificate is refused: the trusted authorities are another
  // certificate's (a small file rather than the system's whole bundle, whose
  // parsing alone takes seconds under the sanitizers).
  const auto other_file = std::filesystem::path(::testing::TempDir()) / "relay-test-other-ca.pem";
  std::ofstream(other_file) << make_certificate().certificate_pem;
  ::setenv("SSL_CERT_FILE", other_file.c_str(), 1);
  EXPECT_EQ(connect("localhost").rfind("TLS error: ", 0), 0U);

  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace vantorell::relay::test
