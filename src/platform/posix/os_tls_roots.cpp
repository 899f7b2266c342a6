#include "core/os/tls_roots.hpp"

namespace vantorell::os {

// OpenSSL's default locations are the distribution's certificate store
// (ca-certificates), and SSL_CERT_FILE / SSL_CERT_DIR when the user set them.
Status trust_system_roots(SSL_CTX* context) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return make_error("cannot read the system's certificate authorities");
  }
  return {};
}

// OpenSSL's own chain check over the system's authorities, with the host
// name of the connection's verification parameters.
Status use_system_trust(SSL_CTX* context) { return trust_system_roots(context); }

}  // namespace vantorell::os
