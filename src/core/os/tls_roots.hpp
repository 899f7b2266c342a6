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

}  // namespace vantorell::os
