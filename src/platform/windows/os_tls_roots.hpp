#pragma once
// The Windows side of core/os/tls_roots.hpp: trust_system_roots on any
// certificate store, and the system chain engine's verdict on a server's
// chain, so that a test can hand them stores and chains of its own.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vantorell::win {

// Adds `store`'s certificates that may vouch for a server to `context`'s
// store; fails when there is none.
Status trust_roots_from(HCERTSTORE store, SSL_CTX* context);

// What the system's chain engine says of a server's certificates (DER, the
// server's own first, then whatever else it sent) for `host`, a DNS name or
// an IP address: trusted for server authentication under the SSL policy,
// no certificate of the chain in the Disallowed store, the name matching.
struct ChainVerdict {
  bool trusted = false;
  int x509_error = 0;  // OpenSSL's X509_V_ERR_* nearest the system's reason
  std::string reason;  // the system's text, for the log
};
ChainVerdict judge_server_chain(const std::vector<std::vector<unsigned char>>& chain, std::string_view host);

// Whether the Disallowed store `disallowed` (null when it could not be
// opened) holds a certificate of `chain`. Unreadable is a refusal too.
enum class Distrust { None, Listed, StoreUnreadable };
Distrust distrust_of(HCERTSTORE disallowed, const CERT_SIMPLE_CHAIN& chain);

}  // namespace vantorell::win
