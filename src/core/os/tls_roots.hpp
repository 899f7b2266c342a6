#pragma once
// The certificate authorities a TLS client trusts: those the user's system
// trusts, so that a service is accepted exactly where the system's own
// programs accept it.
#include <openssl/ssl.h>

#include "core/result.hpp"

namespace vantorell::os {

// Adds the system's trusted certificate authorities to `context`'s store.
// A failure leaves the store as it was; connections then fail their
// certificate check rather than trusting anything more.
Status trust_system_roots(SSL_CTX* context);

// Makes `context` judge a server's certificate chain as the system judges
// it: with the system's certificate authorities on POSIX systems, with the
// system's own chain engine on Windows (roots it fetches on demand, the
// certificates the user distrusts, the policies an administrator set). The
// host name each connection expects is set on it with SSL_set1_host (or
// X509_VERIFY_PARAM_set1_ip_asc for an address) and checked either way. A
// failure leaves connections failing their certificate check.
Status use_system_trust(SSL_CTX* context);

}  // namespace vantorell::os
