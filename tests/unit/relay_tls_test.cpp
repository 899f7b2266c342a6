// wss: the system's certificate store decides (pointed at a test
// certificate through SSL_CERT_FILE), and the host name is checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "core/relay/connect.hpp"
#include "platform/fake/fake_audio.hpp"
#include "relay_test_server.hpp"
#include "tls_test_server.hpp"

namespace vantorell::relay::test {
namespace {

TEST(RelayTls, TheCertificateAndTheHostNameAreVerified) {
  const auto certificate = make_certificate();
  const auto file = std::filesystem::path(::testing::TempDir()) / "relay-test-ca.pem";
  std::ofstream(file) << certificate.certificate_pem;
  const char* previous = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);

  auto backend = std::make_shared<fake::FakeAudioBackend>();
  TlsTestServer service(certificate);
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
