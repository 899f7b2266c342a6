#pragma once
// A coaching service over TLS for the wss tests: it answers every
// connection's start message with "ready" and then reads until the end. Its
// streams live in the test peers' library (tests/unit/peers).
#include <memory>
#include <string>

namespace vantorell::relay::test {

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

// A self-signed certificate, valid for an hour, for the name "localhost" only.
TestCertificate make_certificate();

class TlsTestServer {
 public:
  explicit TlsTestServer(const TestCertificate& certificate);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  unsigned short port() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantorell::relay::test
