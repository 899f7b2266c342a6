#pragma once
// The Windows side of trust_system_roots (core/os/tls_roots.hpp), on any
// certificate store, so that a test can hand it a store of its own.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>

#include "core/result.hpp"

namespace vantorell::win {

// Adds `store`'s certificates that may vouch for a server to `context`'s
// store; fails when there is none.
Status trust_roots_from(HCERTSTORE store, SSL_CTX* context);

}  // namespace vantorell::win
